#pragma once
// Depth-dependent camera with a per-pixel look-up table.
// Registered with the class registry; the model itself is not available yet.

#include "TeskMirvane/camera/CameraSensorDepthDependent.h"

namespace Orvo {

class CameraSensorLUT : public CameraSensorDepthDependent {
  MIRVANE_DECLARE_CLASS(CameraSensorLUT)

 public:
  static void initStatics() {}
  static void clearStatics() {}
};

}  // namespace Orvo
