/*
 * Keeps one unconstrained pose per frame and maps the poses to and from six consecutive values
 * each. The ascending order of the frame map is the layout shared by getParameters,
 * takeFromParameters and getParameterBlocks, so the three must change together.
 * setInitialParameters fills the poses from the reference camera's board views, which needs usable
 * camera and board state beforehand. Frames added there or through setFramePositions lengthen the
 * vector, so counts and offsets read earlier no longer fit.
 */
#include "TeskMirvane/calibration/IndependentFramePositioner.h"

#include "OrvoLib/Exceptions.h"
#include "TeskMirvane/calibration/BoardsPositioner.h"
#include "TeskMirvane/calibration/CameraCalibration.h"
#include "TeskMirvane/calibration/CamsModifier.h"
#include "TeskMirvane/calibration/PoseEstimates.h"

namespace Orvo {

MIRVANE_DEFINE_CLASS(IndependentFramePositions, CamSystemPositioner)

IndependentFramePositions::IndependentFramePositions(std::set<int> frameIDs) {
  for (const int id : frameIDs) frames_[id] = Trafo();
}

IndependentFramePositions::IndependentFramePositions(uint64_t n) {
  for (uint64_t i = 0; i < n; ++i) frames_[static_cast<int>(i)] = Trafo();
}

int IndependentFramePositions::getNumParameters() const { return 6 * static_cast<int>(frames_.size()); }

std::vector<double> IndependentFramePositions::getParameters() const {
  std::vector<double> params;
  params.reserve(6 * frames_.size());
  for (const auto& [id, pose] : frames_) {
    const std::vector<double> six = pose.serialized();
    params.insert(params.end(), six.begin(), six.end());
  }
  return params;
}

void IndependentFramePositions::takeFromParameters(std::vector<double>& params) {
  // Checked before any pose is written; two frames need 12 values, and 11 throw with both poses
  // intact.
  if (params.size() < 6 * frames_.size()) ORVO_THROW(L"Not enough parameters.");
  // The six-value form without a list per frame: this runs on every evaluation of a fit.
  const double* next = params.data();
  for (auto& [id, pose] : frames_) {
    // The first three values are the rotation vector and the last three the translation, the order
    // the blocks of getParameters must have too.
    pose = Trafo(cv::Affine3d(cv::Vec3d(next[0], next[1], next[2]), cv::Vec3d(next[3], next[4], next[5])));
    next += 6;
  }
  // Erased once, after the loop, because next points into this buffer and erasing per frame would
  // shift the values under it.
  params.erase(params.begin(), params.begin() + static_cast<std::ptrdiff_t>(6 * frames_.size()));
}

std::vector<ParameterBlock> IndependentFramePositions::getParameterBlocks() const {
  std::vector<ParameterBlock> blocks;
  int offset = 0;
  for (const auto& [id, pose] : frames_) {
    // Frames 3 and 7 give the blocks {3, 0, 6} and {7, 6, 6}.
    blocks.push_back({id, offset, 6});
    offset += 6;
  }
  return blocks;
}

Tesk_1_1::SmartPtr<CamSystemPositioner> IndependentFramePositions::duplicate() const {
  std::set<int> ids;
  for (const auto& [id, pose] : frames_) ids.insert(id);
  Tesk_1_1::SmartPtr<IndependentFramePositions> copy(new IndependentFramePositions(ids));
  // The poses travel through the six-value form. The copy holds the same ids, so its order matches
  // and the vector is used up exactly.
  std::vector<double> params = getParameters();
  copy->takeFromParameters(params);
  // Not part of the parameter vector, so it has to be carried over separately.
  copy->numMarkerRequired_ = numMarkerRequired_;
  return copy;
}

void IndependentFramePositions::setFramePositions(const std::map<int, Trafo>& poses) {
  for (const auto& [id, pose] : poses) frames_[id] = pose;
}

void IndependentFramePositions::setInitialParameters(const ObservationMap& observations,
                                                     const Tesk_1_1::SmartPtr<const CamsModifier>& cams,
                                                     const Tesk_1_1::SmartPtr<const BoardsPositioner>& boards) {
  if (!cams) ORVO_THROW(L"No camera modifier given.");
  if (!boards) ORVO_THROW(L"No boards positioner given.");
  const int refCam = cams->getRefId();
  // Results collect here first, so that a throw while a later frame is processed leaves frames_
  // untouched.
  std::map<int, Trafo> found;
  for (const auto& [frameID, cameras] : observations.measurements) {
    const auto entry = cameras.find(refCam);
    if (entry == cameras.end()) continue;
    const CameraSensor& camera = cams->getCameraRef(refCam);
    // The rig's coordinates are the reference camera's only while its extrinsics are the identity.
    const Trafo rigFromCamera = cams->getRelativeCamPosition(refCam).getInverse();
    // Marker count of the best view so far; a view must beat it to be chosen.
    size_t best = 0;
    bool any = false;
    Trafo chosen;
    for (const auto& [boardID, leaf] : entry->second) {
      std::vector<cv::Point3d> objectPoints;
      objectPoints.reserve(leaf.markerIDs.size());
      for (const int markerID : leaf.markerIDs) objectPoints.push_back(boards->getMarkerPosition(boardID, markerID));
      // Zero or a negative setting switches this test off, but estimateViewPose still refuses
      // views with fewer than four points.
      if (numMarkerRequired_ > 0 && objectPoints.size() < static_cast<size_t>(numMarkerRequired_)) continue;
      Trafo cameraFromReferenceBoard;
      if (!estimateViewPose(camera, objectPoints, getCorrectedCenters(leaf), cameraFromReferenceBoard)) continue;
      // The strict comparison keeps the earlier board on a tie: counts of 12, 20 and 20 choose the
      // second board.
      if (objectPoints.size() > best) {
        best = objectPoints.size();
        chosen = cameraFromReferenceBoard;
        any = true;
      }
    }
    // The chosen pose leads from board to camera coordinates, and the inverse extrinsics lead on
    // to the rig. A frame without a usable view gets no entry and keeps its pose.
    if (any) found[frameID] = rigFromCamera.mult(chosen);
  }
  for (const auto& [id, pose] : found) frames_[id] = pose;
}

}  // namespace Orvo
