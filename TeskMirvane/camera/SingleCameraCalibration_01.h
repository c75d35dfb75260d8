#pragma once
// Pinhole camera with a mesh-based correction table between image and pinhole model.
// Registered with the class registry; the model itself is not available yet.

#include "TeskMirvane/camera/SingleCameraCalibration.h"

namespace Orvo {

class SingleCameraCalibration_01 : public SingleCameraCalibration {
  MIRVANE_DECLARE_CLASS(SingleCameraCalibration_01)

 public:
  static void initStatics() {}
  static void clearStatics() {}
};

}  // namespace Orvo
