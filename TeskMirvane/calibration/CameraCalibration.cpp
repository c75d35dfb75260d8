#include "TeskMirvane/calibration/CameraCalibration.h"

namespace Orvo {

bool isUsedObservation(const Tesk_1_1::SmartPtr<Observation>& observation) {
  return observation && observation->BoardID() >= 0 && observation->MarkerID() >= 0 && !observation->Deactivated();
}

ObservationMap getObservationMap(const std::vector<Tesk_1_1::SmartPtr<Observation>>& observations) {
  ObservationMap map;
  for (const Tesk_1_1::SmartPtr<Observation>& observation : observations) {
    if (!isUsedObservation(observation)) continue;
    BoardMeasurementType& leaf =
        map.measurements[observation->FrameID()][observation->CameraID()][observation->BoardID()];
    leaf.markerIDs.push_back(observation->MarkerID());
    leaf.markers.push_back(observation->getAsCircularMarker());
    leaf.observations.push_back(observation);
  }
  return map;
}

}  // namespace Orvo
