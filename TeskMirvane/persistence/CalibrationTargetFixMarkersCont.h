#pragma once
// A stored calibration target with fixed markers: marker ids and their coordinates, in parallel.

#include "TeskMirvane/persistence/PersistentContainer.h"

namespace Orvo {

class CalibrationTargetFixMarkersCont : public Mirvane::Container<CalibrationTargetFixMarkersCont, AttrContainer> {
  MIRVANE_DECLARE_CONTAINER(CalibrationTargetFixMarkersCont)

 public:
  MIRVANE_ATTRIBUTE(std::vector<int>, MarkerIDs, 1)
  MIRVANE_ATTRIBUTE(std::vector<Tesk_1_1::Vec3d<double>>, MarkerCoordinates, 2)
};

}  // namespace Orvo
