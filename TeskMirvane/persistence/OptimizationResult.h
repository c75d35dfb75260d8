#pragma once
// The result of a calibration run: error figures, camera-system positions, cameras and boards with
// their standard deviations, and in "Observations" copies of the observations named "Obs_<i>".

#include <vector>

#include "TeskBase/SmartPtr.h"
#include "TeskMirvane/persistence/BoardsPositionerCont.h"
#include "TeskMirvane/persistence/CamSystemPositionerCont.h"
#include "TeskMirvane/persistence/Observation.h"
#include "TeskMirvane/persistence/PersistentContainer.h"

namespace Orvo {

class OptimizationResult : public Mirvane::Container<OptimizationResult, AttrContainer> {
  MIRVANE_DECLARE_CONTAINER(OptimizationResult)

 public:
  MIRVANE_ATTRIBUTE(double, RMS, 1)
  MIRVANE_ATTRIBUTE(double, Deviation, 2)
  MIRVANE_ATTRIBUTE(int, NumPts, 3)
  MIRVANE_CHILD(CamSystemPositionerCont, CamSystemPositions, 0)
  MIRVANE_CHILD(CamSystemPositionerCont, CamSystemPositionsStd, 1)
  MIRVANE_CHILD(ArrayContainer, Cameras, 2)
  MIRVANE_CHILD(ArrayContainer, CamerasStd, 3)
  MIRVANE_CHILD(BoardsPositionerCont, Boards, 4)
  MIRVANE_CHILD(BoardsPositionerCont, BoardsStd, 5)
  MIRVANE_CHILD(ArrayContainer, Observations, 6)

  // Replaces "Observations" with a new array of copies of the list, named "Obs_0", "Obs_1", ...
  // Throws InternalErrorException, keeping the stored list, when an element is null or the result
  // is not initialised.
  void setObservations(const std::vector<Tesk_1_1::SmartPtr<Observation>>& observations);
  // Copies of the stored observations in child order; other children are skipped. Empty when
  // "Observations" is missing or not an array.
  std::vector<Tesk_1_1::SmartPtr<Observation>> getObservations() const;
};

}  // namespace Orvo
