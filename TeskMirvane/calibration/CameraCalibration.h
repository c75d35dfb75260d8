#pragma once
// The observations that take part in a fit, grouped by frame, camera and board.

#include <map>
#include <vector>

#include "TeskBase/SmartPtr.h"
#include "TeskMirvane/detection/CircularMarker.h"
#include "TeskMirvane/persistence/Observation.h"

namespace Orvo {

// One board seen by one camera in one frame: three parallel lists, element k of each describing
// the same detection, in the order of the observation list the map was built from.
struct BoardMeasurementType {
  std::vector<int> markerIDs;
  std::vector<CircularMarker> markers;                        // copies made from the observations
  std::vector<Tesk_1_1::SmartPtr<Observation>> observations;  // the source records, shared
};

// frame id -> camera id -> board id -> measurements; every level iterates in ascending id.
struct ObservationMap {
  std::map<int, std::map<int, std::map<int, BoardMeasurementType>>> measurements;
};

// An observation takes part in a fit when its board and marker ids are at least 0 and it is not
// deactivated. A null pointer takes no part.
bool isUsedObservation(const Tesk_1_1::SmartPtr<Observation>& observation);

// The used observations of the list, grouped; a snapshot (the marker records are copies).
ObservationMap getObservationMap(const std::vector<Tesk_1_1::SmartPtr<Observation>>& observations);

}  // namespace Orvo
