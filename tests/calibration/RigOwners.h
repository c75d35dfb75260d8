#pragma once
// The module's owners and observations for a rig scene of sim/: true cameras (pinhole models with
// the scene's extrinsics), fixed-marker targets with the true board poses (reference board = the
// scene's first), and one observation per scene observation.

#include <map>
#include <vector>

#include "TeskMirvane/calibration/CalibrationTargetFixMarkers.h"
#include "TeskMirvane/calibration/RelativFixBoardsWithOverlapPositioner.h"
#include "TeskMirvane/calibration/RelativeFixCams.h"
#include "TeskMirvane/calibration/Trafo.h"
#include "TeskMirvane/camera/SingleCameraCalibration.h"
#include "TeskMirvane/persistence/Observation.h"
#include "sim/RigScene.h"

namespace rig_owners {

using Tesk_1_1::SmartPtr;

inline Orvo::Trafo trafoOf(const mirvane_sim::RigPose& p) {
  return Orvo::Trafo(cv::Affine3d(p.rotation, p.translation));
}

inline SmartPtr<Orvo::SingleCameraCalibration> cameraOf(const mirvane_sim::RigCamera& c) {
  const Orvo::Trafo e = trafoOf(c.camFromRig);
  return SmartPtr<Orvo::SingleCameraCalibration>(
      new Orvo::SingleCameraCalibration(cv::Mat(c.cameraMatrix), cv::Mat(c.distortion), e.getRot(), e.getTrans()));
}

inline Orvo::CamsModifier::CameraMap camerasOf(const mirvane_sim::RigScene& scene) {
  Orvo::CamsModifier::CameraMap cameras;
  for (const mirvane_sim::RigCamera& c : scene.cameras) cameras[c.id] = cameraOf(c);
  return cameras;
}

// Boards at their true poses, every pose initialised, the first board the reference.
inline SmartPtr<Orvo::RelativFixBoardsWithOverlapPositioner> boardsOf(const mirvane_sim::RigScene& scene) {
  Orvo::BoardsPositioner::TargetMap targets;
  for (const mirvane_sim::RigBoard& b : scene.boards) {
    std::map<int, cv::Point3d> markers;
    for (size_t k = 0; k < b.markerIds.size(); ++k) markers[b.markerIds[k]] = b.markerCoordinates[k];
    targets[b.id] = SmartPtr<Orvo::CalibrationTargetBase>(new Orvo::CalibrationTargetFixMarkers(markers));
  }
  SmartPtr<Orvo::RelativFixBoardsWithOverlapPositioner> boards(
      new Orvo::RelativFixBoardsWithOverlapPositioner(targets, {}));
  for (const mirvane_sim::RigBoard& b : scene.boards) boards->setBoardPosition(b.id, trafoOf(b.referenceFromBoard));
  boards->setRefID(scene.boards.front().id);
  return boards;
}

// Raw ellipse centre = the noisy image position, no correction, a 6 px circle.
inline std::vector<SmartPtr<Orvo::Observation>> observationsOf(const std::vector<mirvane_sim::RigObservation>& list) {
  std::vector<SmartPtr<Orvo::Observation>> out;
  for (const mirvane_sim::RigObservation& o : list) {
    CircularMarker m;
    m.ellipse = cv::RotatedRect(cv::Point2f(float(o.centre.x), float(o.centre.y)), cv::Size2f(6.f, 6.f), 0.f);
    m.id = o.markerId;
    SmartPtr<Orvo::Observation> obs = Orvo::Observation::createFromCircularMarker(m);
    obs->FrameID(o.frameId);
    obs->CameraID(o.cameraId);
    obs->BoardID(o.boardId);
    obs->CamCoords3d({o.inCamera.x, o.inCamera.y, o.inCamera.z});
    out.push_back(obs);
  }
  return out;
}

}  // namespace rig_owners
