#include "TeskMirvane/camera/CameraSensorDepthDependent.h"

namespace Orvo {

MIRVANE_DEFINE_CLASS(CameraSensorDepthDependent, CameraSensor)

}  // namespace Orvo
