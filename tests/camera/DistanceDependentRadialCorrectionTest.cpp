// The distance-dependent correction of a camera pair: two true cameras see three planar targets;
// the correction is handed the cameras turned away from the truth about their y axes and must
// turn them back. Image points are projected by OpenCV and kept as floats.
#include <gtest/gtest.h>

#include <cstdio>
#include <opencv2/calib3d.hpp>

#include "CameraTestSupport.h"
#include "TeskMirvane/camera/DistanceDependentRadialCorrection.h"

namespace {

using namespace camera_test;
using Orvo::DistanceDependentRadialCorrection;
using Tesk_1_1::SmartPtr;
using Correction = DistanceDependentRadialCorrection;

// Rotation by angle about the y axis. Ry(a) * Ry(-a) is the identity up to rounding, so a turn
// made with one sign is undone by the other; Ry(0) is exactly the identity.
cv::Mat Ry(double angle) {
  const double c = std::cos(angle), s = std::sin(angle);
  return (cv::Mat_<double>(3, 3) << c, 0, s, 0, 1, 0, -s, 0, c);
}

// Works on a clone, so the scene's true camera keeps its pose. Ry is multiplied on the right of R,
// which turns the world y axis rather than the camera's own; expectTurnedBy must use the same
// side. t is kept, so for a non-zero t the camera centre -R^T t moves along with the turn.
SmartPtr<const SingleCameraCalibration> turned(const SingleCameraCalibration& cam, double angle) {
  SmartPtr<SingleCameraCalibration> copy = cam.clone();
  cv::Mat R, t;
  cam.getExtrinsicParameters(R, t);
  copy->setExtrinsicParameters(R * Ry(angle), t);
  return copy;
}

struct Target {
  int id;
  std::vector<cv::Vec2f> points1, points2;
};

// A convergent pair 0.25 apart and three targets at 0.9, 1.6 and 2.6 in front of the first
// camera, 30 points each.
struct CorrectionScene {
  // Both cameras start with the same intrinsics and pose; the constructor then moves the second
  // one away from the first.
  SingleCameraCalibration first{pinholeValues()};
  SingleCameraCalibration second{pinholeValues()};
  std::vector<Target> targets;

  CorrectionScene() {
    cv::Mat R1, t1;
    first.getExtrinsicParameters(R1, t1);
    cv::Mat relR;
    cv::Rodrigues(cv::Vec3d(0.004, -0.09, 0.002), relR);
    const cv::Mat relT = (cv::Mat_<double>(3, 1) << -0.25, 0.004, 0.012);
    // Chains the poses: a point x goes to R1 x + t1 in the first camera and from there through
    // relR and relT into the second. Both R and t must be composed, or relT would no longer be the
    // offset seen from the first camera.
    second.setExtrinsicParameters(relR * R1, relR * t1 + relT);
    const struct {
      double depth;
      cv::Vec3d tilt;
    } planes[] = {{0.9, {0.3, -0.2, 0.1}}, {1.6, {-0.25, 0.35, 0.0}}, {2.6, {0.1, 0.4, -0.2}}};
    // The ids become 5, 8 and 11: distinct but neither consecutive nor starting at 0, so they
    // cannot stand in for indices.
    int id = 5;
    for (const auto& plane : planes) {
      cv::Matx33d tilt;
      cv::Rodrigues(plane.tilt, tilt);
      Target target{id, {}, {}};
      id += 3;
      std::vector<cv::Point3d> world;
      for (int i = 0; i < 6; ++i)
        for (int j = 0; j < 5; ++j) {
          // Spacing grows with depth, which keeps the targets about equally large in the image: at
          // 0.9 the first coordinate runs to 0.08 * 2.5 * 0.9 = 0.18, at 2.6 to 0.52.
          const cv::Vec3d inPlane(0.08 * (i - 2.5) * plane.depth, 0.08 * (j - 2) * plane.depth, 0.0);
          world.push_back(first.from(cv::Point3d(tilt * inPlane + cv::Vec3d(0.05, 0, plane.depth))));
        }
      std::vector<cv::Point2f> p1, p2;
      first.projectPoints(world, p1, true, false);
      second.projectPoints(world, p2, true, false);
      for (size_t k = 0; k < world.size(); ++k) {
        target.points1.emplace_back(p1[k].x, p1[k].y);
        target.points2.emplace_back(p2[k].x, p2[k].y);
      }
      targets.push_back(target);
    }
  }

