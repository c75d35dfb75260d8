// The projector quasi-camera: parameter layout, the bent projection against an independent
// algebraic form of it, copies, and the operations it refuses.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <opencv2/calib3d.hpp>

#include "OrvoLib/Exceptions.h"
#include "TeskMirvane/camera/ProjectorQuasiCamera.h"

namespace {

using Orvo::ProjectorQuasiCamera;
using Tesk_1_1::SmartPtr;

// sin(theta') = sin(theta) / s with tan(theta) = r gives tan(theta') / r = 1 / sqrt(s^2 (1 + r^2) - r^2)
// for s > 0: no trigonometry, NaN where the bent angle does not exist.
cv::Point2d expectedImage(const cv::Point3d& cam, double f, cv::Point2d pp, double s) {
  // The angle is measured from the line through the principal point, so r is the distance of (u,
  // v) from pp / f. The factor k then scales u and v themselves, about the origin, and pp is not
  // added to the result.
  const double u = cam.x / cam.z, v = cam.y / cam.z;
  const double r2 = (u - pp.x / f) * (u - pp.x / f) + (v - pp.y / f) * (v - pp.y / f);
  // For s = 1 the radicand is 1 and k = 1, a plain pinhole. For s = 0.8 it falls to 0.64 * (1 +
  // 16/9) - 16/9 = 0 at r = 4/3, where sin(theta) = 0.8; from there on the result is NaN.
  const double radicand = s * s * (1 + r2) - r2;
  const double k = radicand > 0 ? 1 / std::sqrt(radicand) : std::nan("");
  return {f * k * u, f * k * v};
}

cv::Point3d camFromWorld(const cv::Vec3d& rvec, const cv::Vec3d& tvec, const cv::Point3d& p) {
  cv::Matx33d R;
  cv::Rodrigues(rvec, R);
  const cv::Vec3d q = R * cv::Vec3d(p.x, p.y, p.z) + tvec;
  return {q[0], q[1], q[2]};
}

std::vector<cv::Point3d> worldPoints() {
  cv::RNG rng(77);
  std::vector<cv::Point3d> pts;
  for (int i = 0; i < 40; ++i) pts.emplace_back(rng.uniform(-0.6, 0.6), rng.uniform(-0.5, 0.5), rng.uniform(0.5, 3.0));
  return pts;
}

// Runs f and returns the message of the InternalErrorException it throws, storing the name of the
// throwing function if asked. Other exception types pass through to the test framework and fail
// the test.
std::string messageOf(const std::function<void()>& f, std::string* function = nullptr) {
  try {
    f();
  } catch (const Orvo::InternalErrorException& e) {
    if (function) *function = e.function();
    return e.getMessage().stringAnsi();
  }
  // Returned when f does not throw; it equals none of the expected messages, so a missing error
  // shows up as a failed comparison.
  return "<no InternalErrorException>";
}

TEST(ProjectorQuasiCamera, ParameterVectorIsPoseThenScalesInAscendingFrameId) {
  // The frames are given as 3, 1 but are kept by ascending id, so frame 1's scale 1.05 takes index
  // 6 and frame 3's 1.1 index 7.
  ProjectorQuasiCamera projector({{3, 1.1}, {1, 1.05}}, {400, 300}, 1500);
  const cv::Vec3d rvec(0.1, -0.2, 0.3), tvec(0.5, -0.25, 2);
  projector.setExtrinsicParameters(cv::Mat(rvec), cv::Mat(tvec));

  std::vector<int> indexMap;
  const std::vector<double> params = projector.getParamsVector(indexMap);
  ASSERT_EQ(params.size(), 8u);
  // The rotation is compared with a small tolerance, the translation exactly: only the latter has
  // to come back bit for bit.
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(params[i], rvec[i], 1e-15);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(params[3 + i], tvec[i]);
  EXPECT_EQ(params[6], 1.05);
  EXPECT_EQ(params[7], 1.1);
  EXPECT_EQ(indexMap, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));

