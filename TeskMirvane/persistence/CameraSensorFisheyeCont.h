#pragma once
// Calibration child of the fisheye model: the pinhole matrices of its base, the sensor resolution
// and a minor version.

#include "TeskMirvane/persistence/SingleCalibrationContainer_00.h"

namespace Orvo {

class CameraSensorFisheyeCont : public Mirvane::Container<CameraSensorFisheyeCont, SingleCalibrationContainer_00> {
  MIRVANE_DECLARE_CONTAINER(CameraSensorFisheyeCont)

 public:
  MIRVANE_ATTRIBUTE(Tesk_1_1::SVec2d<unsigned int>, sensorResolution, 1)
  MIRVANE_ATTRIBUTE(int, minorVersion, 2)
};

}  // namespace Orvo
