/*
 * Generates a calibration scene with known answers: cameras, optionally one projector, boards and
 * rig poses, and the marker positions each sensor would measure. Poses are named aFromB and chain
 * from right to left, so a board point passes through the reference board and the rig to the
 * sensor. makeRigScene builds the sensors, boards and frames first and calls observeRig last,
 * because the observations depend on all of them. observeRig can also be run again on an altered
 * scene, and cameraViews regroups its result by frame as point lists for one camera and board.
 */
#include "sim/RigScene.h"

#include <algorithm>
#include <cmath>
#include <opencv2/calib3d.hpp>
#include <stdexcept>

namespace mirvane_sim {

namespace {

constexpr double kDeg = CV_PI / 180.0;

// These turn right-handedly about one axis, with a in radians: rotationY moves the z axis to (sin
// a, 0, cos a), so a negative angle turns the view towards -x.
cv::Matx33d rotationX(double a) { return {1, 0, 0, 0, std::cos(a), -std::sin(a), 0, std::sin(a), std::cos(a)}; }
cv::Matx33d rotationY(double a) { return {std::cos(a), 0, std::sin(a), 0, 1, 0, -std::sin(a), 0, std::cos(a)}; }
cv::Matx33d rotationZ(double a) { return {std::cos(a), -std::sin(a), 0, std::sin(a), std::cos(a), 0, 0, 0, 1}; }

// A camera placed at `centre` of the rig, its axes turned by `axes` (camera axes in the rig):
// rig to camera is axes^T * (p - centre).
RigPose placedAt(const cv::Vec3d& centre, const cv::Matx33d& axes) {
  RigPose pose;
  pose.rotation = axes.t();
  // This sends the rig point centre to the camera's origin.
  pose.translation = -(axes.t() * centre);
  return pose;
}

// Camera 0 keeps the default camFromRig, and the others are placed relative to it. An index of 2
// or more gets the third camera, so the caller limits the count to three.
RigCamera defaultCamera(int index) {
  RigCamera c;
  c.id = index;
  switch (index) {
    case 0:
      c.cameraMatrix = {1210.5, 0, 645.3, 0, 1195.25, 507.9, 0, 0, 1};
      c.distortion = {-0.12, 0.08, 0.0006, -0.0004, -0.01};
      break;
    case 1:
      c.cameraMatrix = {1405.0, 0, 630.2, 0, 1399.0, 520.4, 0, 0, 1};
      c.distortion = {-0.2, 0.15, -0.0005, 0.0008, -0.03};
      c.camFromRig = placedAt({230, 10, 15}, rotationY(-8 * kDeg) * rotationZ(1.5 * kDeg));
      break;
    default:
      c.cameraMatrix = {1002.0, 0, 655.8, 0, 1000.5, 498.1, 0, 0, 1};
      c.distortion = {0.05, -0.02, 0.0003, 0.0002, 0.0};
      c.camFromRig = placedAt({110, -170, -5}, rotationX(7 * kDeg) * rotationY(-3 * kDeg));
      break;
  }
  return c;
}

// Markers run row by row on a 7 x 9 grid centred on the board's origin, x from -120 to 120 and y
// from -90 to 90. Row 1, column 2 has id firstMarkerId + 11 and lies at (-60, -60).
RigBoard gridBoard(int id, int firstMarkerId, const RigPose& referenceFromBoard) {
  RigBoard b;
  b.id = id;
  b.referenceFromBoard = referenceFromBoard;
  const int rows = 7, cols = 9;
  const double pitch = 30.0;
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) {
      b.markerIds.push_back(firstMarkerId + r * cols + c);
      b.markerCoordinates.emplace_back((c - (cols - 1) / 2.0) * pitch, (r - (rows - 1) / 2.0) * pitch, 0.0);
    }
  return b;
}

}  // namespace

// ---- poses ---------------------------------------------------------------------------------

RigPose RigPose::fromRotationVector(const cv::Vec3d& rvec, const cv::Vec3d& translation) {
  RigPose pose;
  cv::Rodrigues(rvec, pose.rotation);
  pose.translation = translation;
  return pose;
}

cv::Vec3d RigPose::rotationVector() const {
  cv::Vec3d r;
  cv::Rodrigues(rotation, r);
  return r;
}

cv::Point3d RigPose::apply(const cv::Point3d& p) const {
  const cv::Vec3d q = rotation * cv::Vec3d(p.x, p.y, p.z) + translation;
  return {q[0], q[1], q[2]};
}

// The right-hand pose acts first: (a * b).apply(p) equals a.apply(b.apply(p)).
RigPose RigPose::operator*(const RigPose& other) const {
  RigPose pose;
  pose.rotation = rotation * other.rotation;
  pose.translation = rotation * other.translation + translation;
  return pose;
}

// The transpose is the inverse just for a pure rotation, so the matrix must stay orthonormal.
RigPose RigPose::inverse() const {
  RigPose pose;
  pose.rotation = rotation.t();
  pose.translation = -(rotation.t() * translation);
  return pose;
}

