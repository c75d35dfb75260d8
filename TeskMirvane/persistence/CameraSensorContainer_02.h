#pragma once
// Calibration child of the depth-dependent models: the pinhole matrices of its base, the sensor
// resolution, a minor version and the depth-dependence parameters.

#include "TeskMirvane/persistence/SingleCalibrationContainer_00.h"

namespace Orvo {

class CameraSensorContainer_02 : public Mirvane::Container<CameraSensorContainer_02, SingleCalibrationContainer_00> {
  MIRVANE_DECLARE_CONTAINER(CameraSensorContainer_02)

 public:
  MIRVANE_ATTRIBUTE(Tesk_1_1::SVec2d<unsigned int>, sensorResolution, 1)
  MIRVANE_ATTRIBUTE(int, minorVersion, 2)
  MIRVANE_ATTRIBUTE(Tesk_1_1::SVec2d<double>, ddParamSC, 3)
  MIRVANE_ATTRIBUTE(Tesk_1_1::Vec3d<double>, ddParamExp, 4)
};

}  // namespace Orvo
