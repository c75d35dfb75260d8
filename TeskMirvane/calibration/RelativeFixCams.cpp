/*
 * Packs the free camera values into a flat vector and back, and estimates starting extrinsics by
 * chaining relative camera poses outwards from the reference camera. CameraValues decides which
 * entries are free, and the counting, reading and writing code all use its rule, so
 * getNumParameters, getParameters, getParameterBlocks and takeFromParameters agree on one layout
 * in the order of calibs_. For the starting values, setInitialParameters repeatedly calls
 * getRelativeTrafo, which compares how two cameras see the same board in the same frame. A
 * modifier built from given calibrations skips that estimate.
 */
#include "TeskMirvane/calibration/RelativeFixCams.h"

#include <stdexcept>

#include "OrvoLib/Exceptions.h"
#include "TeskMirvane/calibration/BoardsPositioner.h"
#include "TeskMirvane/calibration/CameraCalibration.h"
#include "TeskMirvane/calibration/DebugTrace.h"
#include "TeskMirvane/calibration/PoseEstimates.h"

namespace Orvo {

RelativeFixCams::RelativeFixCams(const CameraMap& calibs, int refID) : CamsModifier(calibs, refID) {
  calibrationsGiven_ = true;
}

RelativeFixCams::RelativeFixCams(const std::set<int>& cameraIDs,
                                 const Tesk_1_1::SmartPtr<const CameraSensor>& prototype, int refID)
    : CamsModifier(cameraIDs, prototype, refID) {}

RelativeFixCams::~RelativeFixCams() = default;

void RelativeFixCams::setCalibs(CameraMap calibs) {
  for (const auto& [id, own] : calibs_) {
    const auto it = calibs.find(id);
    if (it == calibs.end()) throw std::out_of_range("invalid map<K, T> key");
    if (!it->second) {
      Tesk_1_1::String message(L"No camera given for id: ");
      message << id;
      ORVO_THROW(message);
    }
  }
  // The new map is filled completely before it replaces calibs_, so a duplicate() that throws
  // leaves the present cameras in place.
  std::map<int, Tesk_1_1::SmartPtr<CameraSensor>> replaced;
  for (const auto& [id, own] : calibs_) replaced[id] = calibs.at(id)->duplicate();
  calibs_ = std::move(replaced);
  // The duplicates bring along the fixing state of the given cameras, so the reference camera's
  // has to be applied again.
  reapplyReferenceFixing();
}

namespace {

// A camera's parameter vector with its index map: entry i is free when it names itself.
struct CameraValues {
  std::vector<int> indexMap;
  std::vector<double> params;

