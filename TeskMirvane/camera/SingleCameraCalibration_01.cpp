#include "TeskMirvane/camera/SingleCameraCalibration_01.h"

namespace Orvo {

MIRVANE_DEFINE_CLASS(SingleCameraCalibration_01, SingleCameraCalibration)

}  // namespace Orvo
