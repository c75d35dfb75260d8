#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <numbers>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "OrvoLib/Exceptions.h"
#include "TeskMirvane/camera/SingleCameraCalibration.h"
#include "TeskMirvane/detection/EllipseDetectionDistortionCorrection.h"
#include "sim/SyntheticBoard.h"

namespace {

using Orvo::EllipseDetectionDistortionCorrection;
using Circle = EllipseDetectionDistortionCorrection::Circle;
using CameraPtr = Tesk_1_1::SmartPtr<const Orvo::CameraSensor>;

// A pinhole camera of focal length f with its principal point off the pixel grid.
cv::Matx33d cameraMatrix(double f = 1000.0) { return {f, 0.0, 499.3, 0.0, f, 501.7, 0.0, 0.0, 1.0}; }

CameraPtr pinhole(const cv::Matx33d& K, const cv::Mat& distortion = cv::Mat::zeros(5, 1, CV_64F),
                  const cv::Vec3d& rvec = {}, const cv::Vec3d& tvec = {}) {
  return CameraPtr(new Orvo::SingleCameraCalibration(cv::Mat(K), distortion, cv::Mat(rvec), cv::Mat(tvec)));
}

cv::Mat rotationVector(const mirvane_sim::Pose& pose) {
  cv::Mat r;
  cv::Rodrigues(pose.rotation, r);
  return r;
}

// Centre of the image conic of a circle (centre c, radius rho) in the plane through c spanned by
// the orthonormal u, v: the plane-to-image homography H maps (a, b, 1) to the pixel of c + a u + b v,
// the conic is H^-T diag(1, 1, -rho^2) H^-1.
cv::Point2d conicCentre(const cv::Matx33d& K, const mirvane_sim::Pose& camFromBoard, const cv::Vec3d& c,
                        const cv::Vec3d& u, const cv::Vec3d& v, double rho) {
  const cv::Matx33d& R = camFromBoard.rotation;
  const cv::Vec3d cu = R * u, cv_ = R * v, cc = R * c + camFromBoard.translation;
  const cv::Matx33d planeToCam(cu[0], cv_[0], cc[0], cu[1], cv_[1], cc[1], cu[2], cv_[2], cc[2]);
  const cv::Matx33d Hinv = (K * planeToCam).inv();
  const cv::Matx33d Q = Hinv.t() * cv::Matx33d(1, 0, 0, 0, 1, 0, 0, 0, -rho * rho) * Hinv;
  const cv::Matx22d A(Q(0, 0), Q(0, 1), Q(1, 0), Q(1, 1));
  const cv::Vec2d centre = -(A.inv() * cv::Vec2d(Q(0, 2), Q(1, 2)));
  return {centre[0], centre[1]};
}

cv::Point2d pinholePixel(const cv::Matx33d& K, const mirvane_sim::Pose& camFromBoard, const cv::Point3d& p) {
  const cv::Vec3d q = K * (camFromBoard.rotation * cv::Vec3d(p.x, p.y, p.z) + camFromBoard.translation);
  return {q[0] / q[2], q[1] / q[2]};
}

struct BiasCase {
  double focal;     // pixels
  double radiusPx;  // image radius, about
  double tiltDeg;   // board tilt
  double tiltAxisDeg;
  cv::Point2d offAxis;  // circle centre on the board, in units of the circle radius

