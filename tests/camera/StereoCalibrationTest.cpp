// Stereo calibration, rectification and the half-way pose of two pinhole cameras, against
// OpenCV's own routines on the same lists and against the true rig of a synthetic scene.
#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cstdio>
#include <cstring>
#include <opencv2/calib3d.hpp>

#include "CameraTestSupport.h"
#include "TeskMirvane/camera/SingleCameraCalibration.h"
#include "sim/StereoViews.h"

namespace {

using namespace camera_test;
using Tesk_1_1::SmartPtr;

// Stricter than comparing values: 0.0 and -0.0 count as different, and NaNs with equal bits as the
// same. Both matrices must be continuous, because memcmp reads each as one block without row gaps.
bool bitwiseEqual(const cv::Mat& a, const cv::Mat& b) {
  return a.size == b.size && a.type() == b.type() && a.isContinuous() && b.isContinuous() &&
         std::memcmp(a.data, b.data, a.total() * a.elemSize()) == 0;
}

cv::Mat intrinsics(const Basic& b) { return (cv::Mat_<double>(3, 3) << b.fx, 0, b.cx, 0, b.fy, b.cy, 0, 0, 1); }
cv::Mat distortion(const Basic& b) { return (cv::Mat_<double>(5, 1) << b.k1, b.k2, b.p1, b.p2, b.k3); }

// The angle of A^T B from its trace and antisymmetric part (cv::Rodrigues reads angles below
// 1e-5 rad as 0).
double rotationAngleBetween(const cv::Mat& A, const cv::Mat& B) {
  const cv::Matx33d M(cv::Mat(A.t() * B));
  // The antisymmetric part of a rotation is sin(angle) times its axis, and the trace is 1 + 2
  // cos(angle). A quarter turn about z gives s = 0.5 * 2 = 1 and a cosine of 0.5 * (1 - 1) = 0, so
  // atan2 answers pi / 2. Using both keeps the angle accurate near 0 and near pi, where acos alone
  // loses digits.
  const double s = 0.5 * cv::norm(cv::Vec3d(M(2, 1) - M(1, 2), M(0, 2) - M(2, 0), M(1, 0) - M(0, 1)));
  return std::atan2(s, 0.5 * (M(0, 0) + M(1, 1) + M(2, 2) - 1.0));
}

// A rig of two cameras looking at a board of 11 x 8 points in 12 views; image points
// projected by OpenCV and kept as floats.
struct StereoScene {
  Basic first = mildDistortion();
  Basic second;
  cv::Mat relR, relT;  // first camera's frame to the second's
  std::vector<std::vector<cv::Point3f>> object;
  std::vector<std::vector<cv::Point2f>> image1, image2;

  StereoScene() {
    second = pinholeValues(-0.06, 0.02, -0.0005, 0.0003, -0.002);
    second.fx = 1190.0;
    second.fy = 1188.5;
    second.cx = 630.2;
    second.cy = 520.4;
    cv::Rodrigues(cv::Vec3d(0.01, -0.08, 0.005), relR);
    relT = (cv::Mat_<double>(3, 1) << -0.15, 0.003, 0.01);
    mirvane_sim::StereoViews views = mirvane_sim::stereoBoardViews(
        intrinsics(first), distortion(first), intrinsics(second), distortion(second), relR, relT, 12, 77);
    // A point outside the 1280 x 1024 image could not have been seen by the camera. The check is
    // an EXPECT because GoogleTest's fatal ASSERT macros can't be used in a constructor.
    for (const auto& list : {views.image1, views.image2})
      for (const auto& view : list)
        for (const auto& p : view) EXPECT_TRUE(cv::Rect(0, 0, 1280, 1024).contains(p));
    object = std::move(views.object);
    image1 = std::move(views.image1);
    image2 = std::move(views.image2);
  }
};

// Holds what one calibration answers, whether from ours() or from reference(), so that the two can
// be compared field by field.
struct StereoResult {
  double rms = 0;
  cv::Mat R, T, E, F, K1, D1, K2, D2;
};

void expectBitwiseEqual(const StereoResult& a, const StereoResult& b, const char* what) {
  // The bytes are compared because the RMS must be the very same double; the message prints both
  // values.
  EXPECT_EQ(std::memcmp(&a.rms, &b.rms, sizeof(double)), 0) << what << ": " << a.rms << " vs " << b.rms;
  EXPECT_TRUE(bitwiseEqual(a.R, b.R)) << what;
  EXPECT_TRUE(bitwiseEqual(a.T, b.T)) << what;
  EXPECT_TRUE(bitwiseEqual(a.E, b.E)) << what;
  EXPECT_TRUE(bitwiseEqual(a.F, b.F)) << what;
  EXPECT_TRUE(bitwiseEqual(a.K1, b.K1)) << what;
  EXPECT_TRUE(bitwiseEqual(a.D1, b.D1)) << what;
  EXPECT_TRUE(bitwiseEqual(a.K2, b.K2)) << what;
  EXPECT_TRUE(bitwiseEqual(a.D2, b.D2)) << what;
}

// Both sides must stop by the same rule. A different limit would end the optimisation at another
// step and break the bitwise comparison.
const cv::TermCriteria kCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 100, 1e-12);

