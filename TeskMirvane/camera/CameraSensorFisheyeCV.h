#pragma once
// Fisheye camera in OpenCV's fisheye model.
// Registered with the class registry; the model itself is not available yet.

#include "TeskMirvane/camera/CameraSensor.h"

namespace Orvo {

class CameraSensorFisheyeCV : public CameraSensor {
  MIRVANE_DECLARE_CLASS(CameraSensorFisheyeCV)

 public:
  static void initStatics() {}
  static void clearStatics() {}
};

}  // namespace Orvo
