// The rig scene: its observations against an independent composition of the poses and a
// hand-written distortion model, its coverage, order and noise.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <opencv2/core/affine.hpp>
#include <set>
#include <tuple>

#include "sim/RigScene.h"

namespace {

using namespace mirvane_sim;

// Composing through OpenCV's affine product keeps RigPose's own operators out of the expected
// value, so a mistake in them can't cancel out.
cv::Affine3d affine(const RigPose& p) { return cv::Affine3d(p.rotation, p.translation); }

// OpenCV's five-coefficient model written out.
cv::Point2d pixelOf(const RigCamera& c, const cv::Vec3d& X) {
  const double x = X[0] / X[2], y = X[1] / X[2], r2 = x * x + y * y;
  const auto& d = c.distortion;
  // The coefficients stand in OpenCV's order k1, k2, p1, p2, k3, so the sixth-power term takes
  // d[4], while d[2] and d[3] are the tangential pair used below.
  const double radial = 1 + d[0] * r2 + d[1] * r2 * r2 + d[4] * r2 * r2 * r2;
  const double xd = x * radial + 2 * d[2] * x * y + d[3] * (r2 + 2 * x * x);
  const double yd = y * radial + d[2] * (r2 + 2 * y * y) + 2 * d[3] * x * y;
  const auto& K = c.cameraMatrix;
  return {K(0, 0) * xd + K(0, 2), K(1, 1) * yd + K(1, 2)};
}

TEST(RigScene, ObservationsAreTheComposedPosesThroughTheDistortedPinhole) {
  RigSceneOptions options;
  const RigScene scene = makeRigScene(options);
  ASSERT_EQ(scene.cameras.size(), 3u);
  ASSERT_EQ(scene.boards.size(), 2u);
  ASSERT_EQ(scene.frames.size(), 8u);
  // Reference camera and reference board sit at the identity.
  EXPECT_EQ(scene.cameras[0].camFromRig.rotation, cv::Matx33d::eye());
  EXPECT_EQ(scene.boards[0].referenceFromBoard.translation, cv::Vec3d(0, 0, 0));

  // These maps point into the scene's vectors, which stay put because scene is const and outlives
  // them. Looking up with at() throws if an observation names an id that the scene lacks.
  std::map<int, const RigCamera*> cameras;
  for (const auto& c : scene.cameras) cameras[c.id] = &c;
  std::map<int, const RigBoard*> boards;
  for (const auto& b : scene.boards) boards[b.id] = &b;
  std::map<int, const RigFrame*> frames;
  for (const auto& f : scene.frames) frames[f.id] = &f;

  double worst = 0;
  for (const RigObservation& o : scene.observations) {
    const RigCamera& c = *cameras.at(o.cameraId);
    const RigBoard& b = *boards.at(o.boardId);
    // A marker id missing from the board gives k equal to the size, which the assertion stops
    // before k is used as an index.
    const size_t k = std::find(b.markerIds.begin(), b.markerIds.end(), o.markerId) - b.markerIds.begin();
    ASSERT_LT(k, b.markerIds.size());
    const cv::Vec3d m(b.markerCoordinates[k].x, b.markerCoordinates[k].y, b.markerCoordinates[k].z);
    // Read from the right: board to reference board, reference board to rig for this frame, then
    // rig to camera. The order matters because rigid motions don't commute.
    const cv::Vec3d X =
        affine(c.camFromRig) * (affine(frames.at(o.frameId)->rigFromReference) * (affine(b.referenceFromBoard) * m));
    EXPECT_LT(cv::norm(X - cv::Vec3d(o.inCamera.x, o.inCamera.y, o.inCamera.z)), 1e-9);
    worst = std::max(worst, cv::norm(pixelOf(c, X) - o.exact));
    EXPECT_EQ(o.centre, o.exact);  // no noise asked for
    // Pixel indices end at width - 1, so a 10 pixel margin on both sides allows 10 to width - 11;
    // a width of 1000 would allow 10 to 989.
    EXPECT_GE(o.exact.x, 10);
    EXPECT_LE(o.exact.x, c.imageSize.width - 11);
    EXPECT_GE(o.exact.y, 10);
    EXPECT_LE(o.exact.y, c.imageSize.height - 11);
  }
  EXPECT_LT(worst, 1e-9);
  std::printf("rig scene: %zu observations, largest difference to the written-out model %.2e px\n",
              scene.observations.size(), worst);
}

TEST(RigScene, EveryCameraSeesEveryBoardInOrder) {
  for (int cameras = 1; cameras <= 3; ++cameras) {
    RigSceneOptions options;
    options.cameras = cameras;
    options.frames = 12;
    const RigScene scene = makeRigScene(options);
    std::map<std::tuple<int, int, int>, int> perLeaf;
    std::tuple<int, int, int> previous{-1, -1, -1};
    for (const RigObservation& o : scene.observations) {
      const std::tuple<int, int, int> leaf{o.frameId, o.cameraId, o.boardId};
      // Tuples compare by frame, then camera, then board. Equal neighbours are allowed because the
      // markers of one board in one view share a leaf.
      EXPECT_LE(previous, leaf);
      previous = leaf;
      ++perLeaf[leaf];
    }
    // Enough of each board in each view to pose it.
    for (const auto& f : scene.frames)
      for (const auto& c : scene.cameras)
        for (const auto& b : scene.boards) {
          // operator[] yields 0 for a leaf that never occurred, so a board unseen in some view
          // fails here instead of being skipped.
          const int seen = perLeaf[{f.id, c.id, b.id}];
          EXPECT_GE(seen, 20) << "frame " << f.id << " camera " << c.id << " board " << b.id;
        }
  }
}

TEST(RigScene, NoiseIsSeededGaussian) {
  RigSceneOptions options;
  options.noiseSigma = 0.5;
  options.seed = 7;
  const RigScene a = makeRigScene(options);
  const RigScene b = makeRigScene(options);
  ASSERT_EQ(a.observations.size(), b.observations.size());
  double sum = 0, sumSquares = 0;
  for (size_t i = 0; i < a.observations.size(); ++i) {
    EXPECT_EQ(a.observations[i].centre, b.observations[i].centre);
    const cv::Point2d d = a.observations[i].centre - a.observations[i].exact;
    sum += d.x + d.y;
    sumSquares += d.x * d.x + d.y * d.y;
  }
  // The x and y errors are pooled as separate samples, hence two per observation. The sigma below
  // is per axis, not the length of the 2D error.
  const double n = 2.0 * a.observations.size();
  const double mean = sum / n, sigma = std::sqrt(sumSquares / n - mean * mean);
  EXPECT_NEAR(sigma, 0.5, 0.02);
  EXPECT_NEAR(mean, 0.0, 0.02);
  std::printf("rig scene noise: sigma %.4f, mean %.4f over %.0f components\n", sigma, mean, n);

  // Observing the same scene with seed 8 instead of 7 must change the noise but keep the exact
  // pixels. The equal count asserted next also shows that the changed noise left the number of
  // observations alone.
  const std::vector<RigObservation> other = observeRig(a, 0.5, 8, 10);
  ASSERT_EQ(other.size(), a.observations.size());
  EXPECT_NE(other[0].centre, a.observations[0].centre);
  EXPECT_EQ(other[0].exact, a.observations[0].exact);
}

TEST(RigScene, ProjectorInPlaceOfACamera) {
  RigSceneOptions options;
  // The replaced camera's id passes to the projector, so its observations carry 2 in cameraId and
  // only two real cameras remain.
  options.projectorInPlaceOf = 2;
  const RigScene scene = makeRigScene(options);
  ASSERT_EQ(scene.cameras.size(), 2u);
  ASSERT_EQ(scene.projectors.size(), 1u);
  const RigProjector& p = scene.projectors[0];
  EXPECT_EQ(p.id, 2);
  EXPECT_EQ(p.wavelengthScales.size(), scene.frames.size());
  int seen = 0;
  for (const RigObservation& o : scene.observations) {
    if (o.cameraId != p.id) continue;
    ++seen;
    // The bending rule in its trigonometric form.
    const double f = p.focalLength, s = p.wavelengthScales.at(o.frameId);
    const double u = o.inCamera.x / o.inCamera.z, v = o.inCamera.y / o.inCamera.z;
    const double r = std::hypot(u - p.principalPoint.x / f, v - p.principalPoint.y / f);
    // The ray's angle off the axis has its sine divided by s, and k is the ratio of the new
    // tangent to the old. For r = 0.75 the sine is 0.6; with s = 1.2 it becomes 0.5, the tangent
    // 0.577 and k about 0.770. With s = 1, k is 1 and the plain pinhole remains. A ray exactly on
    // the axis would give 0 / 0.
    const double k = std::tan(std::asin(std::sin(std::atan(r)) / s)) / r;
    EXPECT_NEAR(o.exact.x, f * k * u, 1e-9);
    EXPECT_NEAR(o.exact.y, f * k * v, 1e-9);
  }
  // Without this count the loop would pass even if the projector had no observations.
  EXPECT_GT(seen, 400);
}

TEST(RigScene, RefusesRigsItCannotBuild) {
  // Each row changes one value of an otherwise accepted rig of 3 cameras, 2 boards and 8 frames,
  // so a missing throw points at a single check.
  for (const auto& [cameras, boards, frames, projector] :
       {std::tuple{0, 2, 8, -1}, {4, 2, 8, -1}, {3, 3, 8, -1}, {3, 0, 8, -1}, {3, 2, 0, -1}, {3, 2, 8, 5}}) {
    RigSceneOptions options;
    options.cameras = cameras;
    options.boards = boards;
    options.frames = frames;
    options.projectorInPlaceOf = projector;
    EXPECT_THROW(makeRigScene(options), std::invalid_argument) << cameras << boards << frames << projector;
  }
}

}  // namespace