StereoResult ours(const StereoScene& s, const Basic& start1, const Basic& start2, int flags) {
  SmartPtr<SingleCameraCalibration> cam1(new SingleCameraCalibration(start1));
  SmartPtr<SingleCameraCalibration> cam2(new SingleCameraCalibration(start2));
  StereoResult r;
  // The intrinsics are optimised inside the two cameras, so they are read back after the call. The
  // criteria come before the flags here, while cv::stereoCalibrate takes them the other way round.
  r.rms = cam1->stereoCalibrate(s.object, s.image1, s.image2, cam2, kImageSize, r.R, r.T, r.E, r.F, kCriteria, flags);
  cam1->getBestFitCVModel(r.K1, r.D1);
  cam2->getBestFitCVModel(r.K2, r.D2);
  return r;
}

StereoResult reference(const StereoScene& s, const Basic& start1, const Basic& start2, int flags) {
  StereoResult r;
  // cv::stereoCalibrate uses K and D as input and output, so they start with the same values the
  // cameras in ours() are built from.
  r.K1 = intrinsics(start1);
  r.D1 = distortion(start1);
  r.K2 = intrinsics(start2);
  r.D2 = distortion(start2);
  r.rms = cv::stereoCalibrate(s.object, s.image1, s.image2, r.K1, r.D1, r.K2, r.D2, kImageSize, r.R, r.T, r.E, r.F,
                              flags, kCriteria);
  return r;
}

// A starting point some pixels away from the truth, with a weakened k1 and without k2 and p1. The
// remaining values, p2 and k3 among them, stay as they were.
Basic perturbed(Basic b) {
  b.fx += 9.0;
  b.fy -= 6.0;
  b.cx += 7.5;
  b.cy -= 5.0;
  b.k1 *= 0.7;
  b.k2 = 0.0;
  b.p1 = 0.0;
  return b;
}

TEST(StereoCalibrate, AnswersWhatOpenCVAnswersOnTheSameLists) {
  const StereoScene s;
  const struct {
    const char* name;
    int flags;
    bool perturb;
  } cases[] = {
      {"fixed intrinsics", cv::CALIB_FIX_INTRINSIC, false},
      {"intrinsic guess", cv::CALIB_USE_INTRINSIC_GUESS, true},
      {"intrinsics from scratch", 0, true},
  };
  for (const auto& c : cases) {
    // With fixed intrinsics an error in the start could never be corrected, so that case begins at
    // the true values. The other two estimate the intrinsics and begin away from them.
    const Basic start1 = c.perturb ? perturbed(s.first) : s.first;
    const Basic start2 = c.perturb ? perturbed(s.second) : s.second;
    expectBitwiseEqual(ours(s, start1, start2, c.flags), reference(s, start1, start2, c.flags), c.name);
  }
}

