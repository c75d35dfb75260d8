#pragma once
// A small rig scene with ground truth for the fit suites: pinhole cameras with distortion and
// extrinsics, boards in fixed relative poses, frame poses, and observations projected through
// cv::projectPoints (optionally with seeded noise). X_cam = E · F · B · m throughout.

#include <cmath>
#include <map>
#include <opencv2/calib3d.hpp>
#include <random>
#include <set>
#include <vector>

#include "TeskMirvane/calibration/BoardsPositioner.h"
#include "TeskMirvane/calibration/CalibrationTargetFixMarkers.h"
#include "TeskMirvane/calibration/CameraCalibration.h"
#include "TeskMirvane/calibration/IndependentFramePositioner.h"
#include "TeskMirvane/calibration/RelativFixBoardsWithOverlapPositioner.h"
#include "TeskMirvane/calibration/RelativeFixCams.h"
#include "TeskMirvane/calibration/Trafo.h"
#include "TeskMirvane/camera/SingleCameraCalibration.h"
#include "TeskMirvane/persistence/Observation.h"

namespace fit_scene {

using Orvo::Trafo;
using Tesk_1_1::SmartPtr;

struct TrueCamera {
  cv::Matx33d K;
  cv::Vec<double, 5> D;
  Trafo extrinsics;  // rig -> camera
};

inline Trafo pose(double rx, double ry, double rz, double tx, double ty, double tz) {
  return Trafo(std::vector<double>{rx, ry, rz, tx, ty, tz});
}

// Markers of a board on a grid in its own plane z = 0, ids from firstID.
inline std::map<int, cv::Point3d> gridMarkers(int columns, int rows, double spacing, int firstID = 1001) {
  std::map<int, cv::Point3d> markers;
  int id = firstID;
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < columns; ++c) markers[id++] = cv::Point3d(c * spacing, r * spacing, 0.0);
  return markers;
}

inline TrueCamera camera(double fx, double fy, double cx, double cy, const Trafo& extrinsics,
                         cv::Vec<double, 5> D = {-0.12, 0.05, 0.001, -0.0005, 0.0}) {
  return {cv::Matx33d(fx, 0, cx, 0, fy, cy, 0, 0, 1), D, extrinsics};
}

// The module's pinhole model of a true camera (extrinsics included).
inline SmartPtr<Orvo::SingleCameraCalibration> model(const TrueCamera& c) {
  return SmartPtr<Orvo::SingleCameraCalibration>(
      new Orvo::SingleCameraCalibration(cv::Mat(c.K), cv::Mat(c.D), c.extrinsics.getRot(), c.extrinsics.getTrans()));
}

struct Scene {
  std::map<int, TrueCamera> cameras;
  std::map<int, std::map<int, cv::Point3d>> boards;  // board id -> marker id -> board coordinates
  std::map<int, Trafo> boardPoses;                   // board -> reference board
  std::map<int, Trafo> framePoses;                   // reference board -> rig
  // Which markers each camera sees of each board in each frame; all when absent.
  std::map<int, std::map<int, std::map<int, std::set<int>>>> visible;  // frame, camera, board
  double noise = 0.0;                                                  // pixels, Gaussian
  unsigned seed = 7;

  // Marker of a board in camera coordinates in a frame.
  cv::Point3d inCamera(int frameID, int cameraID, int boardID, const cv::Point3d& m) const {
    const Trafo all = cameras.at(cameraID).extrinsics.mult(framePoses.at(frameID).mult(boardPoses.at(boardID)));
    const cv::Vec3d q = all.getMat4() * cv::Vec3d(m.x, m.y, m.z);
    return {q[0], q[1], q[2]};
  }

  // In every frame, camera `cameraID` sees only the first n markers (ascending id) of the board.
  void showFirst(int cameraID, int boardID, int n) {
    std::set<int> ids;
    for (const auto& [id, m] : boards.at(boardID))
      if (static_cast<int>(ids.size()) < n) ids.insert(id);
    for (const auto& [f, p] : framePoses) visible[f][cameraID][boardID] = ids;
  }

  // The observations grouped as a fit groups them.
  Orvo::ObservationMap observationMap() const { return Orvo::getObservationMap(observations()); }

  bool isVisible(int f, int c, int b, int markerID) const {
    const auto fi = visible.find(f);
    if (fi == visible.end()) return true;
    const auto ci = fi->second.find(c);
    if (ci == fi->second.end()) return true;
    const auto bi = ci->second.find(b);
    if (bi == ci->second.end()) return true;
    return bi->second.count(markerID) != 0;
  }

