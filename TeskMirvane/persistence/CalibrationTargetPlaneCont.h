#pragma once
// A stored plane target: fixed marker ids and coordinates, in parallel, and in "variableMarkers"
// one unnamed VariablePlaneMarkerCont per variable marker.

#include "TeskMirvane/persistence/PersistentContainer.h"

namespace Orvo {

class CalibrationTargetPlaneCont : public Mirvane::Container<CalibrationTargetPlaneCont, AttrContainer> {
  MIRVANE_DECLARE_CONTAINER(CalibrationTargetPlaneCont)

 public:
  MIRVANE_ATTRIBUTE(std::vector<int>, FixMarkerIDs, 1)
  MIRVANE_ATTRIBUTE(std::vector<Tesk_1_1::Vec3d<double>>, FixMarkerCoordinates, 2)
  MIRVANE_CHILD(ArrayContainer, variableMarkers, 0)
};

}  // namespace Orvo