  // Eight values: the seventh is frame 1's scale, the eighth frame 3's; the pose follows.
  projector.initFromParamsVector({-0.3, 0.2, 0.1, 1, 2, 3, 0.97, 1.2});
  EXPECT_EQ(projector.getWavelengthScales(), (std::map<int, double>{{1, 0.97}, {3, 1.2}}));
  std::vector<int> ignored;
  const std::vector<double> back = projector.getParamsVector(ignored);
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(back[i], (std::vector<double>{-0.3, 0.2, 0.1, 1, 2, 3})[i], 1e-15);
  // Focal length and principal point are not part of the vector, so loading one leaves them as
  // constructed.
  EXPECT_EQ(projector.getFocalLength(), 1500);
  EXPECT_EQ(projector.getPrincipalPoint(), cv::Point2d(400, 300));

  // A fixed pose marks its six entries with -1, while the scales keep their own positions 6 and 7
  // and are not renumbered.
  projector.fixExtrinsicParameters(true);
  projector.getParamsVector(indexMap);
  EXPECT_EQ(indexMap, (std::vector<int>{-1, -1, -1, -1, -1, -1, 6, 7}));
  // The pose is released first so that the map can show the effect of the other switches alone:
  // they change nothing, and the scales stay free.
  projector.fixExtrinsicParameters(false);
  projector.fixDistortion(true);
  projector.fixFocalLength(true);
  projector.fixSameFocalLength(true);
  projector.getParamsVector(indexMap);
  EXPECT_EQ(indexMap, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST(ProjectorQuasiCamera, ProjectionMatchesTheClosedForm) {
  struct Case {
    const char* name;
    double scale;
    cv::Point2d principalPoint;
    cv::Vec3d rvec, tvec;
  };
  const Case cases[] = {
      {"scale 1, centred: plain pinhole", 1.0, {0, 0}, {0.05, -0.1, 0.2}, {0.1, 0.05, 0.4}},
      {"scale above 1", 1.07, {0, 0}, {0, 0, 0}, {0, 0, 0}},
      {"scale below 1, off-centre principal point", 0.93, {-120, 85}, {0.2, 0.1, -0.3}, {-0.2, 0.1, 0.6}},
      {"strong scale, general pose", 1.6, {300, -200}, {-0.4, 0.3, 0.9}, {0.3, -0.4, 1.5}},
  };
  const double f = 1400;
  const std::vector<cv::Point3d> world = worldPoints();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Frame 9 with scale 2.0 is not projected here; a projection that took the wrong frame's scale
    // would miss the expected values.
    ProjectorQuasiCamera projector({{4, c.scale}, {9, 2.0}}, c.principalPoint, f);
    projector.setExtrinsicParameters(cv::Mat(c.rvec), cv::Mat(c.tvec));
    std::vector<cv::Point2d> image;
    projector.projectPoints(world, image, true, false, 4);
    ASSERT_EQ(image.size(), world.size());
    double worst = 0;
    for (size_t i = 0; i < world.size(); ++i) {
      const cv::Point2d expected = expectedImage(camFromWorld(c.rvec, c.tvec, world[i]), f, c.principalPoint, c.scale);
      // The check is needed because std::max(worst, NaN) returns worst, so a NaN expectation would
      // otherwise pass unnoticed.
      ASSERT_TRUE(std::isfinite(expected.x)) << i;
      worst = std::max(worst, cv::norm(image[i] - expected) / (1 + cv::norm(expected)));
    }
    EXPECT_LT(worst, 1e-13);
    std::printf("projector closed form, %s: largest relative difference %.2e\n", c.name, worst);
  }

  // Scale 1 with the principal point at the origin is cv::projectPoints' pinhole.
  ProjectorQuasiCamera plain({{0, 1.0}}, {0, 0}, f);
  const cv::Vec3d rvec(0.3, -0.2, 0.1), tvec(0.1, 0.2, 0.5);
  plain.setExtrinsicParameters(cv::Mat(rvec), cv::Mat(tvec));
  std::vector<cv::Point2d> ours, pinhole;
  plain.projectPoints(world, ours, true, false, 0);
  const cv::Matx33d K(f, 0, 0, 0, f, 0, 0, 0, 1);
  cv::projectPoints(world, rvec, tvec, K, cv::noArray(), pinhole);
  for (size_t i = 0; i < world.size(); ++i) EXPECT_LT(cv::norm(ours[i] - pinhole[i]), 1e-9) << i;
}

TEST(ProjectorQuasiCamera, BentRadiusAndTheTwoSingularCases) {
  const double f = 1000;
  struct Case {
    double scale;
    double theta;  // angle of the point off the axis, radians
  };
  // In each case sin(theta) / scale stays below 1, so the bent angle exists; the closest is
  // sin(1.2) / 1.1, about 0.85.
  const Case cases[] = {{1.1, 0.3}, {1.1, 1.2}, {0.9, 0.5}, {1.5, 0.05}};
  for (const Case& c : cases) {
    ProjectorQuasiCamera projector({{2, c.scale}}, {0, 0}, f);
    const double r = std::tan(c.theta);
    // At z = 1 the distance from the axis is tan(theta), and 0.7 is the direction around it, which
    // bending must not change.
    const cv::Point3d p(r * std::cos(0.7), r * std::sin(0.7), 1.0);
    std::vector<cv::Point2d> image;
    projector.projectPoints(std::vector<cv::Point3d>{p}, image, false, false, 2);
    // Written with the angles themselves, unlike expectedImage. For scale 0.9 and theta 0.5 the
    // sine is 0.479, divided by the scale 0.533, and the radius about 629, where a plain pinhole
    // gives 546.
    const double expectedRadius = f * std::tan(std::asin(std::sin(c.theta) / c.scale));
    EXPECT_NEAR(cv::norm(image[0]), expectedRadius, 1e-9 * expectedRadius) << c.scale << " " << c.theta;
    EXPECT_NEAR(std::atan2(image[0].y, image[0].x), 0.7, 1e-12);
  }

  // A point on the line through the principal point (r = 0) takes the limit factor 1 / s;
  // one next to it agrees. Past sin(theta) / s > 1 the point has no image.
  const cv::Point2d pp(200, -100);
  ProjectorQuasiCamera projector({{1, 1.25}, {2, 0.8}}, pp, f);
  // The first point has u = 0.4 / 2 = 0.2 = pp.x / f, so r = 0 and tan(theta') / r would be 0 / 0.
  // Its image is 200 / 1.25 = 160 and -100 / 1.25 = -80. The second is 1e-9 away after division by
  // z, so the two images lie 8e-7 apart.
  const std::vector<cv::Point3d> onAxis{{pp.x / f * 2, pp.y / f * 2, 2}, {pp.x / f * 2 + 2e-9, pp.y / f * 2, 2}};
  std::vector<cv::Point2d> image;
  projector.projectPoints(onAxis, image, true, false, 1);
  EXPECT_NEAR(image[0].x, pp.x / 1.25, 1e-12);
  EXPECT_NEAR(image[0].y, pp.y / 1.25, 1e-12);
  EXPECT_NEAR(cv::norm(image[1] - image[0]), 1e-9 * f / 1.25, 1e-9);

  const double limit = std::asin(0.8);  // the widest angle that scale 0.8 can bend
  // Adding tan(angle) to pp.x / f sets the angle from the line through the principal point. The
  // two points lie 0.01 rad either side of the limit of about 0.927 rad.
  const cv::Point3d inside(pp.x / f + std::tan(limit - 0.01), pp.y / f, 1),
      outside(pp.x / f + std::tan(limit + 0.01), pp.y / f, 1);
  projector.projectPoints(std::vector<cv::Point3d>{inside, outside}, image, true, false, 2);
  // A point without an image gets NaN in its own entry and does not spoil its neighbour or raise
  // an error.
  EXPECT_TRUE(std::isfinite(image[0].x) && std::isfinite(image[0].y));
  EXPECT_TRUE(std::isnan(image[1].x) && std::isnan(image[1].y));
}

TEST(ProjectorQuasiCamera, ExtrinsicsPrecisionAndEmptyInput) {
  ProjectorQuasiCamera projector({{5, 1.08}}, {50, 40}, 1200);
  const cv::Vec3d rvec(-0.2, 0.4, 0.1), tvec(0.3, 0.1, 0.8);
  projector.setExtrinsicParameters(cv::Mat(rvec), cv::Mat(tvec));
  const std::vector<cv::Point3d> world = worldPoints();
  std::vector<cv::Point3d> inProjector;
  for (const auto& p : world) inProjector.push_back(camFromWorld(rvec, tvec, p));

  // Without extrinsics the points are taken in the projector's frame.
  std::vector<cv::Point2d> withPose, withoutPose;
  projector.projectPoints(world, withPose, true, false, 5);
  projector.projectPoints(inProjector, withoutPose, false, false, 5);
  for (size_t i = 0; i < world.size(); ++i) EXPECT_LT(cv::norm(withPose[i] - withoutPose[i]), 1e-9) << i;

  // Single-precision points answer in single precision; a fixed double output gets doubles.
  std::vector<cv::Point3f> worldF(world.begin(), world.end());
  std::vector<cv::Point2f> imageF;
  projector.projectPoints(worldF, imageF, true, false, 5);
  std::vector<cv::Point2d> fromFloat;
  projector.projectPoints(worldF, fromFloat, true, false, 5);
  ASSERT_EQ(imageF.size(), world.size());
  for (size_t i = 0; i < world.size(); ++i) {
    // The float points are already rounded, so a double output is no closer: both are held to
    // 1e-3.
    EXPECT_LT(cv::norm(cv::Point2d(imageF[i]) - withPose[i]), 1e-3) << i;
    EXPECT_LT(cv::norm(fromFloat[i] - withPose[i]), 1e-3) << i;
  }
  cv::Mat untyped;
  projector.projectPoints(worldF, untyped, true, false, 5);
  EXPECT_EQ(untyped.type(), CV_32FC2);
  EXPECT_EQ(untyped.rows, static_cast<int>(world.size()));

  // No points: the output is cleared and the frame id is not looked up.
  std::vector<cv::Point2d> cleared{{1, 2}};
  // Frame 99 has no scale and would raise the frame id error if it were looked up.
  projector.projectPoints(std::vector<cv::Point3d>{}, cleared, true, false, 99);
  EXPECT_TRUE(cleared.empty());
}

TEST(ProjectorQuasiCamera, DuplicateIsAnIndependentEqualProjector) {
  ProjectorQuasiCamera projector({{2, 1.02}, {7, 0.99}}, {320, 240}, 900);
  // Scales and pose now differ from what the constructor set, so the copy has to take the current
  // state.
  projector.initFromParamsVector({0.2, 0.1, -0.3, 0.4, 0.5, 0.6, 1.03, 0.98});
  projector.setChannelID(12);
  projector.fixExtrinsicParameters(true);
  projector.setFixedParameter(7);

  const SmartPtr<Orvo::CameraSensor> copy = projector.duplicate();
  ASSERT_TRUE(copy->getClassType()->isDerivedFrom(ProjectorQuasiCamera::Class()));
  const auto& dup = static_cast<const ProjectorQuasiCamera&>(*copy);
  std::vector<int> mapA, mapB;
  const std::vector<double> a = projector.getParamsVector(mapA);
  const std::vector<double> b = dup.getParamsVector(mapB);
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], b[i], 1e-15) << i;
  EXPECT_EQ(mapA, mapB);
  EXPECT_EQ(dup.getChannelID(), 12);
  EXPECT_EQ(dup.getWavelengthScales(), projector.getWavelengthScales());
  EXPECT_EQ(dup.getPrincipalPoint(), projector.getPrincipalPoint());
  EXPECT_EQ(dup.getFocalLength(), projector.getFocalLength());

  // Changing the copy must not reach the original, which is compared bit for bit with its earlier
  // vector.
  copy->initFromParamsVector({0, 0, 0, 0, 0, 1, 1, 1});
  EXPECT_EQ(projector.getParamsVector(mapA), a);
}

