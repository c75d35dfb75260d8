#include "TeskMirvane/camera/CameraSensorSimpleCV.h"

namespace Orvo {

MIRVANE_DEFINE_CLASS(CameraSensorSimpleCV, CameraSensor)

}  // namespace Orvo