  // One observation per visible marker that lies in front of the camera, frames, cameras,
  // boards and markers ascending; centres from cv::projectPoints, "CamCoords3d" the true camera
  // coordinates.
  std::vector<SmartPtr<Orvo::Observation>> observations() const {
    std::mt19937 rng(seed);
    std::normal_distribution<double> gauss(0.0, 1.0);
    std::vector<SmartPtr<Orvo::Observation>> list;
    for (const auto& [f, framePose] : framePoses)
      for (const auto& [c, cam] : cameras)
        for (const auto& [b, markers] : boards)
          for (const auto& [id, m] : markers) {
            if (!isVisible(f, c, b, id)) continue;
            const cv::Point3d x = inCamera(f, c, b, m);
            if (x.z <= 0.05) continue;
            std::vector<cv::Point3d> in{x};
            std::vector<cv::Point2d> out;
            cv::projectPoints(in, cv::Vec3d(0, 0, 0), cv::Vec3d(0, 0, 0), cam.K, cam.D, out);
            CircularMarker marker;
            const double nx = noise > 0 ? noise * gauss(rng) : 0.0;
            const double ny = noise > 0 ? noise * gauss(rng) : 0.0;
            marker.ellipse =
                cv::RotatedRect(cv::Point2f(float(out[0].x + nx), float(out[0].y + ny)), cv::Size2f(6.f, 6.f), 0.f);
            marker.id = id;
            SmartPtr<Orvo::Observation> o = Orvo::Observation::createFromCircularMarker(marker);
            o->FrameID(f);
            o->CameraID(c);
            o->BoardID(b);
            o->CamCoords3d({x.x, x.y, x.z});
            list.push_back(o);
          }
    return list;
  }

  Orvo::BoardsPositioner::TargetMap targets() const {
    Orvo::BoardsPositioner::TargetMap map;
    for (const auto& [b, markers] : boards)
      map[b] = SmartPtr<Orvo::CalibrationTargetBase>(new Orvo::CalibrationTargetFixMarkers(markers));
    return map;
  }
};

// The three owners of a fit.
struct Owners {
  SmartPtr<Orvo::RelativeFixCams> cams;
  SmartPtr<Orvo::IndependentFramePositions> frames;
  SmartPtr<Orvo::RelativFixBoardsWithOverlapPositioner> boards;
};

// Owners holding the truth: the cameras as calibrated (reference = the smallest id), the frames
// and boards at their true poses, the reference board the smallest id.
inline Owners trueOwners(const Scene& s) {
  Owners o;
  Orvo::CamsModifier::CameraMap calibs;
  for (const auto& [id, c] : s.cameras) calibs[id] = model(c);
  o.cams = new Orvo::RelativeFixCams(calibs, -1);
  std::set<int> frameIDs;
  for (const auto& [id, p] : s.framePoses) frameIDs.insert(id);
  o.frames = new Orvo::IndependentFramePositions(frameIDs);
  o.frames->setFramePositions(s.framePoses);
  o.boards = new Orvo::RelativFixBoardsWithOverlapPositioner(s.targets(), {});
  for (const auto& [id, p] : s.boardPoses) o.boards->setBoardPosition(id, p);
  o.boards->setRefID(s.boardPoses.begin()->first);
  return o;
}

// A fit over the owners, sharing them.
inline SmartPtr<Orvo::CameraCalibrationFit> fitOf(
    const Owners& o, const std::vector<SmartPtr<Orvo::Observation>>& list, bool raw = false,
    Orvo::CameraCalibrationFit::OptimizationMode mode = Orvo::CameraCalibrationFit::ProjectionErrors) {
  return SmartPtr<Orvo::CameraCalibrationFit>(
      new Orvo::CameraCalibrationFit(o.cams, o.frames, o.boards, list, raw, mode));
}

// Two cameras side by side (camera 0 the reference with identity extrinsics), boards 1 and 2
// (board 2 beside board 1, slightly turned), `frames` frame poses about one unit in front.
inline Scene twoCameraScene(int frames) {
  Scene s;
  s.cameras[0] = camera(800, 790, 320, 240, Trafo());
  s.cameras[1] = camera(820, 815, 330, 235, pose(0.02, -0.18, 0.01, -0.25, 0.01, 0.03));
  s.boards[1] = gridMarkers(5, 4, 0.05);
  s.boards[2] = gridMarkers(4, 4, 0.05, 2001);
  s.boardPoses[1] = Trafo();
  s.boardPoses[2] = pose(0.0, 0.15, 0.05, 0.3, 0.02, 0.02);
  for (int f = 0; f < frames; ++f) {
    const double a = 0.7 * f;
    s.framePoses[f] = pose(0.15 * std::sin(a), 0.2 * std::cos(1.3 * a), 0.1 * std::sin(0.5 * a),
                           -0.2 + 0.05 * std::cos(a), -0.1 + 0.04 * std::sin(a), 1.1 + 0.1 * std::sin(0.9 * a));
  }
  return s;
}

// Largest difference of two transforms: rotation angle (radians) and translation distance.
inline double poseDistance(const Trafo& a, const Trafo& b) {
  const Trafo d = a.getInverse().mult(b);
  cv::Vec3d r;
  cv::Rodrigues(cv::Mat(d.getMat4().rotation()), r);
  return std::max(cv::norm(r), cv::norm(a.getMat4().translation() - b.getMat4().translation()));
}

}  // namespace fit_scene
