#pragma once
// The pinhole parameter set of a stored calibration: four matrix children "cameraMatrix",
// "distortion", "r" and "t". Base of the other versioned calibration children.

#include "TeskMirvane/persistence/MatrixContainer.h"
#include "TeskMirvane/persistence/PersistentContainer.h"

namespace Orvo {

class SingleCalibrationContainer_00 : public Mirvane::Container<SingleCalibrationContainer_00, AttrContainer> {
  MIRVANE_DECLARE_CONTAINER(SingleCalibrationContainer_00)

 public:
  MIRVANE_CHILD(MatrixContainer, cameraMatrix, 0)
  MIRVANE_CHILD(MatrixContainer, distortion, 1)
  MIRVANE_CHILD(MatrixContainer, r, 2)
  MIRVANE_CHILD(MatrixContainer, t, 3)
};

}  // namespace Orvo