// ---- projection ----------------------------------------------------------------------------

cv::Point2d projectThroughProjector(const RigProjector& projector, const cv::Point3d& inProjector, double scale) {
  // The caller must make sure that z is positive, as observeRig does. A scale of 1 gives k = 1,
  // the plain pinhole projection.
  const double f = projector.focalLength;
  const double u = inProjector.x / inProjector.z, v = inProjector.y / inProjector.z;
  const double r = std::hypot(u - projector.principalPoint.x / f, v - projector.principalPoint.y / f);
  // tan(theta') / r for tan(theta) = r and sin(theta') = sin(theta) / s, without trigonometry.
  const double radicand = scale * scale * (1 + r * r) - r * r;
  const double k = radicand > 0 && scale > 0 ? 1 / std::sqrt(radicand) : std::nan("");
  return {f * k * u, f * k * v};
}

// Results are ordered by frame, then sensor id, board and marker. A marker that the sensor cannot
// see gives no entry, so the counts differ between views.
std::vector<RigObservation> observeRig(const RigScene& scene, double noiseSigma, uint64_t seed, double imageMargin) {
  std::vector<RigObservation> out;
  // Starts from another state than the generator in makeRigScene, which takes the same seed
  // directly, so noise and poses do not draw the same sequence.
  cv::RNG noise(seed * 0x9E3779B97F4A7C15ull + 17);
  // Cameras and projectors in one ascending list of ids.
  std::map<int, std::pair<const RigCamera*, const RigProjector*>> sensors;
  // In each entry exactly one pointer is set, and the code below branches on it. Ids must be
  // unique across both kinds, since a projector would replace a camera of the same id.
  for (const RigCamera& c : scene.cameras) sensors[c.id] = {&c, nullptr};
  for (const RigProjector& p : scene.projectors) sensors[p.id] = {nullptr, &p};
  for (const RigFrame& frame : scene.frames) {
    for (const auto& [sensorId, sensor] : sensors) {
      const auto [camera, projector] = sensor;
      const RigPose& sensorFromRig = camera ? camera->camFromRig : projector->projectorFromRig;
      for (const RigBoard& board : scene.boards) {
        const RigPose sensorFromBoard = sensorFromRig * frame.rigFromReference * board.referenceFromBoard;
        std::vector<cv::Point2d> image;
        if (camera) {
          // Projects the whole board at once, including points behind the camera; the loop below
          // discards those by their depth.
          cv::projectPoints(board.markerCoordinates, sensorFromBoard.rotationVector(), sensorFromBoard.translation,
                            camera->cameraMatrix, camera->distortion, image);
        }
        for (size_t k = 0; k < board.markerIds.size(); ++k) {
          const cv::Point3d inSensor = sensorFromBoard.apply(board.markerCoordinates[k]);
          // A point behind the sensor would still divide to a finite image position, so the depth
          // has to be tested first.
          if (inSensor.z <= 0) continue;
          cv::Point2d exact;
          if (camera) {
            exact = image[k];
            const cv::Size size = camera->imageSize;
            // For an image 1280 wide and a margin of 10, x is kept from 10 to 1269. The test uses
            // the exact position, so noise never changes which markers are seen.
            if (exact.x < imageMargin || exact.y < imageMargin || exact.x > size.width - 1 - imageMargin ||
                exact.y > size.height - 1 - imageMargin)
              continue;
          } else {
            const double f = projector->focalLength;
            const double r = std::hypot(inSensor.x / inSensor.z - projector->principalPoint.x / f,
                                        inSensor.y / inSensor.z - projector->principalPoint.y / f);
            // The field of view is a cone about the principal point, compared by tangent, so no
            // angle has to be computed.
            if (r >= projector->halfFieldTan) continue;
            // at() throws when the frame has no scale, so every frame needs an entry in
            // wavelengthScales before the scene is observed.
            exact = projectThroughProjector(*projector, inSensor, projector->wavelengthScales.at(frame.id));
            if (!std::isfinite(exact.x) || !std::isfinite(exact.y)) continue;
          }
          RigObservation o;
          o.frameId = frame.id;
          o.cameraId = sensorId;
          o.boardId = board.id;
          o.markerId = board.markerIds[k];
          o.exact = exact;
          o.inCamera = inSensor;
          o.centre = exact;
          // Without noise nothing is drawn and centre equals exact.
          if (noiseSigma > 0) {
            o.centre.x += noise.gaussian(noiseSigma);
            o.centre.y += noise.gaussian(noiseSigma);
          }
          out.push_back(o);
        }
      }
    }
  }
  return out;
}

// ---- the default scene ---------------------------------------------------------------------

