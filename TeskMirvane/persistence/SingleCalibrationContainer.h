#pragma once
// The stored calibration of one camera: "channel" (set by the host or the camera modifier) and
// "majorVersion", which names the camera model. The model's parameters hang under it as one dynamic
// child named "calib_%02d" after the major version (addField(child, name, 16), getField(name)).

#include "TeskMirvane/persistence/PersistentContainer.h"

namespace Orvo {

class SingleCalibrationContainer : public Mirvane::Container<SingleCalibrationContainer, AttrContainer> {
  MIRVANE_DECLARE_CONTAINER(SingleCalibrationContainer)

 public:
  MIRVANE_ATTRIBUTE(int, channel, 1)
  MIRVANE_ATTRIBUTE(int, majorVersion, 2)
};

}  // namespace Orvo