TEST(StereoCalibrate, FixedIntrinsicsRecoverTheTrueRigAndStayUnchanged) {
  const StereoScene s;
  SmartPtr<SingleCameraCalibration> cam1(new SingleCameraCalibration(s.first));
  SmartPtr<SingleCameraCalibration> cam2(new SingleCameraCalibration(s.second));
  cv::Mat K1, D1, K2, D2;
  cam1->getBestFitCVModel(K1, D1);
  cam2->getBestFitCVModel(K2, D2);
  cv::Mat r1, t1;
  // Intrinsics and pose are recorded before the call, to show afterwards that it changed neither.
  cam1->getExtrinsicParameters(r1, t1);
  cv::Mat R, T, E, F;
  const double rms = cam1->stereoCalibrate(s.object, s.image1, s.image2, cam2, kImageSize, R, T, E, F, kCriteria,
                                           cv::CALIB_FIX_INTRINSIC);
  const double angle = rotationAngleBetween(R, s.relR);
  // Relative to the length of the true translation, about 0.150, so the bound of 1e-6 allows an
  // error of about 1.5e-7 in the scene's unit.
  const double shift = cv::norm(T - s.relT) / cv::norm(s.relT);
  std::printf("[stereo] fixed intrinsics: rotation error %.3g rad, relative translation error %.3g, RMS %.3g px\n",
              angle, shift, rms);
  EXPECT_LE(angle, 1e-6);
  EXPECT_LE(shift, 1e-6);
  // The image points are floats, whose step near 1000 px is about 6e-5, so even the true rig
  // leaves a small residual.
  EXPECT_LE(rms, 1e-4);
  cv::Mat K1after, D1after, K2after, D2after;
  cam1->getBestFitCVModel(K1after, D1after);
  cam2->getBestFitCVModel(K2after, D2after);
  EXPECT_TRUE(bitwiseEqual(K1, K1after) && bitwiseEqual(D1, D1after));
  EXPECT_TRUE(bitwiseEqual(K2, K2after) && bitwiseEqual(D2, D2after));
  // The extrinsics are not the stereo calibration's business.
  cv::Mat r1after, t1after;
  cam1->getExtrinsicParameters(r1after, t1after);
  EXPECT_TRUE(bitwiseEqual(r1, r1after) && bitwiseEqual(t1, t1after));
}

TEST(StereoCalibrate, IntrinsicGuessConvergesToTheTruth) {
  const StereoScene s;
  const StereoResult r = ours(s, perturbed(s.first), perturbed(s.second), cv::CALIB_USE_INTRINSIC_GUESS);
  double worst = 0;
  // The four index pairs pick fx, fy, cx and cy out of K; the largest error over both cameras
  // counts.
  for (const auto& [K, truth] : {std::pair{r.K1, intrinsics(s.first)}, std::pair{r.K2, intrinsics(s.second)}})
    for (const auto& [i, j] : {std::pair{0, 0}, std::pair{1, 1}, std::pair{0, 2}, std::pair{1, 2}})
      worst = std::max(worst, std::abs(K.at<double>(i, j) - truth.at<double>(i, j)));
  std::printf("[stereo] intrinsic guess: focal lengths and principal points within %.3g px, RMS %.3g px\n", worst,
              r.rms);
  // The guess starts up to 9 px off (fx), so this bound can be met only if the optimisation really
  // moves the intrinsics.
  EXPECT_LE(worst, 1e-3);
  EXPECT_LE(rotationAngleBetween(r.R, s.relR), 1e-6);
}