  explicit CameraValues(const CameraSensor& camera) : params(camera.getParamsVector(indexMap)) {}
  // Taking the shorter length keeps the loops inside both vectors if their sizes differ.
  size_t size() const { return std::min(params.size(), indexMap.size()); }
  int countFree() const {
    int count = 0;
    // For the index map {0, 1, 1, -1}, entries 0 and 1 name themselves and are free, entry 2 is
    // coupled to entry 1 and entry 3 is neither, so the count is 2.
    for (size_t i = 0; i < size(); ++i) count += indexMap[i] == static_cast<int>(i);
    return count;
  }
};

// The camera's vector with its free entries taken from values (in order) and every coupled
// entry copied from the entry it names, applied to the camera.
void applyFreeValues(CameraSensor& camera, CameraValues current, const double* values, size_t count) {
  // With the index map {0, 1, 1, -1}, present values {5, 6, 6, 9} and new values {7, 8}, the
  // result is {7, 8, 8, 9}.
  size_t next = 0;
  for (size_t i = 0; i < current.size(); ++i) {
    const int entry = current.indexMap[i];
    if (entry == static_cast<int>(i)) {
      if (next >= count) ORVO_THROW(L"Not enough parameters.");
      current.params[i] = values[next++];
    } else if (entry >= 0 && entry < static_cast<int>(i)) {
      // The entry copied from lies at a lower index, so it already holds its new value at this
      // point. An entry with a negative index keeps its present value.
      current.params[i] = current.params[static_cast<size_t>(entry)];
    }
  }
  if (camera.initFromParamsVector(current.params) != 0) ORVO_THROW(L"Camera refused its parameter vector.");
}

}  // namespace

int RelativeFixCams::countFreeParameters(const CameraSensor& camera) { return CameraValues(camera).countFree(); }

std::vector<double> RelativeFixCams::getFreeParametersFromCalib(Tesk_1_1::SmartPtr<const CameraSensor> camera) {
  const CameraValues values(*camera);
  std::vector<double> free;
  for (size_t i = 0; i < values.size(); ++i)
    if (values.indexMap[i] == static_cast<int>(i)) free.push_back(values.params[i]);
  return free;
}

int RelativeFixCams::getNumParameters() const {
  int n = 0;
  for (const auto& [id, camera] : calibs_) n += countFreeParameters(*camera);
  return n;
}

std::vector<double> RelativeFixCams::getParameters() const {
  std::vector<double> params;
  for (const auto& [id, camera] : calibs_) {
    const std::vector<double> own = getFreeParametersFromCalib(camera);
    params.insert(params.end(), own.begin(), own.end());
  }
  return params;
}

std::vector<ParameterBlock> RelativeFixCams::getParameterBlocks() const {
  std::vector<ParameterBlock> blocks;
  int offset = 0;
  for (const auto& [id, camera] : calibs_) {
    // A camera with nothing free still gets a block, with count 0. Free counts of 6 and 8 give
    // blocks at offsets 0 and 6.
    const int count = countFreeParameters(*camera);
    blocks.push_back({id, offset, count});
    offset += count;
  }
  return blocks;
}

void RelativeFixCams::takeFromParameters(std::vector<double>& params) {
  // Each camera's vector is read once: for the count that is checked before any camera is
  // written, and as the base its free values are written into.
  std::vector<CameraValues> current;
  current.reserve(calibs_.size());
  size_t total = 0;
  for (const auto& [id, camera] : calibs_) {
    current.emplace_back(*camera);
    total += static_cast<size_t>(current.back().countFree());
  }
  if (params.size() < total) ORVO_THROW(L"Not enough parameters.");
  size_t offset = 0;
  // k counts along with calibs_, which has not changed since the first loop, so current[k] belongs
  // to the camera at hand.
  size_t k = 0;
  for (auto& [id, camera] : calibs_) {
    CameraValues& values = current[k++];
    // The count must be taken before values is moved from in the next statement.
    const size_t n = static_cast<size_t>(values.countFree());
    applyFreeValues(*camera, std::move(values), params.data() + offset, n);
    offset += n;
  }
  // Just this modifier's values are removed from the front. If 14 of 20 are used, the other 6 move
  // up for whoever reads the vector next.
  params.erase(params.begin(), params.begin() + static_cast<std::ptrdiff_t>(offset));
}

Tesk_1_1::SmartPtr<CamsModifier> RelativeFixCams::duplicate() const {
  Tesk_1_1::SmartPtr<RelativeFixCams> copy(new RelativeFixCams(*this));
  // The copied map still holds this object's camera pointers, so they are exchanged for duplicates
  // to keep later parameter changes from reaching both modifiers.
  for (auto& [id, camera] : copy->calibs_) camera = camera->duplicate();
  return copy;
}

int RelativeFixCams::getRelativeTrafo(Trafo& result, int cameraA, int cameraB, const ObservationMap& observations,
                                      const Tesk_1_1::SmartPtr<const CamSystemPositioner>& /*frames*/,
                                      const Tesk_1_1::SmartPtr<const BoardsPositioner>& boards) const {
  debugTrace(L"try calc cam %d to cam %d", cameraA, cameraB);
  const CameraSensor& camA = getCameraRef(cameraA);
  const CameraSensor& camB = getCameraRef(cameraB);
  // A negative setting is raised to 0 before the conversion, since -1 as size_t would be a huge
  // number and reject all views.
  const size_t required = static_cast<size_t>(std::max(numMarkerRequired_, 0));
  std::vector<Trafo> views;
  for (const auto& [frameID, cameras] : observations.measurements) {
    const auto inA = cameras.find(cameraA);
    const auto inB = cameras.find(cameraB);
    if (inA == cameras.end() || inB == cameras.end()) continue;
    // A board seen by both cameras counts as a view of its own, so two shared boards in three
    // frames can give up to six poses for the mean.
    for (const auto& [boardID, leafA] : inA->second) {
      const auto leafB = inB->second.find(boardID);
      if (leafB == inB->second.end()) continue;
      const std::map<int, cv::Point3d> markers = boards->getBoard(boardID)->getMarkers();
      const auto poseOf = [&](const CameraSensor& camera, const BoardMeasurementType& leaf, Trafo& pose) {
        std::vector<cv::Point3d> objectPoints;
        objectPoints.reserve(leaf.markerIDs.size());
        for (const int id : leaf.markerIDs) objectPoints.push_back(markers.at(id));
        if (objectPoints.size() < required) return false;
        return estimateViewPose(camera, objectPoints, getCorrectedCenters(leaf), pose);
      };
      Trafo poseA, poseB;
      if (!poseOf(camA, leafA, poseA) || !poseOf(camB, leafB->second, poseB)) continue;
      views.push_back(poseB.mult(poseA.getInverse()));  // A's coordinates to B's
    }
  }
  if (views.empty()) return 0;
  result = meanTrafo(views);
  return static_cast<int>(views.size());
}

void RelativeFixCams::setInitialParameters(const ObservationMap& observations,
                                           const Tesk_1_1::SmartPtr<const CamSystemPositioner>& frames,
                                           const Tesk_1_1::SmartPtr<const BoardsPositioner>& boards) {
  if (calibrationsGiven_) return;
  if (!boards) ORVO_THROW(L"No boards positioner given.");
  // done holds the cameras reached in the latest pass, at first the reference camera alone. Older
  // ones were already tried against all the cameras still remaining.
  std::vector<int> done{refID_};
  std::vector<int> remaining;
  for (const auto& [id, camera] : calibs_)
    if (id != refID_) remaining.push_back(id);
  // The relative poses do not depend on the extrinsics, so the estimates are collected first and
  // written only when every pass has gone through: bad observations leave every camera as it was.
  std::map<int, Trafo> estimated;
  // Cameras reached in earlier passes have their new extrinsics in estimated alone, as nothing is
  // written until the end. The reference camera is not in there and supplies its stored pose.
  const auto extrinsicsOf = [&](int id) {
    const auto it = estimated.find(id);
    return it != estimated.end() ? it->second : getRelativeCamPosition(id);
  };
  while (!done.empty() && !remaining.empty()) {
    std::vector<int> initialised, left;
    for (const int u : remaining) {
      bool found = false;
      for (const int i : done) {
        Trafo rel;
        if (getRelativeTrafo(rel, i, u, observations, frames, boards) <= 0) continue;
        // The extrinsics of i lead from rig to camera i and rel leads from camera i to camera u,
        // so the product leads from rig to camera u.
        const Trafo extrinsics = rel.mult(extrinsicsOf(i));
        estimated[u] = extrinsics;
        const std::vector<double> v = extrinsics.serialized();
        // serialized() puts the rotation in entries 0 to 2 and the translation in 3 to 5, hence
        // the swapped order of the arguments.
        debugTrace(L" %p init cam %d from %d  loc %.5f %.5f %.5f  rot %.5f %.5f %.5f ",
                   static_cast<const void*>(&getCameraRef(u)), u, i, v[3], v[4], v[5], v[0], v[1], v[2]);
        found = true;
        // The first camera that gives a link is used; later ones are not compared with it.
        break;
      }
      (found ? initialised : left).push_back(u);
    }
    done = std::move(initialised);
    // If no camera was reached in this pass, done is empty and the loop ends. The cameras left
    // over have no entry in estimated and keep their extrinsics.
    remaining = std::move(left);
  }
  for (const auto& [id, extrinsics] : estimated)
    getMutableCamera(id).setExtrinsicParameters(extrinsics.getRot(), extrinsics.getTrans());
}

}  // namespace Orvo
