#pragma once
// Experimental variant of the depth-dependent camera.
// Registered with the class registry; the model itself is not available yet.

#include "TeskMirvane/camera/CameraSensorDepthDependent.h"

namespace Orvo {

class CameraSensorExperimental : public CameraSensorDepthDependent {
  MIRVANE_DECLARE_CLASS(CameraSensorExperimental)

 public:
  static void initStatics() {}
  static void clearStatics() {}
};

}  // namespace Orvo