// Views given as double lists, as matrices of floats or as N x 2 matrices of doubles read the
// same points as float lists.
TEST(StereoCalibrate, ReadsEveryViewLayoutAsFloatPoints) {
  const StereoScene s;
  const StereoResult expected = reference(s, s.first, s.second, cv::CALIB_FIX_INTRINSIC);
  std::vector<std::vector<cv::Point2d>> wide1, wide2;
  std::vector<cv::Mat> mats1, mats2, twoColumns1, twoColumns2;
  for (size_t v = 0; v < s.image1.size(); ++v) {
    // Widening a float to double loses nothing, so narrowing it again gives the same float. That
    // is what makes a bitwise comparison with the float lists possible.
    wide1.emplace_back(s.image1[v].begin(), s.image1[v].end());
    wide2.emplace_back(s.image2[v].begin(), s.image2[v].end());
    mats1.push_back(cv::Mat(s.image1[v]).clone());
    mats2.push_back(cv::Mat(s.image2[v]).clone());
    // reshape(1) turns N two-channel rows into N x 2 plain doubles without copying, and clone()
    // then gives the matrix storage of its own, apart from the list.
    twoColumns1.push_back(cv::Mat(wide1.back()).reshape(1).clone());
    twoColumns2.push_back(cv::Mat(wide2.back()).reshape(1).clone());
  }
  // cv::InputArray lets one lambda take lists of lists as well as lists of matrices. The cameras
  // are created anew for each run, so no layout starts from the result of another.
  const auto run = [&](cv::InputArray p1, cv::InputArray p2) {
    SmartPtr<SingleCameraCalibration> cam1(new SingleCameraCalibration(s.first));
    SmartPtr<SingleCameraCalibration> cam2(new SingleCameraCalibration(s.second));
    StereoResult r;
    r.rms = cam1->stereoCalibrate(s.object, p1, p2, cam2, kImageSize, r.R, r.T, r.E, r.F, kCriteria,
                                  cv::CALIB_FIX_INTRINSIC);
    cam1->getBestFitCVModel(r.K1, r.D1);
    cam2->getBestFitCVModel(r.K2, r.D2);
    return r;
  };
  expectBitwiseEqual(run(wide1, wide2), expected, "double lists");
  expectBitwiseEqual(run(mats1, mats2), expected, "float matrices");
  expectBitwiseEqual(run(twoColumns1, twoColumns2), expected, "N x 2 double matrices");
  // Views of the second camera beyond those of the first are not read.
  std::vector<std::vector<cv::Point2f>> longer2 = s.image2;
  longer2.push_back(s.image2.front());
  expectBitwiseEqual(run(s.image1, longer2), expected, "extra view in the second list");
}

TEST(StereoRectify, EqualsOpenCVAndAlignsTheRows) {
  const StereoScene s;
  SmartPtr<SingleCameraCalibration> cam1(new SingleCameraCalibration(s.first));
  SmartPtr<const SingleCameraCalibration> cam2(new SingleCameraCalibration(s.second));
  // CALIB_ZERO_DISPARITY gives both rectified views the same principal point. An alpha of -1
  // leaves the scaling to OpenCV, 1 keeps all source pixels in view, and 0.5 lies between the
  // extremes.
  const struct {
    int flags;
    double alpha;
  } cases[] = {{cv::CALIB_ZERO_DISPARITY, -1}, {0, 0.5}, {cv::CALIB_ZERO_DISPARITY, 1}};
  for (const auto& c : cases) {
    cv::Mat R1, R2, P1, P2, Q;
    cv::Rect roi1, roi2;
    cam1->stereoRectify(cam2, kImageSize, s.relR, s.relT, R1, R2, P1, P2, Q, c.flags, c.alpha, cv::Size(), &roi1,
                        &roi2);
    cv::Mat eR1, eR2, eP1, eP2, eQ;
    cv::Rect eRoi1, eRoi2;
    cv::stereoRectify(intrinsics(s.first), distortion(s.first), intrinsics(s.second), distortion(s.second), kImageSize,
                      s.relR, s.relT, eR1, eR2, eP1, eP2, eQ, c.flags, c.alpha, cv::Size(), &eRoi1, &eRoi2);
    EXPECT_TRUE(bitwiseEqual(R1, eR1) && bitwiseEqual(R2, eR2) && bitwiseEqual(P1, eP1) && bitwiseEqual(P2, eP2) &&
                bitwiseEqual(Q, eQ));
    EXPECT_EQ(roi1, eRoi1);
    EXPECT_EQ(roi2, eRoi2);

    // Corresponding points land on one row.
    const cv::TermCriteria exact(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 100, 1e-14);
    double worst = 0;
    for (size_t v = 0; v < s.image1.size(); ++v) {
      std::vector<cv::Point2d> r1, r2, p1(s.image1[v].begin(), s.image1[v].end()),
          p2(s.image2[v].begin(), s.image2[v].end());
      // Passing R1 and P1 yields rectified pixels instead of normalised coordinates, so the rows
      // of the two views can be compared directly.
      cv::undistortPoints(p1, r1, intrinsics(s.first), distortion(s.first), R1, P1, exact);
      cv::undistortPoints(p2, r2, intrinsics(s.second), distortion(s.second), R2, P2, exact);
      // Only y is compared: the baseline runs mainly along x, so after rectification the remaining
      // difference in x is the disparity.
      for (size_t i = 0; i < r1.size(); ++i) worst = std::max(worst, std::abs(r1[i].y - r2[i].y));
    }
    std::printf("[stereo] rectified rows (flags %d, alpha %.1f): largest y difference %.3g px\n", c.flags, c.alpha,
                worst);
    EXPECT_LE(worst, 1e-3);
  }
}