RigScene makeRigScene(const RigSceneOptions& options) {
  if (options.cameras < 1 || options.cameras > 3) throw std::invalid_argument("makeRigScene: 1 to 3 cameras");
  if (options.boards < 1 || options.boards > 2) throw std::invalid_argument("makeRigScene: 1 or 2 boards");
  if (options.frames < 1) throw std::invalid_argument("makeRigScene: at least one frame");
  RigScene scene;
  for (int i = 0; i < options.cameras; ++i) scene.cameras.push_back(defaultCamera(i));
  // Board 1 defines the reference frame. Its ids run from 1001 to 1063 and those of board 4 from
  // 1101 to 1163, so no id occurs twice.
  scene.boards.push_back(gridBoard(1, 1001, RigPose()));
  if (options.boards > 1)
    scene.boards.push_back(gridBoard(4, 1101, RigPose{rotationY(18 * kDeg) * rotationZ(4 * kDeg), {300, 15, 40}}));

  // The rig looks at the middle of the boards, tilted by up to 25 degrees.
  const cv::Vec3d sceneCentre(options.boards > 1 ? 150 : 0, 0, 0);
  cv::RNG rng(options.seed);
  for (int f = 0; f < options.frames; ++f) {
    const double yaw = rng.uniform(-25.0, 25.0) * kDeg;
    const double pitch = rng.uniform(-20.0, 20.0) * kDeg;
    const double roll = rng.uniform(-15.0, 15.0) * kDeg;
    const double distance = rng.uniform(options.distanceMin, options.distanceMax);
    const double spread = options.aimSpread;
    const cv::Vec3d aimedAt(110 + rng.uniform(-spread, spread), -50 + rng.uniform(-spread, spread), distance);
    RigFrame frame;
    frame.id = f;
    frame.rigFromReference.rotation = rotationZ(roll) * rotationY(yaw) * rotationX(pitch);
    // Chosen so that sceneCentre maps to aimedAt for any rotation.
    frame.rigFromReference.translation = aimedAt - frame.rigFromReference.rotation * sceneCentre;
    scene.frames.push_back(frame);
  }

  // A negative value keeps all cameras. The projector takes over the camera's id and pose, so code
  // that goes by sensor id finds it in the same place.
  if (options.projectorInPlaceOf >= 0) {
    const auto it = std::find_if(scene.cameras.begin(), scene.cameras.end(),
                                 [&](const RigCamera& c) { return c.id == options.projectorInPlaceOf; });
    if (it == scene.cameras.end()) throw std::invalid_argument("makeRigScene: no camera to replace by the projector");
    RigProjector projector;
    projector.id = it->id;
    projector.focalLength = 1100;
    projector.principalPoint = {30, -20};
    projector.projectorFromRig = it->camFromRig;
    // The scale varies by at most 1.5 percent about 1: frame 0 gets about 1.0044 and frame 1 about
    // 1.0136.
    for (const RigFrame& frame : scene.frames)
      projector.wavelengthScales[frame.id] = 1.0 + 0.015 * std::sin(1.7 * frame.id + 0.3);
    // The id and pose must be copied before this, as erasing invalidates it.
    scene.cameras.erase(it);
    scene.projectors.push_back(projector);
  }

  scene.observations = observeRig(scene, options.noiseSigma, options.seed, options.imageMargin);
  return scene;
}

// With this spread the board's centre lands at x from -50 to 270 and y from -210 to 110 in the
// rig, so a view may hold just part of the board.
RigSceneOptions singleCameraOptions(int frames, double noiseSigma, uint64_t seed) {
  RigSceneOptions options;
  options.cameras = 1;
  options.boards = 1;
  options.frames = frames;
  options.noiseSigma = noiseSigma;
  options.seed = seed;
  options.distanceMin = 450;
  options.distanceMax = 650;
  options.aimSpread = 160;
  return options;
}

// Gives the measured centres, noise included, with their board points. An unknown board id gives
// empty views.
CameraViews cameraViews(const RigScene& scene, int cameraId, int boardId) {
  const auto board =
      std::find_if(scene.boards.begin(), scene.boards.end(), [&](const RigBoard& b) { return b.id == boardId; });
  std::map<int, std::pair<std::vector<cv::Point3f>, std::vector<cv::Point2f>>> byFrame;
  if (board == scene.boards.end()) return {};
  for (const RigObservation& o : scene.observations) {
    if (o.cameraId != cameraId || o.boardId != boardId) continue;
    // observeRig takes its marker ids from this same list, so the search finds them as long as the
    // board is unchanged since then.
    const size_t k = std::find(board->markerIds.begin(), board->markerIds.end(), o.markerId) - board->markerIds.begin();
    auto& [object, image] = byFrame[o.frameId];
    object.emplace_back(board->markerCoordinates[k]);
    image.emplace_back(static_cast<float>(o.centre.x), static_cast<float>(o.centre.y));
  }
  CameraViews views;
  // Views follow ascending frame ids, but a frame without observations has none: if just frames 0
  // and 2 see the board, view 1 is frame 2.
  for (auto& [frame, view] : byFrame) {
    views.objectPoints.push_back(std::move(view.first));
    views.imagePoints.push_back(std::move(view.second));
  }
  return views;
}

}  // namespace mirvane_sim
