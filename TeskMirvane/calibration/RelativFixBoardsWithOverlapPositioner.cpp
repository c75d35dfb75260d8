/*
 * Places boards relative to one another by chaining poses through views in which one camera sees
 * two boards at once. setInitialParameters starts from the stored reference board and the fixed
 * boards, then works outwards in passes, asking getRelativeTrafo for a link from a board placed in
 * the previous pass to one still pending. The reference ID and the poses of the fixed boards must
 * therefore be set before the call, since the chained poses build on them.
 */
#include "TeskMirvane/calibration/RelativFixBoardsWithOverlapPositioner.h"

#include <algorithm>

#include "OrvoLib/Exceptions.h"
#include "TeskMirvane/calibration/CameraCalibration.h"
#include "TeskMirvane/calibration/CamsModifier.h"
#include "TeskMirvane/calibration/DebugTrace.h"
#include "TeskMirvane/calibration/PoseEstimates.h"

namespace Orvo {

RelativFixBoardsWithOverlapPositioner::RelativFixBoardsWithOverlapPositioner(const TargetMap& targets,
                                                                             const std::set<int>& fixedBoards)
    : RelativFixBoardsPositioner(targets, fixedBoards) {}

Tesk_1_1::SmartPtr<BoardsPositioner> RelativFixBoardsWithOverlapPositioner::duplicate() const {
  return duplicateAs<RelativFixBoardsWithOverlapPositioner>();
}

int RelativFixBoardsWithOverlapPositioner::getRelativeTrafo(
    Trafo& rel, int boardA, int boardB, const ObservationMap& observations,
    const Tesk_1_1::SmartPtr<const CamsModifier>& cams,
    const Tesk_1_1::SmartPtr<const CamSystemPositioner>& /*frames*/) const {
  int count = 0;
  size_t best = 0;
  Trafo bestRel;
  // The points follow the order of leaf.markerIDs rather than the order of the marker map. An ID
  // the board does not have makes at() throw std::out_of_range.
  const auto objectPointsOf = [&](int boardID, const BoardMeasurementType& leaf) {
    const std::map<int, cv::Point3d> markers = getBoard(boardID)->getMarkers();
    std::vector<cv::Point3d> points;
    points.reserve(leaf.markerIDs.size());
    for (const int id : leaf.markerIDs) points.push_back(markers.at(id));
    return points;
  };
  for (const auto& [frameID, cameras] : observations.measurements) {
    for (const auto& [cameraID, boards] : cameras) {
      const auto leafA = boards.find(boardA);
      const auto leafB = boards.find(boardB);
      // Both boards must be in the same camera and frame, because the camera's own pose then
      // cancels out and no extrinsics are needed.
      if (leafA == boards.end() || leafB == boards.end()) continue;
      const CameraSensor& camera = cams->getCameraRef(cameraID);
      const std::vector<cv::Point3d> objA = objectPointsOf(boardA, leafA->second);
      const std::vector<cv::Point3d> objB = objectPointsOf(boardB, leafB->second);
      Trafo cameraFromA, cameraFromB;
      if (!estimateViewPose(camera, objA, getRawEllipseCenters(leafA->second), cameraFromA)) continue;
      if (!estimateViewPose(camera, objB, getRawEllipseCenters(leafB->second), cameraFromB)) continue;
      ++count;
      // The weaker of the two poses limits the link. A view with 12 and 5 markers scores 5 and
      // loses to one with 8 and 7, which scores 7.
      const size_t smaller = std::min(objA.size(), objB.size());
      if (smaller > best) {
        best = smaller;
        // B to camera, then camera to A, gives B in A's coordinates.
        bestRel = cameraFromA.getInverse().mult(cameraFromB);
      }
    }
  }
  rel = bestRel;
  return count;
}

void RelativFixBoardsWithOverlapPositioner::setInitialParameters(
    const ObservationMap& observations, const Tesk_1_1::SmartPtr<const CamsModifier>& cams,
    const Tesk_1_1::SmartPtr<const CamSystemPositioner>& frames) {
  BoardsPositioner::setInitialParameters(observations, cams, frames);
  if (!cams) ORVO_THROW(L"No camera modifier given.");
  const int ref = getStoredRefID();
  // The links do not depend on the poses: poses and flags are worked on as copies and taken over
  // only when every pass has gone through, so bad observations leave them as they were.
  std::map<int, bool> flags = getBoardsInitialized();
  std::map<int, Trafo> placedPoses = poses();
  std::vector<int> placed, pending;
  const std::set<int> ids = getBoardIDs();
  // The reference board goes in first, so links from it are tried before links from the fixed
  // boards.
  if (ids.count(ref) != 0) {
    placed.push_back(ref);
    flags[ref] = true;
  }
  for (const int id : ids) {
    if (id == ref) continue;
    if (getFixedBoards().count(id) != 0) {
      placed.push_back(id);
    } else {
      pending.push_back(id);
    }
  }
  debugTrace(L" init board %d as reference board ", ref);

  // Boards from older passes need no second try, as they were already tested against what is still
  // pending. With reference 1, and board 3 sharing views with board 2 alone, the first pass places
  // 2 and the second places 3 from it. A pass that places nothing ends the loop.
  while (!placed.empty()) {
    std::vector<int> newlyPlaced, remaining;
    for (const int t : pending) {
      for (const int d : placed) {
        Trafo rel;
        if (getRelativeTrafo(rel, d, t, observations, cams, frames) <= 0) continue;
        placedPoses[t] = placedPoses.at(d).mult(rel);
        flags[t] = true;
        newlyPlaced.push_back(t);
        debugTrace(L" init board %d from %d ", t, d);
        break;
      }
      if (!flags[t]) remaining.push_back(t);
    }
    placed = std::move(newlyPlaced);
    pending = std::move(remaining);
  }
  poses() = std::move(placedPoses);
  setBoardsInitialized(flags);
  if (!pending.empty()) debugTrace(L" ---------------- NOT ALL BOARDS INITIALIZED ---------------");
}

}  // namespace Orvo
