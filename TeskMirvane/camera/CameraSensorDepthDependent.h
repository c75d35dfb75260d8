#pragma once
// Camera whose distortion depends on the depth of the observed point.
// Registered with the class registry; the model itself is not available yet.

#include "TeskMirvane/camera/CameraSensor.h"

namespace Orvo {

class CameraSensorDepthDependent : public CameraSensor {
  MIRVANE_DECLARE_CLASS(CameraSensorDepthDependent)

 public:
  static void initStatics() {}
  static void clearStatics() {}
};

}  // namespace Orvo