  // The board 1000 units in front of the camera, the circle radius in board units.
  double radius() const { return radiusPx * 1000.0 / focal; }
  cv::Point3d centre() const { return {offAxis.x * radius(), offAxis.y * radius(), 0.0}; }
  mirvane_sim::Pose pose() const { return mirvane_sim::lookAtBoard(1000.0, tiltDeg, tiltAxisDeg, 17.0); }
};

// Radius 10 to 40 px, tilt 0 to 60 degrees, on and off the axis; the perspective bias grows with
// radius^2 / focal length, so the longer lenses carry the larger circles.
const BiasCase kBiasCases[] = {
    {1000, 10, 0, 0, {20, -15}},    {1000, 10, 15, 0, {0, 0}},      {1000, 10, 45, 45, {-20, 15}},
    {1000, 10, 60, 120, {15, 20}},  {1000, 20, 30, 90, {6, -4}},    {1000, 20, 60, 200, {-10, 3}},
    {1000, 40, 3, 30, {2, 2}},      {2000, 20, 15, 300, {-15, 10}}, {2000, 30, 45, 10, {6, 4}},
    {2000, 40, 10, 60, {-3, 5}},    {2000, 30, 60, 150, {10, -8}},  {4000, 40, 30, 0, {0, 0}},
    {4000, 40, 60, 250, {20, -10}}, {4000, 30, 45, 80, {3, -3}},    {4000, 20, 60, 330, {-12, -12}},
};

TEST(EllipseDetectionDistortionCorrection, UndistortedCorrectionIsTheExactConicOffset) {
  double maxError = 0.0, minBias = 1e9, maxBias = 0.0;
  for (const BiasCase& c : kBiasCases) {
    const cv::Matx33d K = cameraMatrix(c.focal);
    const mirvane_sim::Pose pose = c.pose();
    const EllipseDetectionDistortionCorrection correction(rotationVector(pose), cv::Mat(pose.translation), pinhole(K));
    std::vector<cv::Vec2d> projected;
    std::vector<cv::RotatedRect> ellipses;
    const float radius = static_cast<float>(c.radius());
    const auto corrections = correction.getCorrections({{c.centre(), {0, 0, 1}, radius}}, &projected, &ellipses);
    ASSERT_EQ(corrections.size(), 1u);
    ASSERT_EQ(projected.size(), 1u);
    ASSERT_EQ(ellipses.size(), 1u);
    const cv::Point2d centrePx = pinholePixel(K, pose, c.centre());
    const cv::Point2d expected = centrePx - conicCentre(K, pose, cv::Vec3d(c.centre()), {1, 0, 0}, {0, 1, 0}, radius);
    const double error = cv::norm(cv::Point2d(corrections[0][0], corrections[0][1]) - expected);
    const double bias = cv::norm(expected);
    std::printf("[ bias ] f %4.0f r %2.0f px tilt %2.0f deg: bias %.4f px, correction error %.2e px\n", c.focal,
                c.radiusPx, c.tiltDeg, bias, error);
    EXPECT_LT(error, 5e-4) << "radius " << c.radiusPx << " tilt " << c.tiltDeg;
    EXPECT_LT(cv::norm(cv::Point2d(projected[0][0], projected[0][1]) - centrePx), 1e-9);
    maxError = std::max(maxError, error);
    if (c.tiltDeg > 0) minBias = std::min(minBias, bias), maxBias = std::max(maxBias, bias);
  }
  std::printf("[ bias ] tilted circles, biases %.3f to %.3f px: max correction error %.2e px (limit 5e-4)\n", minBias,
              maxBias, maxError);
  EXPECT_LE(minBias, 0.03);
  EXPECT_GE(maxBias, 0.18);
}

TEST(EllipseDetectionDistortionCorrection, DistortedCorrectionMatchesADenseRimFit) {
  const cv::Mat D = (cv::Mat_<double>(5, 1) << -0.28, 0.11, 0.0012, -0.0009, -0.02);
  double maxError = 0.0, maxBias = 0.0;
  for (const BiasCase& c : kBiasCases) {
    const cv::Matx33d K = cameraMatrix(c.focal);
    const mirvane_sim::Pose pose = c.pose();
    const cv::Mat rvec = rotationVector(pose), tvec(pose.translation);
    const cv::Point3d centre = c.centre();
    const float radius = static_cast<float>(c.radius());
    // Reference: 3600 rim points through OpenCV's projection, one ellipse fit.
    std::vector<cv::Point3d> rim;
    for (int k = 0; k < 3600; ++k) {
      const double a = 2.0 * std::numbers::pi * k / 3600.0;
      rim.emplace_back(centre.x + radius * std::cos(a), centre.y + radius * std::sin(a), 0.0);
    }
    std::vector<cv::Point2d> rimPx, centrePx;
    cv::projectPoints(rim, rvec, tvec, K, D, rimPx);
    cv::projectPoints(std::vector<cv::Point3d>{centre}, rvec, tvec, K, D, centrePx);
    const std::vector<cv::Point2f> rimF(rimPx.begin(), rimPx.end());
    const cv::Point2d expected = centrePx[0] - cv::Point2d(cv::fitEllipse(rimF).center);

    const EllipseDetectionDistortionCorrection correction(rvec, tvec, pinhole(K, D));
    const auto corrections = correction.getCorrections({{centre, {0, 0, 1}, radius}});
    const double error = cv::norm(cv::Point2d(corrections[0][0], corrections[0][1]) - expected);
    std::printf(
        "[ bias ] distorted f %4.0f r %2.0f px tilt %2.0f deg: bias %.4f px, error against 3600 rim points "
        "%.2e px\n",
        c.focal, c.radiusPx, c.tiltDeg, cv::norm(expected), error);
    EXPECT_LT(error, 1e-3) << "radius " << c.radiusPx << " tilt " << c.tiltDeg;
    maxError = std::max(maxError, error), maxBias = std::max(maxBias, cv::norm(expected));
  }
  std::printf("[ bias ] distorted: max bias %.3f px, max error %.2e px (limit 1e-3)\n", maxBias, maxError);
}

// A pose from the camera's own solvePnP is object -> camera frame; with extrinsics on the camera
// the correction must still see the circles where that pose puts them.
TEST(EllipseDetectionDistortionCorrection, CameraFramePoseOfACameraWithExtrinsics) {
  const cv::Mat D = (cv::Mat_<double>(5, 1) << -0.12, 0.04, 0.0007, -0.0004, 0.0);
  const cv::Vec3d extrinsicR(0.3, -0.2, 0.1), extrinsicT(120.0, -40.0, 300.0);
  const auto withExtrinsics = pinhole(cameraMatrix(), D, extrinsicR, extrinsicT);
  const auto without = pinhole(cameraMatrix(), D);

  // A tilted board of 5 x 4 circles; the camera observes it from its own position in the world.
  const mirvane_sim::Pose camFromBoard = mirvane_sim::lookAtBoard(800.0, 40.0, 30.0, 10.0);
  std::vector<cv::Point3d> board;
  std::vector<Circle> circles;
  for (int i = 0; i < 5; ++i)
    for (int j = 0; j < 4; ++j) {
      board.emplace_back(60.0 * i - 120.0, 60.0 * j - 90.0, 0.0);
      circles.push_back({board.back(), {0, 0, 1}, 12.0f});
    }
  std::vector<cv::Point3d> world;
  for (const auto& m : board) world.push_back(withExtrinsics->from(camFromBoard.apply(m)));
  std::vector<cv::Point2d> image;
  withExtrinsics->projectPoints(world, image, true, false);
  cv::Mat rvec, tvec;
  ASSERT_TRUE(withExtrinsics->solvePnP(board, image, rvec, tvec, false, cv::SOLVEPNP_ITERATIVE));
  EXPECT_LT(cv::norm(tvec, cv::Mat(camFromBoard.translation)), 1e-6);

  // Reference: OpenCV's projection of the camera-frame circles.
  std::vector<cv::Point2d> expectedCentres;
  cv::projectPoints(board, rvec, tvec, cameraMatrix(), D, expectedCentres);
  const auto reference = EllipseDetectionDistortionCorrection(rvec, tvec, without).getCorrections(circles);

  std::vector<cv::Vec2d> centres;
  const auto corrections = EllipseDetectionDistortionCorrection::forCameraFramePose(rvec, tvec, withExtrinsics)
                               .getCorrections(circles, &centres);
  ASSERT_EQ(corrections.size(), circles.size());
  double maxCentre = 0.0, maxCorrection = 0.0, maxBias = 0.0;
  for (size_t i = 0; i < circles.size(); ++i) {
    maxCentre = std::max(maxCentre, cv::norm(cv::Point2d(centres[i][0], centres[i][1]) - expectedCentres[i]));
    maxCorrection = std::max(maxCorrection, cv::norm(corrections[i] - reference[i]));
    maxBias = std::max(maxBias, cv::norm(reference[i]));
  }
  std::printf("[ bias ] extrinsics: centre error %.2e px, correction error %.2e px (bias up to %.3f px)\n", maxCentre,
              maxCorrection, maxBias);
  EXPECT_LT(maxCentre, 1e-6);
  EXPECT_LT(maxCorrection, 1e-4);
  EXPECT_GT(maxBias, 0.02);
}

TEST(EllipseDetectionDistortionCorrection, CircleNormalsTurnTheRimIntoTheirPlane) {
  // Seen from the front, circles at various normals (each of which keeps the circle in view).
  const mirvane_sim::Pose pose = mirvane_sim::lookAtBoard(1000.0, 0.0);
  const cv::Matx33d K = cameraMatrix();
  const EllipseDetectionDistortionCorrection correction(rotationVector(pose), cv::Mat(pose.translation), pinhole(K));
  const cv::Vec3d normals[] = {{0, 0, 1},        {0, 0, -1},     {0, 0, 3},        {1e-7, 0, -1},
                               {0.3, -0.2, 0.9}, {0, 0.5, -0.8}, {-0.6, 0.1, 0.7}, {0.2, 0.7, -0.6}};
  const cv::Vec3d centre(180.0, -120.0, 0.0);
  const double radius = 30.0;
  std::vector<Circle> all;
  std::vector<cv::Point2d> allExpected;
  for (const cv::Vec3d& normal : normals) {
    const cv::Vec3d n = cv::normalize(normal);
    // Any orthonormal basis of the circle's plane: the conic does not depend on it.
    const cv::Vec3d u = cv::normalize(n.cross(std::abs(n[0]) < 0.9 ? cv::Vec3d(1, 0, 0) : cv::Vec3d(0, 1, 0)));
    const cv::Vec3d v = n.cross(u);
    const cv::Point2d expected =
        pinholePixel(K, pose, cv::Point3d(centre)) - conicCentre(K, pose, centre, u, v, radius);
    const auto corrections = correction.getCorrections({{cv::Point3d(centre), normal, static_cast<float>(radius)}});
    EXPECT_LT(cv::norm(cv::Point2d(corrections[0][0], corrections[0][1]) - expected), 5e-4)
        << "normal " << normal << " bias " << cv::norm(expected);
    all.push_back({cv::Point3d(centre), normal, static_cast<float>(radius)});
    allExpected.push_back(expected);
  }
  // All circles in one call: one correction, centre and ellipse each, in order.
  std::vector<cv::Vec2d> centres;
  std::vector<cv::RotatedRect> ellipses;
  const auto corrections = correction.getCorrections(all, &centres, &ellipses);
  ASSERT_EQ(corrections.size(), all.size());
  ASSERT_EQ(centres.size(), all.size());
  ASSERT_EQ(ellipses.size(), all.size());
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_LT(cv::norm(cv::Point2d(corrections[i][0], corrections[i][1]) - allExpected[i]), 5e-4) << i;
    EXPECT_EQ(centres[i] - corrections[i], cv::Vec2d(ellipses[i].center.x, ellipses[i].center.y)) << i;
  }
  // Head-on on the optical axis: no bias.
  const auto headOn = correction.getCorrections({{{0, 0, 0}, {0, 0, 1}, 25.0f}});
  EXPECT_LT(cv::norm(headOn[0]), 1e-4);
}

