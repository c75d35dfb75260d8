#include "TeskMirvane/camera/ProjectorQuasiCamera.h"

namespace Orvo {

MIRVANE_DEFINE_CLASS(ProjectorQuasiCamera, CameraSensor)

}  // namespace Orvo
