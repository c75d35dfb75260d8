#pragma once
// Simple pinhole camera with its own distortion handling.
// Registered with the class registry; the model itself is not available yet.

#include "TeskMirvane/camera/CameraSensor.h"

namespace Orvo {

class CameraSensorSimpleCV : public CameraSensor {
  MIRVANE_DECLARE_CLASS(CameraSensorSimpleCV)

 public:
  static void initStatics() {}
  static void clearStatics() {}
};

}  // namespace Orvo