TEST(EllipseDetectionDistortionCorrection, RefusesWhatItCannotUse) {
  EXPECT_THROW(
      EllipseDetectionDistortionCorrection(cv::Mat::zeros(3, 1, CV_64F), cv::Mat::zeros(3, 1, CV_64F), CameraPtr()),
      Orvo::InternalErrorException);
  EXPECT_THROW(EllipseDetectionDistortionCorrection::forCameraFramePose(cv::Mat::zeros(3, 1, CV_64F),
                                                                        cv::Mat::zeros(3, 1, CV_64F), CameraPtr()),
               Orvo::InternalErrorException);
  const cv::Mat t = (cv::Mat_<double>(3, 1) << 0, 0, 1000);
  const EllipseDetectionDistortionCorrection correction(cv::Mat::zeros(3, 1, CV_64F), t, pinhole(cameraMatrix()));
  EXPECT_TRUE(correction.getCorrections({}).empty());
  for (const cv::Vec3d& normal : {cv::Vec3d(0, 0, 0), cv::Vec3d(NAN, 0, 1), cv::Vec3d(0, INFINITY, 1)})
    EXPECT_THROW(correction.getCorrections({{{0, 0, 0}, {0, 0, 1}, 5.0f}, {{0, 0, 0}, normal, 5.0f}}),
                 Orvo::InternalErrorException)
        << normal;
  // A pose of the wrong shape is the pose helper's error.
  const EllipseDetectionDistortionCorrection badPose(cv::Mat::zeros(2, 2, CV_64F), t, pinhole(cameraMatrix()));
  EXPECT_THROW(badPose.getCorrections({{{0, 0, 0}, {0, 0, 1}, 5.0f}}), cv::Exception);
}