// Bad input: each case changes one argument of a good call and expects one clear error, with
// the projector unchanged.
TEST(ProjectorQuasiCamera, RefusedOperationsAndBadInput) {
  ProjectorQuasiCamera projector({{1, 1.05}, {3, 1.1}}, {10, 20}, 1000);
  const std::vector<cv::Point3d> world{{0.1, 0.2, 1}, {0.3, -0.1, 2}, {-0.2, 0.1, 1.5}, {0, 0.3, 2.5}};
  std::vector<cv::Point2d> image{{7, 7}};
  cv::Mat rvec, tvec, K;
  std::vector<double> distortion;
  Tesk_1_1::Mat4d<double> M;

  struct Case {
    const char* name;
    std::function<void()> call;
    const char* message;
    const char* function;
  };
  // The last column tells where the error arises. The pose case names undistortPoints, because
  // solvePnP undistorts the image points first and has no refusal of its own.
  const Case cases[] = {
      {"projection without frame", [&] { projector.projectPoints(world, image, true, false); },
       "ProjectPoints not implemented for quasi projector.", "Orvo::ProjectorQuasiCamera::projectPoints"},
      {"undistortion", [&] { projector.undistortPoints(image, image, cv::noArray()); },
       "Undistort points not implemented for quasi projector.", "Orvo::ProjectorQuasiCamera::undistortPoints"},
      {"pose through undistortion",
       [&] { projector.solvePnP(world, std::vector<cv::Point2d>(4), rvec, tvec, false, 0); },
       "Undistort points not implemented for quasi projector.", "Orvo::ProjectorQuasiCamera::undistortPoints"},
      {"container", [&] { projector.getContainer(); }, "getContainer not implemented for quasi projector.",
       "Orvo::ProjectorQuasiCamera::getContainer"},
      {"SFM parameters", [&] { projector.getSFMCameraParams(M, distortion); },
       "SFMCameraParams not implemented for quasi projector.", "Orvo::ProjectorQuasiCamera::getSFMCameraParams"},
      {"frame without scale", [&] { projector.projectPoints(world, image, true, false, 2); },
       "Cannot find frame id for projector wavelength scale.", "Orvo::ProjectorQuasiCamera::projectPointsInternal"},
      {"seven values for two frames",
       [&] {
         // Two frames need 6 + 2 = 8 values; seven are one too few and the nine below one too
         // many.
         projector.initFromParamsVector({1, 1, 1, 1, 1, 1, 2});
       },
       "ProjectorQuasiCamera: Invalid size for params vector.", "Orvo::ProjectorQuasiCamera::initFromParamsVector"},
      {"nine values for two frames",
       [&] {
         projector.initFromParamsVector({1, 1, 1, 1, 1, 1, 2, 2, 2});
       },
       "ProjectorQuasiCamera: Invalid size for params vector.", "Orvo::ProjectorQuasiCamera::initFromParamsVector"},
  };
  std::vector<int> indexMap;
  const std::vector<double> before = projector.getParamsVector(indexMap);
  for (const Case& c : cases) {
    // A fresh string for each case, so a name from the previous case cannot stand in for a missing
    // one.
    std::string function;
    EXPECT_EQ(messageOf(c.call, &function), c.message) << c.name;
    EXPECT_EQ(function, c.function) << c.name;
  }
  EXPECT_EQ(projector.getParamsVector(indexMap), before);
  // The old entry (7, 7) must still be there: a refused call may not clear or resize the output
  // before it fails.
  EXPECT_EQ(image, (std::vector<cv::Point2d>{{7, 7}}));

  // Point lists of the wrong shape or type raise OpenCV's assertion, output untouched.
  const std::function<void()> badShapes[] = {
      [&] {
        // Two-channel points come first, then three-channel integer points, then good points with
        // an output whose element type is fixed to integers.
        projector.projectPoints(std::vector<cv::Point2d>{{1, 2}}, image, true, false, 1);
      },
      [&] {
        projector.projectPoints(std::vector<cv::Point3i>{{1, 2, 3}}, image, true, false, 1);
      },
      [&] {
        std::vector<cv::Point2i> out;
        projector.projectPoints(world, out, true, false, 1);
      },
  };
  for (const auto& call : badShapes) {
    try {
      call();
      ADD_FAILURE() << "no error";
    } catch (const cv::Exception& e) {
      EXPECT_EQ(e.code, cv::Error::StsAssert);
      EXPECT_EQ(e.func, "Orvo::ProjectorQuasiCamera::projectPointsInternal");
    }
  }
  EXPECT_EQ(image, (std::vector<cv::Point2d>{{7, 7}}));

  // What does not apply answers false or nothing.
  std::vector<char> binary;
  projector.toBinary(binary);
  EXPECT_TRUE(binary.empty());
  EXPECT_FALSE(projector.handlesDepthValues());
  EXPECT_FALSE(projector.getBestFitCVModel(K, rvec));
}

}  // namespace
