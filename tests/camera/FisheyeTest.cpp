// The fisheye camera against OpenCV's fisheye module and the closed-form equidistant mapping,
// its constructors, fixing and stored form.
#include <gtest/gtest.h>

#include <cmath>
#include <opencv2/calib3d.hpp>

#include "CameraModelInvariants.h"
#include "CameraTestSupport.h"
#include "OrvoLib/Exceptions.h"
#include "TeskMirvane/camera/CameraSensorFisheyeCV.h"
#include "TeskMirvane/persistence/CameraSensorFisheyeCont.h"

namespace {

using namespace camera_test;
using Orvo::CameraSensorFisheyeCV;
using Tesk_1_1::SmartPtr;

// A parameter set the tests can edit. K() and camera() read the fields at the time of the call, so
// a changed field takes effect in the next camera built, while cameras built earlier keep their
// values.
struct Fisheye {
  double fx = 610.5, fy = 604.25, cx = 641.3, cy = 509.8;
  cv::Vec4d k{-0.013, 0.004, -0.0012, 0.0002};
  cv::Vec3d r{0.05, -0.12, 0.2}, t{0.12, -0.05, 0.3};
  cv::Mat K() const { return (cv::Mat_<double>(3, 3) << fx, 0, cx, 0, fy, cy, 0, 0, 1); }
  SmartPtr<CameraSensorFisheyeCV> camera() const {
    return SmartPtr<CameraSensorFisheyeCV>(new CameraSensorFisheyeCV(K(), cv::Mat(k), cv::Mat(r), cv::Mat(t)));
  }
};

// One distortion coefficient and no pose, so world and camera frame coincide and the mapping
// reduces to theta_d = theta (1 + k1 theta^2).
Fisheye withK1(double k1) {
  Fisheye f;
  f.k = cv::Vec4d(k1, 0, 0, 0);
  f.r = f.t = cv::Vec3d(0, 0, 0);
  return f;
}

// Camera-frame points at angles up to maxDegrees off the axis, all around it.
std::vector<cv::Point3d> raysUpTo(double maxDegrees, int rings = 30, int spokes = 24) {
  // Rings start at i = 1, leaving out the axis, and the last lies at maxDegrees itself. Here z is
  // the distance from the camera, not the depth: with 24 spokes it runs from 0.5 to 2.8, so a
  // projection that wrongly depended on distance would show. Keep maxDegrees below 90, where the
  // depth cos(theta) * z reaches 0 and callers can no longer divide by it.
  std::vector<cv::Point3d> pts;
  for (int i = 1; i <= rings; ++i) {
    const double theta = maxDegrees * CV_PI / 180.0 * i / rings;
    for (int s = 0; s < spokes; ++s) {
      const double phi = 2 * CV_PI * s / spokes;
      const double z = 0.5 + 0.1 * s;
      pts.emplace_back(std::sin(theta) * std::cos(phi) * z, std::sin(theta) * std::sin(phi) * z, std::cos(theta) * z);
    }
  }
  return pts;
}

TEST(CameraSensorFisheyeCV, ProjectionEqualsOpenCVsFisheyeTo89Degrees) {
  const Fisheye f;
  const auto cam = f.camera();
  // World points whose camera-frame directions reach 89 degrees.
  std::vector<cv::Point3d> world;
  // from() takes the camera-frame rays into the world, so the projection with pose has to bring
  // them back to the same directions.
  for (const auto& p : raysUpTo(89.0)) world.push_back(cam->from(p));
  std::vector<cv::Point2d> ours, expected;
  cam->projectPoints(world, ours, true, false);
  cv::fisheye::projectPoints(world, expected, f.r, f.t, f.K(), f.k);
  const double withPose = maxDistance(ours, expected);
  std::vector<cv::Point2d> local, localExpected;
  // The same rays without the pose: if the first comparison alone fails, the pose handling is at
  // fault rather than the lens mapping.
  cam->projectPoints(raysUpTo(89.0), local, false, false);
  cv::fisheye::projectPoints(raysUpTo(89.0), localExpected, cv::Vec3d(0, 0, 0), cv::Vec3d(0, 0, 0), f.K(), f.k);
  const double withoutPose = maxDistance(local, localExpected);
  std::printf("fisheye projection vs cv::fisheye::projectPoints to 89 deg: %.3g px (pose), %.3g px\n", withPose,
              withoutPose);
  EXPECT_LT(withPose, 1e-9);
  EXPECT_LT(withoutPose, 1e-9);
}

// OpenCV 4.6 inverts theta_d by Newton steps (at most 10, stopping at 1e-8) and clips it to pi/2;
// the model takes ten fixed-point steps, each shrinking the error by about 2 |k1| theta^2. For
// |k1| <= 0.05 both agree to 1e-9 px up to 50 degrees; at 70 degrees the ten steps leave up to
// 5e-6 px.
TEST(CameraSensorFisheyeCV, UndistortionEqualsOpenCVsFisheyeForMildTables) {
  struct Case {
    Fisheye f;
    double degrees, limitPx;
  };
  std::vector<Case> cases;
  for (double k1 : {-0.05, -0.02, 0.0, 0.02, 0.05}) {
    cases.push_back({withK1(k1), 50, 1e-9});
    cases.push_back({withK1(k1), 70, 1e-5});
  }
  // Fisheye() has k1 = -0.013, for which 2 |k1| theta^2 at 70 degrees (theta = 1.222) is about
  // 0.04, against 0.15 for k1 = 0.05. Ten steps therefore suffice for the tight limit even at this
  // angle.
  cases.push_back({Fisheye(), 70, 1e-9});
  for (const Case& c : cases) {
    const auto cam = c.f.camera();
    const std::vector<cv::Point3d> rays = raysUpTo(c.degrees);
    std::vector<cv::Point2d> px, ours, expected;
    // Both inversions get the same pixels, so only their difference is measured.
    cam->projectPoints(rays, px, false, false);
    cam->undistortPoints(px, ours, cv::noArray());
    cv::fisheye::undistortPoints(px, expected, c.f.K(), c.f.k);
    // Undistorted points are in normalised coordinates; times fx = 610.5 the distance reads as
    // pixels near the image centre.
    const double pxErr = maxDistance(ours, expected) * c.f.fx;
    std::printf("k = (%+.3f, %+.4f, ...) to %.0f deg: undistortion vs cv::fisheye::undistortPoints %.3g px\n", c.f.k[0],
                c.f.k[1], c.degrees, pxErr);
    EXPECT_LT(pxErr, c.limitPx) << c.f.k[0] << " " << c.degrees;
  }
}

// Stronger tables are limited by the ten fixed-point steps: measured against the true direction,
// with theta_d below pi / 2.
TEST(CameraSensorFisheyeCV, UndistortionOfStrongerTablesAgainstTheTrueDirection) {
  struct Case {
    double k1, degrees, limitPx;
  };
  // With k1 = 0.3 the angle stops at 60 degrees: theta_d is 1.047 * (1 + 0.3 * 1.097) = 1.39
  // there, but about 1.77 at 70 degrees, beyond pi / 2 = 1.57. The error factor at 60 degrees is
  // about 0.66 a step, leaving some 1.5 percent after ten, hence the limit of a whole pixel.
  for (const Case c : {Case{0.1, 70, 2e-3}, Case{0.3, 50, 2e-2}, Case{0.3, 60, 1.0}, Case{-0.1, 70, 3e-2}}) {
    const Fisheye f = withK1(c.k1);
    const auto cam = f.camera();
    const std::vector<cv::Point3d> rays = raysUpTo(c.degrees);
    std::vector<cv::Point2d> px, n;
    cam->projectPoints(rays, px, false, false);
    cam->undistortPoints(px, n, cv::noArray());
    double worst = 0;
    // The true direction is the ray's own x / z, y / z, so no other solver enters the comparison.
    for (size_t i = 0; i < rays.size(); ++i)
      worst = std::max(worst, cv::norm(n[i] - cv::Point2d(rays[i].x / rays[i].z, rays[i].y / rays[i].z)) * f.fx);
    std::printf("k1 = %+.1f to %.0f deg: undistortion off the true direction by %.3g px\n", c.k1, c.degrees, worst);
    EXPECT_LT(worst, c.limitPx) << c.k1 << " " << c.degrees;
  }
}

TEST(CameraSensorFisheyeCV, EquidistantMappingAndTheAxis) {
  const Fisheye f = withK1(0);
  const auto cam = f.camera();
  // Without distortion the distance from the principal point is fx * theta, not fx * tan(theta):
  // theta = 1.4 lands at 641.3 + 854.7 = 1496.
  for (double theta : {0.1, 0.5, 1.0, 1.4}) {
    std::vector<cv::Point2d> px;
    cam->projectPoints(std::vector<cv::Point3d>{{std::sin(theta), 0, std::cos(theta)}}, px, false, false);
    EXPECT_NEAR(px[0].x, f.cx + f.fx * theta, 1e-9) << theta;
    EXPECT_NEAR(px[0].y, f.cy, 1e-12) << theta;
  }
  // On the axis, and within 1e-8 of it, the scale is 1; beyond, theta_d / r.
  std::vector<cv::Point2d> px;
  // The three points probe both sides of the threshold. On the axis itself theta_d / r would be 0
  // / 0, so the scale has to be chosen by a case.
  cam->projectPoints(std::vector<cv::Point3d>{{0, 0, 1}, {1e-9, 0, 1}, {1e-7, 0, 1}}, px, false, false);
  EXPECT_EQ(px[0], cv::Point2d(f.cx, f.cy));
  EXPECT_EQ(px[1].x, f.fx * 1e-9 + f.cx);
  // Compared bit for bit, so the order of the multiplications matters: regrouping them here or in
  // the model can change the last digit.
  EXPECT_EQ(px[2].x, f.fx * (std::atan(1e-7) / 1e-7) * 1e-7 + f.cx);
  std::vector<cv::Point2d> n;
  cam->undistortPoints(std::vector<cv::Point2d>{{f.cx, f.cy}}, n, cv::noArray());
  EXPECT_EQ(n[0], cv::Point2d(0, 0));
}

TEST(CameraSensorFisheyeCV, ConstructorsDefaultsAndFixing) {
  const CameraSensorFisheyeCV blank;
  EXPECT_EQ(parameterVector(blank), std::vector<double>(14, 0.0));
  std::vector<int> coupled(14);
  std::iota(coupled.begin(), coupled.end(), 0);
  // In a default-built camera fy shares index 0 with fx, so the two are one free parameter; the
  // constructor taking a matrix gives fy its own index.
  coupled[1] = 0;
  EXPECT_EQ(indexMapOf(blank), coupled);

  const auto cam = Fisheye().camera();
  std::vector<int> own(14);
  std::iota(own.begin(), own.end(), 0);
  EXPECT_EQ(indexMapOf(*cam), own);
  // There are 14 parameters. A vector of 15 is refused with -1 and leaves the index map as it was.
  EXPECT_EQ(cam->initFromParamsVector(std::vector<double>(15, 1.0)), -1);
  EXPECT_EQ(indexMapOf(*cam), own);

  cam->fixFocalLength(false);
  EXPECT_EQ(indexMapOf(*cam), own) << "releasing the focal lengths changes nothing";
  cam->fixFocalLength(true);
  std::vector<int> fixed = own;
  // An index of -1 marks a parameter as fixed.
  fixed[0] = fixed[1] = -1;
  EXPECT_EQ(indexMapOf(*cam), fixed);

  Tesk_1_1::Mat4d<double> m;
  std::vector<double> d;
  cam->getSFMCameraParams(m, d);
  EXPECT_EQ(d, (std::vector<double>{-0.013, 0.004, -0.0012, 0.0002}));
  // Element 2 is cx, so the matrix is stored row by row.
  EXPECT_EQ(m.m[2], 641.3);
  std::vector<char> bytes{'a'};
  cam->toBinary(bytes);
  // toBinary writes nothing for this model and keeps what the buffer already held, matching
  // kWritesBinary = false below.
  EXPECT_EQ(bytes, std::vector<char>{'a'});
  cv::Mat K, D;
  // No pinhole model is offered for a fisheye lens: the call returns false and leaves both
  // matrices empty.
  EXPECT_FALSE(cam->getBestFitCVModel(K, D));
  EXPECT_TRUE(K.empty() && D.empty());

  // Five distortion coefficients instead of four, then a 4 x 4 camera matrix: both sizes are
  // refused.
  EXPECT_THROW(CameraSensorFisheyeCV(Fisheye().K(), cv::Mat(5, 1, CV_64F, 0.0), cv::noArray(), cv::noArray()),
               cv::Exception);
  EXPECT_THROW(CameraSensorFisheyeCV(cv::Mat::eye(4, 4, CV_64F), cv::noArray(), cv::noArray(), cv::noArray()),
               cv::Exception);
}

TEST(CameraSensorFisheyeCV, OutputPrecisionsAndStridedInput) {
  const auto cam = Fisheye().camera();
  // These coordinates are exact in float, so pd holds the same numbers and differences in the
  // results come from the output precision.
  const std::vector<cv::Point2f> pf{{100.5f, 200.25f}, {900, 700}, {641, 510}};
  const std::vector<cv::Point2d> pd(pf.begin(), pf.end());
  std::vector<cv::Point2f> nf;
  std::vector<cv::Point2d> nd, widened;
  cam->undistortPoints(pf, nf, cv::noArray());
  cam->undistortPoints(pd, nd, cv::noArray());
  cam->undistortPoints(pf, widened, cv::noArray());  // fixed CV_64FC2 output of float input
  std::vector<cv::Point2f> rounded;
  cam->undistortPoints(pd, rounded, cv::noArray());  // fixed CV_32FC2 output of double input
  for (size_t i = 0; i < pf.size(); ++i) {
    // Float input with double output yields the float result widened, not the more precise nd;
    // double input with float output yields nd rounded.
    EXPECT_EQ(widened[i], cv::Point2d(nf[i]));
    EXPECT_EQ(rounded[i], cv::Point2f(nd[i]));
  }
  // A column of a wider matrix is read through its stride.
  cv::Mat wide(3, 2, CV_64FC2);
  // Only column 0 is filled. Its elements are 32 bytes apart, while packed ones would be 16, so
  // code that ignored the stride would read column 1.
  for (int i = 0; i < 3; ++i) wide.at<cv::Vec2d>(i, 0) = cv::Vec2d(pd[i].x, pd[i].y);
  std::vector<cv::Point2d> fromColumn;
  cam->undistortPoints(wide.col(0), fromColumn, cv::noArray());
  EXPECT_EQ(fromColumn, nd);
  // One array as input and output.
  std::vector<cv::Point2d> inPlace = pd;
  // The input must not be lost or overwritten before it is read; pd keeps the original for
  // comparison.
  cam->undistortPoints(inPlace, inPlace, cv::noArray());
  EXPECT_EQ(inPlace, nd);
  // An empty list of points gives an empty list, in the same precision or the other.
  std::vector<cv::Point2d> noneD{{1, 2}};
  std::vector<cv::Point2f> noneF{{1, 2}};
  cam->undistortPoints(std::vector<cv::Point2f>{}, noneF, cv::noArray());
  cam->undistortPoints(std::vector<cv::Point2f>{}, noneD, cv::noArray());
  EXPECT_TRUE(noneF.empty());
  EXPECT_TRUE(noneD.empty());
}

TEST(CameraSensorFisheyeCV, StoredForm) {
  const auto cam = Fisheye().camera();
  const auto stored = cam->getContainer();
  EXPECT_EQ(stored->majorVersion(), 3);
  // calib points into stored, so the container must outlive it and the edit to the distortion
  // below changes what the constructor reads.
  const auto* calib = Orvo::containerCast<Orvo::CameraSensorFisheyeCont>(stored->getField(L"calib_03"));
  ASSERT_NE(calib, nullptr);
  EXPECT_EQ(calib->minorVersion(), 0);
  EXPECT_EQ(calib->sensorResolution(), Tesk_1_1::SVec2d<unsigned int>(0, 0));
  EXPECT_EQ(calib->distortion()->toCVMat().rows, 4);

  // The container constructor called directly: a missing child or an empty distortion is refused.
  calib->distortion()->fromCVMat(cv::Mat(), Tesk_1_1::String::NIL);
  EXPECT_THROW(CameraSensorFisheyeCV{stored}, cv::Exception);
  // The distortion is still empty, yet the exception type changes, so the version mismatch is
  // detected before the distortion is looked at.
  stored->majorVersion(4);
  EXPECT_THROW(CameraSensorFisheyeCV{stored}, Orvo::InternalErrorException);
}

TEST(CameraSensorFisheyeCV, RefusedPoseLeavesTheModelUnchanged) {
  const auto cam = Fisheye().camera();
  const std::vector<double> before = parameterVector(*cam);
  const std::vector<cv::Point3d> world = pointsInFront(*cam, 5);
  std::vector<cv::Point2d> px0, px1;
  cam->projectPoints(world, px0, true, false);
  // The rotation is valid in both calls and only the translation is wrong: first a row instead of
  // a column, then empty. A setter that stored the rotation before checking the translation would
  // leave half a pose behind.
  EXPECT_THROW(cam->setExtrinsicParameters(cv::Mat(cv::Vec3d(0.1, 0, 0)), cv::Mat(1, 3, CV_64F, 2.0)), cv::Exception);
  EXPECT_THROW(cam->setExtrinsicParameters(cv::Mat(cv::Vec3d(0.1, 0, 0)), cv::Mat()), cv::Exception);
  cam->projectPoints(world, px1, true, false);
  // Parameters and projections are both compared, so a change in either the stored values or the
  // pose used for projecting would show.
  EXPECT_EQ(parameterVector(*cam), before);
  EXPECT_EQ(px1, px0);
}

// ---- invariants ----------------------------------------------------------------------------

struct FisheyeConfig {
  static Tesk_1_1::SmartPtr<Orvo::CameraSensor> make(int variant) {
    Fisheye f;
    // Variant 1 differs from variant 0 in all 14 parameters, so one that is not carried over
    // cannot go unnoticed when the two are compared.
    if (variant == 1) {
      f.fx += 20;
      f.fy -= 15;
      f.cx += 3;
      f.cy -= 2;
      f.k = cv::Vec4d(-0.02, 0.006, -0.001, 0.0003);
      f.r += cv::Vec3d(0.01, -0.02, 0.03);
      f.t += cv::Vec3d(0.1, 0.2, -0.1);
    }
    return f.camera();
  }
  static std::vector<cv::Point2d> roundTripPixels() { return imageGrid(1.0); }
  static constexpr double kRoundTripPx = 1e-9;
  static constexpr double kDirectionTolerance = 1e-12;
  static constexpr bool kWritesBinary = false;
  // Must follow the parameter order of the model: 0 to 3 are fx, fy, cx, cy, 4 to 7 the four
  // distortion coefficients and 8 to 13 the pose.
  static std::vector<int> extrinsicIndices() { return {8, 9, 10, 11, 12, 13}; }
  static std::vector<int> distortionIndices() { return {4, 5, 6, 7}; }
  static constexpr int kFx = 0;
  static constexpr int kFy = 1;
};

}  // namespace

INSTANTIATE_TYPED_TEST_SUITE_P(Fisheye, CameraModelInvariants, ::testing::Types<FisheyeConfig>);
