/*
 * Holds a map from marker id to a constant position and answers the parameter calls with nothing
 * to optimise. The map comes from a constructor or is replaced as a whole when a container is
 * read. Writing a container splits it into two parallel lists, which reading joins again by index.
 */
#include "TeskMirvane/calibration/CalibrationTargetFixMarkers.h"

#include "OrvoLib/Exceptions.h"
#include "TeskMirvane/persistence/CalibrationTargetFixMarkersCont.h"

namespace Orvo {

CalibrationTargetFixMarkers::CalibrationTargetFixMarkers(const std::map<int, cv::Point3d>& markers)
    : markers_(markers) {}

CalibrationTargetFixMarkers::CalibrationTargetFixMarkers(
    Tesk_1_1::SmartPtr<const CalibrationTargetFixMarkersCont> container) {
  if (!readFromContainer(container)) ORVO_THROW(L"Error creating calibration board from given container.");
}

cv::Point3d CalibrationTargetFixMarkers::getMarkerPosition(int markerID) const {
  const auto it = markers_.find(markerID);
  if (it == markers_.end()) ORVO_THROW(L"Marker not found.");
  return it->second;
}

// Must leave the vector alone: with a count of 0, the values at its front belong to the next
// target.
void CalibrationTargetFixMarkers::takeFromParameters(std::vector<double>& /*params*/) {}

int CalibrationTargetFixMarkers::getNumParameters() const { return 0; }

std::vector<double> CalibrationTargetFixMarkers::getParameters() const { return {}; }

Tesk_1_1::SmartPtr<AttrContainer> CalibrationTargetFixMarkers::getAsContainer() const {
  Tesk_1_1::SmartPtr<CalibrationTargetFixMarkersCont> container(new CalibrationTargetFixMarkersCont(0, nullptr));
  container->init(0, nullptr);
  std::vector<int> ids;
  std::vector<Tesk_1_1::Vec3d<double>> coordinates;
  // Both lists grow in the same pass, which keeps them paired: markers 3 and 7 give ids {3, 7}
  // with their coordinates at indices 0 and 1.
  for (const auto& [id, p] : markers_) {
    ids.push_back(id);
    coordinates.emplace_back(p.x, p.y, p.z);
  }
  container->MarkerIDs(ids);
  container->MarkerCoordinates(coordinates);
  return container;
}

bool CalibrationTargetFixMarkers::readFromContainer(Tesk_1_1::SmartPtr<const AttrContainer> container) {
  const auto* stored = containerCast<CalibrationTargetFixMarkersCont>(container.get());
  if (!stored) return false;
  const std::vector<int> ids = stored->MarkerIDs();
  const std::vector<Tesk_1_1::Vec3d<double>> coordinates = stored->MarkerCoordinates();
  // Ids and coordinates pair by index; a list without a coordinate for every id is broken.
  if (coordinates.size() < ids.size()) return false;
  std::map<int, cv::Point3d> markers;
  // The ids set the length, so with 2 ids and 3 coordinates the third coordinate is ignored. Two
  // empty lists are accepted and leave the target without markers.
  for (size_t i = 0; i < ids.size(); ++i)
    markers[ids[i]] = cv::Point3d(coordinates[i].x, coordinates[i].y, coordinates[i].z);
  markers_ = std::move(markers);
  return true;
}

void CalibrationTargetFixMarkers::setInitialParameters(const ObservationMap& /*observations*/,
                                                       const Tesk_1_1::SmartPtr<const CamsModifier>& /*cams*/,
                                                       const Tesk_1_1::SmartPtr<const CamSystemPositioner>& /*frames*/,
                                                       int /*boardID*/) {}

std::map<int, cv::Point3d> CalibrationTargetFixMarkers::getMarkers() const { return markers_; }

}  // namespace Orvo
