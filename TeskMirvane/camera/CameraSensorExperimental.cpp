#include "TeskMirvane/camera/CameraSensorExperimental.h"

namespace Orvo {

MIRVANE_DEFINE_CLASS(CameraSensorExperimental, CameraSensorDepthDependent)

}  // namespace Orvo
