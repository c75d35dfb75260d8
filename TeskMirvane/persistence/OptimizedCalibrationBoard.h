#pragma once
// One board of a stored boards positioner: its id, whether its pose is known, its pose, and in
// "TargetData" the board's target container (the writer replaces the declared placeholder).

#include "TeskMirvane/persistence/PersistentContainer.h"

namespace Orvo {

class OptimizedCalibrationBoard : public Mirvane::Container<OptimizedCalibrationBoard, AttrContainer> {
  MIRVANE_DECLARE_CONTAINER(OptimizedCalibrationBoard)

 public:
  MIRVANE_ATTRIBUTE(int, boardID, 1)
  MIRVANE_ATTRIBUTE(bool, initialized, 2)
  MIRVANE_ATTRIBUTE(Tesk_1_1::Mat4d<double>, trafo, 3)
  MIRVANE_CHILD(AttrContainer, TargetData, 0)
};

}  // namespace Orvo
