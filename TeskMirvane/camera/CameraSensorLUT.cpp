#include "TeskMirvane/camera/CameraSensorLUT.h"

namespace Orvo {

MIRVANE_DEFINE_CLASS(CameraSensorLUT, CameraSensorDepthDependent)

}  // namespace Orvo