TEST(EllipseDetectionDistortionCorrection, NormedDiametersMeasureTheMajorAxis) {
  const cv::Mat t = (cv::Mat_<double>(3, 1) << 0, 0, 0);
  EllipseDetectionDistortionCorrection correction(cv::Mat::zeros(3, 1, CV_64F), t, pinhole(cameraMatrix()));
  // Diameter 2 head-on at depth 100 on the axis: a 20 px circle at the principal point.
  const cv::Point2f pp(499.3f, 501.7f);
  const auto values = correction.getNormedRealWorldDiameters(
      {cv::RotatedRect(pp, cv::Size2f(20, 20), 0), cv::RotatedRect(pp, cv::Size2f(20, 8), 30),
       cv::RotatedRect(pp, cv::Size2f(8, 20), 120), cv::RotatedRect(pp, cv::Size2f(0, 0), 0)});
  ASSERT_EQ(values.size(), 4u);
  EXPECT_NEAR(values[0], 0.02, 1e-5);
  // Height above width: the major axis lies at angle + 90 degrees, so these two are one ellipse.
  EXPECT_NEAR(values[1], values[2], 1e-12);
  EXPECT_NEAR(values[1], values[0], 1e-5);  // the minor axis does not enter
  EXPECT_EQ(values[3], 0.0);

  // Through distortion, off-axis: the value times the depth gives the diameter again, about.
  const cv::Mat D = (cv::Mat_<double>(5, 1) << -0.28, 0.11, 0.0, 0.0, 0.0);
  EllipseDetectionDistortionCorrection distorted(cv::Mat::zeros(3, 1, CV_64F), t, pinhole(cameraMatrix(), D));
  const cv::Point3d centre(300.0, -200.0, 1000.0);
  const cv::Vec3d ray = cv::normalize(cv::Vec3d(centre.x, centre.y, centre.z));
  const cv::Vec3d u = cv::normalize(ray.cross(cv::Vec3d(1, 0, 0))), v = ray.cross(u);
  std::vector<cv::Point3d> rim;
  for (int k = 0; k < 720; ++k) {
    const double a = 2.0 * std::numbers::pi * k / 720.0;
    const cv::Vec3d p = cv::Vec3d(centre.x, centre.y, centre.z) + 10.0 * (std::cos(a) * u + std::sin(a) * v);
    rim.emplace_back(p[0], p[1], p[2]);
  }
  std::vector<cv::Point2d> rimPx;
  cv::projectPoints(rim, cv::Vec3d(), cv::Vec3d(), cameraMatrix(), D, rimPx);
  const std::vector<cv::Point2f> rimF(rimPx.begin(), rimPx.end());
  const double value = distorted.getNormedRealWorldDiameters({cv::fitEllipse(rimF)})[0];
  std::printf("[ bias ] normed diameter through distortion: %.5f x depth %.0f = %.3f (diameter 20)\n", value, centre.z,
              value * centre.z);
  EXPECT_NEAR(value * centre.z, 20.0, 0.5);
}

}  // namespace