// ---- the half-way pose ---------------------------------------------------------------------

SingleCameraCalibration cameraWithPose(const cv::Mat& R, const cv::Mat& t) {
  SingleCameraCalibration cam(mildDistortion());
  cam.setExtrinsicParameters(R, t);
  return cam;
}

// The axis may have any length. It is normalised first, because the length of a Rodrigues vector
// is its angle.
cv::Mat rotation(const cv::Vec3d& axis, double angle) {
  cv::Mat R;
  cv::Rodrigues(cv::Vec3d(cv::normalize(axis) * angle), R);
  return R;
}

// R1 * exp(log(R1^T R2) / 2), through OpenCV's Rodrigues.
cv::Mat halfWay(const cv::Mat& R1, const cv::Mat& R2) {
  cv::Vec3d r;
  cv::Rodrigues(cv::Mat(R1.t() * R2), r);
  cv::Mat half;
  // The vector is axis times angle, with an angle of at most pi, so halving it keeps the axis and
  // stops midway along the shorter arc.
  cv::Rodrigues(r * 0.5, half);
  return R1 * half;
}

// Going through AngleAxis gives an angle between 0 and pi and so a quaternion with w >= 0. Two
// nearby rotations on either side of a half turn then get nearly opposite quaternions and a
// negative dot product, and blending those without flipping a sign would take the long way round.
double quaternionDot(const cv::Mat& A, const cv::Mat& B) {
  const auto q = [](const cv::Mat& M) {
    Eigen::Matrix3d e;
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) e(r, c) = M.at<double>(r, c);
    return Eigen::Quaterniond(Eigen::AngleAxisd(e));
  };
  return q(A).dot(q(B));
}

TEST(GetInterpolatedRT, MatchesTheHalfRelativeRotation) {
  // The fixed seed makes each run test the same 300 pairs, which the sample counts checked at the
  // end rely on.
  cv::RNG rng(2024);
  const auto randomAxis = [&] { return cv::Vec3d(rng.gaussian(1), rng.gaussian(1), rng.gaussian(1)); };
  const cv::Mat t0 = cv::Mat::zeros(3, 1, CV_64F);
  struct Kind {
    const char* name;
    int pairs = 0, negativeDot = 0;
    double worst = 0, largestRelative = 0;
  };
  Kind kinds[] = {{"random"}, {"relative angle near pi"}, {"large angles, short arc"}};
  for (int i = 0; i < 300; ++i) {
    Kind& kind = kinds[i % 3];
    cv::Mat R1 = rotation(randomAxis(), rng.uniform(0.0, CV_PI));
    cv::Mat R2;
    if (i % 3 == 0) {
      R2 = rotation(randomAxis(), rng.uniform(0.0, CV_PI));
    } else if (i % 3 == 1) {
      // The gap to pi is spread evenly over its powers of ten, from 0.0001 to 0.1 rad. It does not
      // reach 0, because at exactly pi both directions round are equally short and the half-way
      // rotation is ambiguous.
      R2 = R1 * rotation(randomAxis(), CV_PI - std::pow(10.0, rng.uniform(-4.0, -1.0)));
    } else {
      // Both near a half turn, close to each other across it: their quaternions point apart.
      R1 = rotation(randomAxis(), CV_PI - rng.uniform(0.0, 0.3));
      cv::Vec3d a;
      cv::Rodrigues(R1, a);
      // Turning by pi - 0.2 about -a is the same as turning by pi + 0.2 about a. With R1 at pi -
      // 0.1 about a, the two are only 0.3 rad apart, although their axes point in opposite
      // directions.
      R2 = rotation(-a, CV_PI - rng.uniform(0.0, 0.3)) * rotation(randomAxis(), rng.uniform(0.0, 0.1));
    }
    SingleCameraCalibration a = cameraWithPose(R1, t0), b = cameraWithPose(R2, t0);
    cv::Mat R, t;
    a.getInterpolatedRT(R, t, b);
    ASSERT_EQ(R.type(), CV_64F);
    ASSERT_EQ(R.size(), cv::Size(3, 3));
    kind.worst = std::max(kind.worst, cv::norm(R, halfWay(R1, R2), cv::NORM_INF));
    kind.largestRelative = std::max(kind.largestRelative, rotationAngleBetween(R1, R2));
    kind.negativeDot += quaternionDot(R1, R2) < 0;
    ++kind.pairs;
  }
  for (const Kind& k : kinds) {
    std::printf(
        "[stereo] half-way rotation, %s: %d pairs (%d with negative quaternion dot), largest relative angle "
        "%.6f rad, largest deviation %.3g\n",
        k.name, k.pairs, k.negativeDot, k.largestRelative, k.worst);
    EXPECT_LE(k.worst, 1e-11) << k.name;
  }
  // These two checks guard the samples, not the model: some pair must come within 1e-3 of a half
  // turn, and at least 90 of the 100 short-arc pairs must have opposed quaternions. Otherwise the
  // bound above could hold without the hard cases being reached.
  EXPECT_GE(kinds[1].largestRelative, CV_PI - 1e-3);
  EXPECT_GE(kinds[2].negativeDot, 90);
}

