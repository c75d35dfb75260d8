#pragma once
// Projector treated as an inverse camera.
// Registered with the class registry; the model itself is not available yet.

#include "TeskMirvane/camera/CameraSensor.h"

namespace Orvo {

class ProjectorQuasiCamera : public CameraSensor {
  MIRVANE_DECLARE_CLASS(ProjectorQuasiCamera)

 public:
  static void initStatics() {}
  static void clearStatics() {}
};

}  // namespace Orvo
