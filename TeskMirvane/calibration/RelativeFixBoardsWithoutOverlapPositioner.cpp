/*
 * Relates boards that may never appear together by carrying their views in the reference camera
 * into one common coordinate system and averaging them per board. setInitialParameters relies on
 * the frame poses in frames and the reference camera's extrinsics in cams being set already,
 * because both enter each board pose. It then picks the reference board and re-expresses the
 * averages relative to it, storing the poses and flags together at the end.
 */
#include "TeskMirvane/calibration/RelativeFixBoardsWithoutOverlapPositioner.h"

#include <stdexcept>

#include "OrvoLib/Exceptions.h"
#include "TeskMirvane/calibration/CamSystemPositioner.h"
#include "TeskMirvane/calibration/CameraCalibration.h"
#include "TeskMirvane/calibration/CamsModifier.h"
#include "TeskMirvane/calibration/PoseEstimates.h"

namespace Orvo {

RelativeFixBoardsWithoutOverlapPositioner::RelativeFixBoardsWithoutOverlapPositioner(const TargetMap& targets,
                                                                                     const std::set<int>& fixedBoards)
    : RelativFixBoardsPositioner(targets, fixedBoards) {}

Tesk_1_1::SmartPtr<BoardsPositioner> RelativeFixBoardsWithoutOverlapPositioner::duplicate() const {
  return duplicateAs<RelativeFixBoardsWithoutOverlapPositioner>();
}

void RelativeFixBoardsWithoutOverlapPositioner::setInitialParameters(
    const ObservationMap& observations, const Tesk_1_1::SmartPtr<const CamsModifier>& cams,
    const Tesk_1_1::SmartPtr<const CamSystemPositioner>& frames) {
  BoardsPositioner::setInitialParameters(observations, cams, frames);
  // Fixed boards are left out of this test, so a fixed board without a flag does not trigger an
  // estimate. When nothing is left to do the method returns before the null checks, and cams and
  // frames are not needed.
  bool allInitialised = true;
  for (const auto& [id, flag] : getBoardsInitialized())
    if (getFixedBoards().count(id) == 0 && !flag) allInitialised = false;
  if (allInitialised) return;
  if (!cams) ORVO_THROW(L"No camera modifier given.");
  if (!frames) ORVO_THROW(L"No frame positioner given.");

  const int refCam = cams->getRefId();
  // The rig's coordinates are the reference camera's only while its extrinsics are the identity.
  const Trafo rigFromCamera = cams->getRelativeCamPosition(refCam).getInverse();
  std::map<int, std::map<int, Trafo>> views;  // board id -> frame id -> board pose
  for (const auto& [frameID, cameras] : observations.measurements) {
    const Trafo referenceFromRig = frames->getFramePosition(frameID).getInverse();
    const auto entry = cameras.find(refCam);
    if (entry == cameras.end()) continue;
    const CameraSensor& camera = cams->getCameraRef(refCam);
    for (const auto& [boardID, leaf] : entry->second) {
      const std::map<int, cv::Point3d> markers = getBoard(boardID)->getMarkers();
      std::vector<cv::Point3d> objectPoints;
      objectPoints.reserve(leaf.markerIDs.size());
      for (const int id : leaf.markerIDs) objectPoints.push_back(markers.at(id));
      // Six markers are still too few here; seven is the least that passes.
      if (objectPoints.size() <= 6) continue;
      Trafo cameraFromBoard;
      if (!estimateViewPose(camera, objectPoints, getRawEllipseCenters(leaf), cameraFromBoard)) continue;
      // Read from right to left, this goes from board to camera, camera to rig and rig to
      // reference coordinates. The frame's motion drops out, so the views of a board that stands
      // still differ by measurement error and can be averaged.
      views[boardID][frameID] = referenceFromRig.mult(rigFromCamera.mult(cameraFromBoard));
    }
  }
  std::map<int, Trafo> means;
  for (const auto& [boardID, perFrame] : views) {
    std::vector<Trafo> list;
    for (const auto& [frameID, pose] : perFrame) list.push_back(pose);
    means[boardID] = meanTrafo(list);
  }

  const std::set<int> ids = getBoardIDs();
  // A single board becomes the reference whether or not it was seen.
  if (ids.size() == 1) {
    setRefID(*ids.begin());
    std::map<int, bool> flags = getBoardsInitialized();
    flags[*ids.begin()] = true;
    setBoardsInitialized(flags);
  } else if (means.empty()) {
    ORVO_THROW(L"Error estimating board poses. Maybe reference board not detected in any picture?");
  } else {
    // The map is ordered, so this is the lowest ID that has a mean. With boards 1, 2 and 3 and
    // views of 2 and 3 only, board 2 becomes the reference and board 1 keeps its pose and flag.
    setRefID(means.begin()->first);
  }
  if (means.empty()) return;  // a single board never seen: the reference, its pose kept

  try {
    const Trafo referenceInverse = means.at(getRefID()).getInverse();
    std::map<int, Trafo> poses = this->poses();
    std::map<int, bool> flags = getBoardsInitialized();
    for (const auto& [boardID, mean] : means) {
      // For the reference board itself this product is the identity, up to rounding.
      poses[boardID] = referenceInverse.mult(mean);
      flags[boardID] = true;
    }
    this->poses() = std::move(poses);
    setBoardsInitialized(flags);
  } catch (const std::exception&) {
    ORVO_THROW(L"Error estimating board poses. Maybe reference board not detected in any picture?");
  }
}

}  // namespace Orvo