  // Turns the two cameras in opposite directions, so one angle describes both errors. With angle
  // 0.02 the first is off by -0.02 and the second by +0.02; the fit undoes this by +0.02 and
  // -0.02, and its result can be compared directly with the angle passed here.
  void give(Correction& correction, double angle) const {
    correction.setCameras(turned(first, -angle), turned(second, angle));
    for (const Target& t : targets) correction.setMeasurements(t.id, t.points1, t.points2);
  }
};

// The minimum of the fit's own sum of squares over the angle alone.
double goldenSectionAngle(const Correction::FitFunctor& functor, double lo, double hi) {
  // Variable 9 is the angle; the others are rebuilt from the start block on each call and so stay
  // at their start values.
  const auto cost = [&](double angle) {
    Eigen::VectorXd x = Correction::variablesFromBlock(Correction::startBlock());
    x[9] = angle;
    Eigen::VectorXd f;
    functor(x, f);
    return f.squaredNorm();
  };
  // Golden-section search, valid while the cost has a single minimum in [lo, hi]. It keeps a < c <
  // d < b with fc and fd the costs at c and d. On [-0.05, 0.05] the first inner points are about
  // -0.0118 and 0.0118.
  const double g = (std::sqrt(5.0) - 1) / 2;
  double a = lo, b = hi, c = b - g * (b - a), d = a + g * (b - a);
  double fc = cost(c), fd = cost(d);
  while (b - a > 1e-10) {
    // The minimum lies in [a, d]. Because g * g = 1 - g, the old c is exactly where the new d
    // belongs, so one new cost per pass is enough. The old c and fc must be moved before c is
    // overwritten; the other branch mirrors this. Shrinking by 0.618 a pass, a width of 0.1 falls
    // below 1e-10 after 44 passes.
    if (fc < fd) {
      b = d;
      d = c;
      fd = fc;
      c = b - g * (b - a);
      fc = cost(c);
    } else {
      a = c;
      c = d;
      fc = fd;
      d = a + g * (b - a);
      fd = cost(d);
    }
  }
  return 0.5 * (a + b);
}

// Pass the angle the fit returned, not the true one: the rotation is held to 1e-15, far below the
// fit's own error. Translation, K and D must come through bit for bit, as the correction may
// change nothing but the rotation.
void expectTurnedBy(const SingleCameraCalibration& corrected, const SingleCameraCalibration& given, double angle) {
  cv::Mat R, t, gR, gt, K, D, gK, gD;
  corrected.getExtrinsicParameters(R, t);
  given.getExtrinsicParameters(gR, gt);
  corrected.getBestFitCVModel(K, D);
  given.getBestFitCVModel(gK, gD);
  EXPECT_LE(cv::norm(R, gR * Ry(angle), cv::NORM_INF), 1e-15);
  EXPECT_EQ(cv::norm(t, gt, cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::norm(K, gK, cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::norm(D, gD, cv::NORM_INF), 0.0);
}

TEST(DistanceDependentRadialCorrection, TurnsTheCamerasBack) {
  const CorrectionScene scene;
  const double truth = 0.020;
  Correction correction;
  scene.give(correction, truth);
  double before = -1, after = -1;
  const std::vector<double> result = correction.calcCorrections(&before, &after);
  ASSERT_EQ(result.size(), 8u);
  // Entry 6 of the block is the angle; the other seven must leave the fit at exactly 1.
  const double angle = result[6];
  for (int i : {0, 1, 2, 3, 4, 5, 7}) EXPECT_EQ(result[i], 1.0) << i;

  SmartPtr<const SingleCameraCalibration> given1, given2;
  given1 = turned(scene.first, -truth);
  given2 = turned(scene.second, truth);
  // The same turned cameras as in give(), so the golden section minimises the cost the fit saw. It
  // needs no derivatives and thus checks the fitted angle independently of the fit's finite
  // differences.
  const Correction::FitFunctor functor(given1, given2, correction.measurements());
  const double golden = goldenSectionAngle(functor, -0.05, 0.05);
  std::printf(
      "[correction] theta* %.6f rad: fitted %.9f (error %.3g), golden section %.9f; RMS before %.4g, after "
      "%.3g\n",
      truth, angle, angle - truth, golden, before, after);
  EXPECT_NEAR(angle, truth, 1e-5);
  EXPECT_NEAR(angle, golden, 1e-5);
  EXPECT_LE(after, 1e-3);
  EXPECT_LE(after, before);

  SmartPtr<SingleCameraCalibration> c1, c2;
  correction.getCorrected(c1, c2);
  ASSERT_TRUE(c1 && c2);
  // Opposite signs, mirroring give().
  expectTurnedBy(*c1, *given1, angle);
  expectTurnedBy(*c2, *given2, -angle);
}

TEST(DistanceDependentRadialCorrection, TrueCamerasAndSmallAngles) {
  const CorrectionScene scene;
  // The first forward difference steps from 0 to +7.07 mrad: below half of it the V-shaped
  // residuals send the first step the wrong way and the angle stays 0; on the other side of 0
  // both points lie on one flank of the V.
  const struct { double truth, expected; } cases[] = {{0.0, 0.0}, {0.003, 0.0}, {-0.003, -0.003}, {0.004, 0.004}};
  for (const auto& c : cases) {
    Correction correction;
    scene.give(correction, c.truth);
    double before = -1, after = -1;
    const double angle = correction.calcCorrections(&before, &after)[6];
    std::printf("[correction] theta* %.4f rad: fitted %.3g rad, RMS before %.3g, after %.3g\n", c.truth, angle, before,
                after);
    // Compared exactly: the angle must still be the start value, not merely close to it.
    if (c.expected == 0.0) {
      EXPECT_EQ(angle, 0.0) << c.truth;
    } else {
      EXPECT_NEAR(angle, c.expected, 1e-5) << c.truth;
    }
    // With no turn the cameras given are the true ones, so the RMS before the fit holds little
    // more than the rounding of the float image points.
    if (c.truth == 0.0) {
      EXPECT_LE(before, 1e-6);
    }
    EXPECT_LE(after, before);
  }
}

TEST(DistanceDependentRadialCorrection, FewerThanElevenMeasurementsDoNotStartTheFit) {
  const CorrectionScene scene;
  Correction correction;
  SmartPtr<const SingleCameraCalibration> given1 = turned(scene.first, -0.02), given2 = turned(scene.second, 0.02);
  correction.setCameras(given1, given2);
  const Target& t = scene.targets[1];
  // Ten points, one short of the eleven needed.
  correction.setMeasurements(t.id, {t.points1.begin(), t.points1.begin() + 10},
                             {t.points2.begin(), t.points2.begin() + 10});
  // Different start values, so the equality below cannot hold merely because neither was written.
  double before = -1, after = -2;
  const std::vector<double> result = correction.calcCorrections(&before, &after);
  // The untouched start block: factors of 1 and an angle of 0. The RMS is still computed, and
  // getCorrected still hands out cameras, with the given pose.
  EXPECT_EQ(result, (std::vector<double>{1, 1, 1, 1, 1, 1, 0, 1}));
  EXPECT_GT(before, 0.0);
  EXPECT_EQ(before, after);
  SmartPtr<SingleCameraCalibration> c1, c2;
  correction.getCorrected(c1, c2);
  ASSERT_TRUE(c1 && c2);
  expectTurnedBy(*c1, *given1, 0.0);
  expectTurnedBy(*c2, *given2, 0.0);
}

TEST(DistanceDependentRadialCorrection, MeasurementsAndTargets) {
  const CorrectionScene scene;
  Correction correction;
  SmartPtr<SingleCameraCalibration> c1, c2;
  correction.getCorrected(c1, c2);
  EXPECT_FALSE(c1 || c2);

  const Target& t = scene.targets[0];
  // Empty point lists add no measurement.
  correction.setMeasurements(t.id, {}, {});
  EXPECT_TRUE(correction.measurements().empty());
  // One target given in two calls with the same id is one plane; under two ids it is two.
  const std::vector<cv::Vec2f> a1(t.points1.begin(), t.points1.begin() + 12),
      b1(t.points1.begin() + 12, t.points1.end());
  const std::vector<cv::Vec2f> a2(t.points2.begin(), t.points2.begin() + 12),
      b2(t.points2.begin() + 12, t.points2.end());
  Correction split, whole, twoTargets;
  split.setMeasurements(t.id, a1, a2);
  split.setMeasurements(t.id, b1, b2);
  whole.setMeasurements(t.id, t.points1, t.points2);
  twoTargets.setMeasurements(t.id, a1, a2);
  twoTargets.setMeasurements(t.id + 1, b1, b2);
  // 12 + 18 points. Entry 12 is the first of the second call, which shows that calls append in
  // order.
  ASSERT_EQ(split.measurements().size(), 30u);
  EXPECT_EQ(split.measurements()[12].x1, double(t.points1[12][0]));
  EXPECT_EQ(split.measurements()[12].targetId, t.id);

  // The turn matters: with the true cameras the triangulated points would lie on the target's
  // plane, and one plane or two would give nearly the same residuals.
  const SmartPtr<const SingleCameraCalibration> given1 = turned(scene.first, -0.01),
                                                given2 = turned(scene.second, 0.01);
  const auto residuals = [&](const Correction& c) {
    Eigen::VectorXd f;
    Correction::FitFunctor(given1, given2, c.measurements())(Correction::variablesFromBlock(Correction::startBlock()),
                                                             f);
    return f;
  };
  EXPECT_EQ(residuals(split), residuals(whole));
  EXPECT_GT((residuals(twoTargets) - residuals(whole)).norm(), 1e-9);
}

// Points on one line define no plane: the normal falls back to (1, 0, 0) through the origin, so
// each residual is |x| of the triangulated point plus its reprojection error.
TEST(DistanceDependentRadialCorrection, TargetWithoutAPlaneUsesTheFallbackNormal) {
  // The four points share y = 0.02 and z = 1.2 in the first camera, with x at -0.15, -0.05, 0.05
  // and 0.15. The true cameras are used, so the reprojection part nearly vanishes and |x| in world
  // coordinates remains.
  const CorrectionScene scene;
  const SmartPtr<const SingleCameraCalibration> cam1(new SingleCameraCalibration(scene.first));
  const SmartPtr<const SingleCameraCalibration> cam2(new SingleCameraCalibration(scene.second));
  std::vector<cv::Point3d> line;
  for (int k = 0; k < 4; ++k) line.push_back(scene.first.from(cv::Point3d(0.1 * k - 0.15, 0.02, 1.2)));
  std::vector<cv::Point2f> p1, p2;
  scene.first.projectPoints(line, p1, true, false);
  scene.second.projectPoints(line, p2, true, false);
  std::vector<cv::Vec2f> v1, v2;
  for (size_t k = 0; k < line.size(); ++k) {
    v1.emplace_back(p1[k].x, p1[k].y);
    v2.emplace_back(p2[k].x, p2[k].y);
  }
  // Serves only to collect the measurements; the cameras go straight to the functor.
  Correction correction;
  correction.setMeasurements(1, v1, v2);
  Eigen::VectorXd f;
  Correction::FitFunctor(cam1, cam2, correction.measurements())(
      Correction::variablesFromBlock(Correction::startBlock()), f);
  ASSERT_EQ(f.size(), 4);
  for (size_t k = 0; k < line.size(); ++k) EXPECT_NEAR(f[k], std::abs(line[k].x), 1e-6) << k;
}

}  // namespace
