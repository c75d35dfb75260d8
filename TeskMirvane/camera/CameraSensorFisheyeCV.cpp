#include "TeskMirvane/camera/CameraSensorFisheyeCV.h"

namespace Orvo {

MIRVANE_DEFINE_CLASS(CameraSensorFisheyeCV, CameraSensor)

}  // namespace Orvo