TEST(GetInterpolatedRT, EdgeCases) {
  const cv::Mat zero = cv::Mat::zeros(3, 1, CV_64F);
  const cv::Mat twoFourSix = (cv::Mat_<double>(3, 1) << 2, 4, 6);
  {
    SingleCameraCalibration a = cameraWithPose(cv::Mat::eye(3, 3, CV_64F), zero);
    SingleCameraCalibration b = cameraWithPose(rotation({0, 0, 1}, CV_PI / 2), twoFourSix);
    cv::Mat R, t;
    a.getInterpolatedRT(R, t, b);
    // Half of a quarter turn about z is an eighth turn, and the mean of (0, 0, 0) and (2, 4, 6) is
    // (1, 2, 3). These means are exact in doubles, so the translation is compared bit by bit.
    EXPECT_LE(cv::norm(R, rotation({0, 0, 1}, CV_PI / 4), cv::NORM_INF), 1e-15);
    EXPECT_TRUE(bitwiseEqual(t, (cv::Mat_<double>(3, 1) << 1, 2, 3)));
  }
  {
    // With itself: its own pose.
    SingleCameraCalibration a(mildDistortion());
    cv::Mat R, t, ownR, ownT;
    a.getExtrinsicParameters(ownR, ownT);
    // The relative rotation has angle 0 and therefore no defined axis. A division by that angle
    // would produce NaN, which fails the comparison below.
    a.getInterpolatedRT(R, t, a);
    EXPECT_LE(cv::norm(R, ownR, cv::NORM_INF), 1e-15);
    EXPECT_TRUE(bitwiseEqual(t, ownT));
  }
  {
    // A row translation with a column one: the mean, in the shape of this camera's.
    const cv::Mat row = (cv::Mat_<double>(1, 3) << 1, 2, 3), column = (cv::Mat_<double>(3, 1) << 3, 6, -3);
    SingleCameraCalibration a = cameraWithPose(cv::Mat::eye(3, 3, CV_64F), row);
    SingleCameraCalibration b = cameraWithPose(cv::Mat::eye(3, 3, CV_64F), column);
    cv::Mat R, t;
    a.getInterpolatedRT(R, t, b);
    EXPECT_TRUE(bitwiseEqual(t, (cv::Mat_<double>(1, 3) << 2, 4, 0)));
    // With the roles swapped the mean is the same, (1 + 3) / 2 = 2, (2 + 6) / 2 = 4 and (3 - 3) /
    // 2 = 0, but it now comes back as a column, the shape of b's own translation.
    b.getInterpolatedRT(R, t, a);
    EXPECT_TRUE(bitwiseEqual(t, (cv::Mat_<double>(3, 1) << 2, 4, 0)));
  }
}

}  // namespace
