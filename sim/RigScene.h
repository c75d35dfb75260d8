#pragma once
// A camera rig seen over several frames and boards, with its ground truth and its observations.
// OpenCV only: nothing here uses the module.
//
// Geometry: a marker m of board b (board coordinates, millimetres) is seen by camera c in frame
// f at X_cam = E_c * F_f * B_b * m, where B_b maps board to reference-board coordinates (the
// reference board's B is the identity), F_f maps reference-board to rig coordinates, and E_c maps
// rig to camera coordinates (the reference camera's E is the identity). Camera images come from
// cv::projectPoints (pinhole, OpenCV's five distortion coefficients); a projector's from its bent
// projection (see RigProjector).

#include <cstdint>
#include <map>
#include <opencv2/core.hpp>
#include <vector>

namespace mirvane_sim {

// x_to = rotation * x_from + translation.
struct RigPose {
  cv::Matx33d rotation = cv::Matx33d::eye();
  cv::Vec3d translation{0.0, 0.0, 0.0};

  static RigPose fromRotationVector(const cv::Vec3d& rvec, const cv::Vec3d& translation);
  cv::Vec3d rotationVector() const;
  cv::Point3d apply(const cv::Point3d& p) const;
  // (this * other)(p) = this(other(p)).
  RigPose operator*(const RigPose& other) const;
  RigPose inverse() const;
};

struct RigCamera {
  int id = 0;
  cv::Size imageSize{1280, 1024};
  cv::Matx33d cameraMatrix = cv::Matx33d::eye();
  cv::Vec<double, 5> distortion{0, 0, 0, 0, 0};  // k1, k2, p1, p2, k3
  RigPose camFromRig;
};

// A pattern projector in the rig: pose, focal length f, principal point (cx, cy) and one
// wavelength scale s per frame. A projector-frame point with normalised coordinates (u, v) at
// the distance r from (cx, cy) / f is imaged at (f k u, f k v), k = tan(theta') / r with
// theta = atan(r) and sin(theta') = sin(theta) / s; the principal point is not added.
struct RigProjector {
  int id = 0;
  double focalLength = 1000;
  cv::Point2d principalPoint{0, 0};
  std::map<int, double> wavelengthScales;  // frame id -> scale
  RigPose projectorFromRig;
  double halfFieldTan = 0.5;  // a point is seen while |(u, v) - (cx, cy) / f| stays below this
};

struct RigBoard {
  int id = 0;
  std::vector<int> markerIds;
  std::vector<cv::Point3d> markerCoordinates;  // board coordinates, z = 0
  RigPose referenceFromBoard;
};

struct RigFrame {
  int id = 0;
  RigPose rigFromReference;
};

// One marker seen in one frame by one camera (or projector).
struct RigObservation {
  int frameId = 0;
  int cameraId = 0;
  int boardId = 0;
  int markerId = 0;
  cv::Point2d centre;    // image position with noise
  cv::Point2d exact;     // image position without noise
  cv::Point3d inCamera;  // the marker in camera (projector) coordinates
};

struct RigScene {
  std::vector<RigCamera> cameras;        // ascending id; the first is the reference camera
  std::vector<RigProjector> projectors;  // ids distinct from the cameras'
  std::vector<RigBoard> boards;          // ascending id; the first is the reference board
  std::vector<RigFrame> frames;          // ascending id
  // Ascending frame, then camera, then board id; markers in board order. Only markers in front
  // of the camera and inside its image (with margin) are listed.
  std::vector<RigObservation> observations;
};

struct RigSceneOptions {
  int cameras = 3;  // 1 to 3
  int frames = 8;
  int boards = 2;           // 1 or 2
  double noiseSigma = 0.0;  // Gaussian noise of each image coordinate, pixels
  uint64_t seed = 1;        // poses of the frames and the noise
  // Replace this camera id by a projector with scales around 1 (-1: none).
  int projectorInPlaceOf = -1;
  double imageMargin = 10;  // pixels kept clear at the image border
  // The rig looks at the boards from this range of distances (millimetres), aiming at points
  // spread this far around the middle of the rig's view.
  double distanceMin = 900, distanceMax = 1300;
  double aimSpread = 40;
};

// The default rig: up to three distorted cameras (ids 0, 1, 2) with extrinsics of a few hundred
// millimetres and degrees, up to two boards of 9 x 7 markers (ids 1 and 4; board 4 shifted and
// turned against board 1), frames 0 .. n - 1 seen from 0.9 to 1.3 m (by default) under varied
// tilts.
RigScene makeRigScene(const RigSceneOptions& options);

// A one-camera, one-board scene seen from close by: over the frames the board reaches the image
// corners, so that the distortion is well determined.
RigSceneOptions singleCameraOptions(int frames, double noiseSigma, uint64_t seed = 5);

// One camera's views of one board as cv::calibrateCamera takes them: per frame in which it sees
// the board (ascending id), the board points and the image centres rounded to single precision,
// as a detector stores them.
struct CameraViews {
  std::vector<std::vector<cv::Point3f>> objectPoints;
  std::vector<std::vector<cv::Point2f>> imagePoints;
};
CameraViews cameraViews(const RigScene& scene, int cameraId, int boardId);

// The scene's observations again, with other noise: every marker in front of a camera and
// inside its image (margin in pixels), noise seeded by `seed`.
std::vector<RigObservation> observeRig(const RigScene& scene, double noiseSigma, uint64_t seed, double imageMargin);

// A projector-frame point's image through a projector of scale s (NaN where it has none).
cv::Point2d projectThroughProjector(const RigProjector& projector, const cv::Point3d& inProjector, double scale);

}  // namespace mirvane_sim
