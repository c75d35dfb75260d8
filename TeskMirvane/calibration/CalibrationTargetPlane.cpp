/*
 * Describes a board with fixed markers and with variable markers that move in a plane spanned by
 * two directions from a base point. Each variable marker contributes two values, u and v, in
 * ascending marker id; fixed markers contribute none. Taking parameters recomputes the variable
 * positions, which lookups then return directly. Where an id is in both maps, lookups give the
 * variable marker.
 */
#include "TeskMirvane/calibration/CalibrationTargetPlane.h"

#include <cmath>

#include "OrvoLib/Exceptions.h"
#include "TeskMirvane/persistence/CalibrationTargetPlaneCont.h"
#include "TeskMirvane/persistence/VariablePlaneMarkerCont.h"

namespace Orvo {

namespace {

cv::Point3d toPoint(const Tesk_1_1::Vec3d<double>& v) { return cv::Point3d(v.x, v.y, v.z); }
Tesk_1_1::Vec3d<double> toVec(const cv::Point3d& p) { return Tesk_1_1::Vec3d<double>(p.x, p.y, p.z); }

}  // namespace

using VariablePlaneMarker = CalibrationTargetPlane::VariablePlaneMarker;

VariablePlaneMarker::VariablePlaneMarker(const cv::Point3d& basePoint, const cv::Point3d& uDir, const cv::Point3d& vDir,
                                         const cv::Point3d& position)
    : position_(position), basePoint_(basePoint), uDir_(uDir), vDir_(vDir) {
  // Both constructors that take marker data end with this check, so a marker with skewed
  // directions is never completed. The position itself is not moved onto the plane here.
  checkOrthogonal();
}

VariablePlaneMarker::VariablePlaneMarker(Tesk_1_1::SmartPtr<const VariablePlaneMarkerCont> container) {
  if (!container) ORVO_THROW(L"No variable marker container given.");
  position_ = toPoint(container->MarkerCoordinate());
  basePoint_ = toPoint(container->BasePoint());
  uDir_ = toPoint(container->UDir());
  vDir_ = toPoint(container->VDir());
  checkOrthogonal();
}

// Tests the dot product, so the tolerance also scales with the lengths of the directions. A
// product of 0.000004 scales to 0.4, rounds to 0 and passes; 0.000006 scales to 0.6, rounds to 1
// and throws. A NaN product throws as well, since NaN differs from 0.
void VariablePlaneMarker::checkOrthogonal() const {
  const double d = uDir_.x * vDir_.x + uDir_.y * vDir_.y + uDir_.z * vDir_.z;
  // Rounded to five decimals; compared as a double so that huge products cannot overflow an int.
  if (std::round(d * 100000.0) != 0.0) ORVO_THROW(L"Base directions must be orthogonal");
}

// Follows the right-hand rule from u to v, so swapping the directions flips it. It is not
// normalised: its length is the product of the two direction lengths.
cv::Point3d VariablePlaneMarker::getNormal() const { return uDir_.cross(vDir_); }

std::vector<double> VariablePlaneMarker::getParameters() const {
  // Projects the offset from the base point onto both directions. With base (1, 1, 0), unit
  // directions along x and y and position (4, 3, 0), the result is {3, 2}, which
  // takeFromParameters turns back into the same point.
  const cv::Point3d d = position_ - basePoint_;
  return {d.dot(uDir_), d.dot(vDir_)};
}

void VariablePlaneMarker::takeFromParameters(std::vector<double>& params) {
  if (params.size() < 2) ORVO_THROW(L"Not enough parameters.");
  // Rebuilt from the base point rather than shifted from the old position, so the marker lands
  // exactly in the plane and errors do not add up over repeated updates.
  position_ = basePoint_ + params[0] * uDir_ + params[1] * vDir_;
  // Removes the two used values so the next marker finds its own at the front.
  params.erase(params.begin(), params.begin() + 2);
}

Tesk_1_1::SmartPtr<VariablePlaneMarkerCont> VariablePlaneMarker::getAsContainer() const {
  Tesk_1_1::SmartPtr<VariablePlaneMarkerCont> container(new VariablePlaneMarkerCont(0, nullptr));
  container->init(0, nullptr);
  container->BasePoint(toVec(basePoint_));
  container->UDir(toVec(uDir_));
  container->VDir(toVec(vDir_));
  container->MarkerCoordinate(toVec(position_));
  return container;
}

// Copying into ordered maps fixes the marker order; iterating an unordered_map has no specified
// order, and the parameter layout depends on it.
CalibrationTargetPlane::CalibrationTargetPlane(const std::unordered_map<int, cv::Point3d>& fixMarkers,
                                               const std::unordered_map<int, VariablePlaneMarker>& variableMarkers)
    : fixMarkers_(fixMarkers.begin(), fixMarkers.end()),
      variableMarkers_(variableMarkers.begin(), variableMarkers.end()) {}

cv::Point3d CalibrationTargetPlane::getMarkerPosition(int markerID) const {
  if (const auto v = variableMarkers_.find(markerID); v != variableMarkers_.end()) return v->second.getPosition();
  if (const auto f = fixMarkers_.find(markerID); f != fixMarkers_.end()) return f->second;
  Tesk_1_1::String message(L"Cannot find marker with id: ");
  message << markerID;
  ORVO_THROW(message);
}

std::map<int, cv::Point3d> CalibrationTargetPlane::getMarkers() const {
  std::map<int, cv::Point3d> markers;
  for (const auto& [id, marker] : variableMarkers_) markers[id] = marker.getPosition();
  for (const auto& [id, p] : fixMarkers_) markers.emplace(id, p);  // a variable marker of the same id wins
  return markers;
}

int CalibrationTargetPlane::getNumParameters() const { return 2 * static_cast<int>(variableMarkers_.size()); }

std::vector<double> CalibrationTargetPlane::getParameters() const {
  std::vector<double> params;
  params.reserve(2 * variableMarkers_.size());
  for (const auto& [id, marker] : variableMarkers_) {
    const std::vector<double> uv = marker.getParameters();
    params.insert(params.end(), uv.begin(), uv.end());
  }
  return params;
}

void CalibrationTargetPlane::takeFromParameters(std::vector<double>& params) {
  // Checks the total first so that a short vector moves no marker: 3 variable markers need 6
  // values, and with 5 this throws before the first one changes.
  if (params.size() < static_cast<size_t>(getNumParameters())) ORVO_THROW(L"Not enough parameters.");
  for (auto& [id, marker] : variableMarkers_) marker.takeFromParameters(params);
}

void CalibrationTargetPlane::setInitialParameters(const ObservationMap& /*observations*/,
                                                  const Tesk_1_1::SmartPtr<const CamsModifier>& /*cams*/,
                                                  const Tesk_1_1::SmartPtr<const CamSystemPositioner>& /*frames*/,
                                                  int /*boardID*/) {
  // The constructor and readFromContainer accept fewer fixed markers; the minimum applies only
  // once start values are requested.
  if (fixMarkers_.size() < 6) ORVO_THROW(L"At least 6 markers with fix position are required.");
  for (auto& [id, marker] : variableMarkers_) {
    // Feeding a marker its own u and v drops any offset from the plane. With base (0, 0, 0) and
    // unit directions along x and y, (2, 3, 0.5) becomes (2, 3, 0). The values need a local vector
    // because taking them erases them.
    std::vector<double> uv = marker.getParameters();
    marker.takeFromParameters(uv);
  }
}

Tesk_1_1::SmartPtr<AttrContainer> CalibrationTargetPlane::getAsContainer() const {
  Tesk_1_1::SmartPtr<CalibrationTargetPlaneCont> container(new CalibrationTargetPlaneCont(0, nullptr));
  container->init(0, nullptr);
  Tesk_1_1::SmartPtr<ArrayContainer> array(new ArrayContainer(0, nullptr));
  array->init(0, nullptr);
  for (const auto& [id, marker] : variableMarkers_) {
    Tesk_1_1::SmartPtr<VariablePlaneMarkerCont> child = marker.getAsContainer();
    // A variable marker does not know its id, so its container gets the id here from the map key.
    child->MarkerID(id);
    array->addField(child.get(), Tesk_1_1::String::NIL, AttrContainer::kDynamicFieldFlags);
  }
  container->setField(0, array.get());
  std::vector<int> ids;
  std::vector<Tesk_1_1::Vec3d<double>> coordinates;
  for (const auto& [id, p] : fixMarkers_) {
    ids.push_back(id);
    coordinates.push_back(toVec(p));
  }
  container->FixMarkerIDs(ids);
  container->FixMarkerCoordinates(coordinates);
  return container;
}

bool CalibrationTargetPlane::readFromContainer(Tesk_1_1::SmartPtr<const AttrContainer> container) {
  const auto* stored = containerCast<CalibrationTargetPlaneCont>(container.get());
  if (!stored) return false;
  const std::vector<int> ids = stored->FixMarkerIDs();
  const std::vector<Tesk_1_1::Vec3d<double>> coordinates = stored->FixMarkerCoordinates();
  if (coordinates.size() < ids.size()) return false;

  // Everything is read into copies first, so a broken container leaves the target as it was.
  std::map<int, VariablePlaneMarker> variableMarkers = variableMarkers_;
  // Stored variable markers replace those with the same id and join the others, which stay. If
  // field 0 is absent, the existing ones are kept unchanged.
  if (const AttrContainer* array = stored->getField(0)) {
    for (uint32_t i = 0; i < array->getChildCount(); ++i) {
      const auto* child = containerCast<VariablePlaneMarkerCont>(array->getField(i));
      if (!child) continue;
      variableMarkers.insert_or_assign(child->MarkerID(),
                                       VariablePlaneMarker(Tesk_1_1::SmartPtr<const VariablePlaneMarkerCont>(child)));
    }
  }
  // Unlike the variable markers, the fixed ones start from an empty map, so the stored list
  // replaces them completely. A repeated id keeps its last coordinate.
  std::map<int, cv::Point3d> fixMarkers;
  for (size_t i = 0; i < ids.size(); ++i) fixMarkers[ids[i]] = toPoint(coordinates[i]);

  variableMarkers_ = std::move(variableMarkers);
  fixMarkers_ = std::move(fixMarkers);
  return true;
}

}  // namespace Orvo
