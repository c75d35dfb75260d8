#pragma once
// The result of a single-camera calibration run: everything of OptimizationResult plus the
// pictures and boards it was computed from, with their ids.

#include "TeskMirvane/persistence/OptimizationResult.h"

namespace Orvo {

class SingleCameraCalibrationModel : public Mirvane::Container<SingleCameraCalibrationModel, OptimizationResult> {
  MIRVANE_DECLARE_CONTAINER(SingleCameraCalibrationModel)

 public:
  MIRVANE_ATTRIBUTE(std::vector<Tesk_1_1::String>, PictureList, 4)
  MIRVANE_ATTRIBUTE(std::vector<int>, FrameIDs, 5)
  MIRVANE_ATTRIBUTE(std::vector<Tesk_1_1::String>, BoardsList, 6)
  MIRVANE_ATTRIBUTE(std::vector<int>, BoardIDs, 7)
};

}  // namespace Orvo
