/*
 * The tests check Trafo against OpenCV's Rodrigues formula and the pose helpers against Eigen's
 * quaternion, so the expected rotations come from an independent source. Six-value poses are
 * turned into transforms, then read back, multiplied, inverted and applied to a point, and each
 * result is compared with the closed form. Values that are only copied are compared exactly,
 * computed ones within a tolerance. Refused input is caught by helpers that return the error's
 * code and text, which the tests compare in full. The last test passes a pose from one camera
 * through a Trafo into a second camera and expects the same numbers.
 */
#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <array>
#include <cmath>
#include <opencv2/calib3d.hpp>
#include <vector>

#include "CalibrationTestSupport.h"
#include "TeskMirvane/calibration/Trafo.h"
#include "TeskMirvane/camera/SingleCameraCalibration.h"

namespace {

using calibration_test::internalErrorOf;
using calibration_test::maxAbsDiff;
using Orvo::Trafo;

// Rounding limit for results of a few operations on numbers near one. Where a pose has a large
// translation the difference is first divided by a scale, since rounding errors grow with the
// numbers.
constexpr double kTol = 1e-12;

// Reference: R·p + t with R from OpenCV's Rodrigues.
cv::Vec3d applySixValues(const std::vector<double>& v, const cv::Vec3d& p) {
  // The rotation vector comes first and the translation last, and the vector must hold at least
  // six values because the indices are not checked. The point is rotated before it is shifted,
  // which is the order that the product test relies on.
  cv::Matx33d R;
  cv::Rodrigues(cv::Vec3d(v[0], v[1], v[2]), R);
  return R * p + cv::Vec3d(v[3], v[4], v[5]);
}

cv::Vec3d apply(const Trafo& t, const cv::Vec3d& p) { return t.getMat4() * p; }

const std::vector<std::vector<double>> kPoses = {
    {0.3, -0.2, 0.1, 1.0, 2.0, 3.0},
    {0.0, 0.0, 3.0, -5.0, 0.5, 0.0},  // near the angle pi
    {-1.2, 0.4, 0.9, 0.0, 0.0, -10.0},
    {1e-3, 2e-3, -1e-3, 100.0, -200.0, 300.0},
};

// Exact comparison is right here, since zeros and ones need no rounding. The six zeros mean no
// rotation and no shift.
TEST(Trafo, DefaultIsIdentity) {
  const Trafo t;
  EXPECT_EQ(t.getMat4dd(), Tesk_1_1::Mat4d<double>::identity());
  EXPECT_EQ(t.serialized(), std::vector<double>(6, 0.0));
  EXPECT_FALSE(t.queryMirrorMat());
}

TEST(Trafo, Mat4dKeepsTheMatrixAndChangesOnlyTheStorageOrder) {
  Tesk_1_1::Mat4d<double> m;
  // Sixteen different values from -3.0 to 4.5, each exact in binary. A swapped row and column, or
  // any cleaning up towards a rigid transform, would therefore show in the exact comparisons
  // below.
  for (int i = 0; i < 16; ++i) m.m[i] = 0.5 * i - 3.0;
  const Trafo t(m);
  EXPECT_EQ(t.getMat4dd(), m);
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) EXPECT_EQ(t.getMat4().matrix(r, c), m(r, c));

  Tesk_1_1::Mat4d<double> translation = Tesk_1_1::Mat4d<double>::identity();
  // Elements 12 to 14 of the flat array are the translation. They get three different values so
  // that a wrong order is seen as well as a wrong place.
  translation.m[12] = 1.0;
  translation.m[13] = 2.0;
  translation.m[14] = 3.0;
  const cv::Mat trans = Trafo(translation).getTrans();
  // cv::Size is width first, so this asks for one column and three rows. Shape and type are
  // asserted before the matrix is read as three doubles.
  ASSERT_EQ(trans.size(), cv::Size(1, 3));
  ASSERT_EQ(trans.type(), CV_64F);
  EXPECT_EQ(cv::Vec3d(trans), cv::Vec3d(1.0, 2.0, 3.0));
}

TEST(Trafo, SixValueFormMatchesRodriguesAndRoundTrips) {
  for (const std::vector<double>& v : kPoses) {
    SCOPED_TRACE(::testing::PrintToString(v));
    const Trafo t(v);
    cv::Matx33d R;
    cv::Rodrigues(cv::Vec3d(v[0], v[1], v[2]), R);
    // The rotation is computed, so a tolerance applies, while the translation on the next line is
    // only copied and must match to the last bit.
    EXPECT_LT(cv::norm(cv::Mat(R) - t.getRot(), cv::NORM_INF), kTol);
    EXPECT_EQ(cv::Vec3d(t.getTrans()), cv::Vec3d(v[3], v[4], v[5]));
    EXPECT_EQ(t.getMat4().matrix(3, 0), 0.0);
    EXPECT_EQ(t.getMat4().matrix(3, 3), 1.0);
    const std::vector<double> back = t.serialized();
    ASSERT_EQ(back.size(), 6u);
    // Recovering an angle from a rotation matrix loses more digits than building the matrix does,
    // hence the wider limit of 1e-9 in this direction.
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(back[i], v[i], 1e-9);

    // The same pose from rotation and translation matrices, as vector or matrix.
    const cv::Mat rvec = (cv::Mat_<double>(3, 1) << v[0], v[1], v[2]);
    const cv::Mat tvec = (cv::Mat_<double>(3, 1) << v[3], v[4], v[5]);
    // A single-precision row is accepted as translation too. The expected values take the same way
    // through float; the translations in kPoses are exact in float, but a new one such as 0.1
    // would need these casts to match.
    const cv::Mat tvecRowFloat = (cv::Mat_<float>(1, 3) << float(v[3]), float(v[4]), float(v[5]));
    // Rotation vectors, standing or lying, must give exactly the six-value result. With a ready
    // rotation matrix, two lines below, a rounding difference is allowed.
    EXPECT_EQ(maxAbsDiff(Trafo(rvec, tvec).getMat4().matrix, t.getMat4().matrix), 0.0);
    EXPECT_EQ(maxAbsDiff(Trafo(rvec.t(), tvec).getMat4().matrix, t.getMat4().matrix), 0.0);
    EXPECT_LT(maxAbsDiff(Trafo(cv::Mat(R), tvec).getMat4().matrix, t.getMat4().matrix), kTol);
    EXPECT_EQ(cv::Vec3d(Trafo(rvec, tvecRowFloat).getTrans()),
              cv::Vec3d(double(float(v[3])), double(float(v[4])), double(float(v[5]))));
  }
}

TEST(Trafo, ProductsInversesAndRelativeTransforms) {
  const cv::Vec3d p(0.7, -1.3, 2.1);
  for (size_t i = 0; i < kPoses.size(); ++i) {
    const std::vector<double>& va = kPoses[i];
    // Each pose is paired with its successor and the last one with the first: for four poses, i =
    // 3 gives index 0.
    const std::vector<double>& vb = kPoses[(i + 1) % kPoses.size()];
    const Trafo a(va), b(vb);
    // The added one keeps the divisor from falling below 1, so small results are judged absolutely
    // and large ones relatively. The last pose alone shifts by about 374, which would take an
    // absolute limit of 1e-12 beyond what a double can hold.
    const double scale = 1.0 + cv::norm(applySixValues(va, applySixValues(vb, p)));
    // a·b applies b first.
    EXPECT_LT(cv::norm(apply(a.mult(b), p) - applySixValues(va, applySixValues(vb, p))) / scale, kTol);
    // Defines the relative transform by its use: it is the X for which a·X gives b, so the order
    // of the factors matters.
    EXPECT_LT(maxAbsDiff(a.mult(a.getRelTrafo(b)).getMat4().matrix, b.getMat4().matrix) / scale, 1e-10);
    EXPECT_LT(maxAbsDiff(a.mult(a.getInverse()).getMat4().matrix, cv::Matx44d::eye()), 1e-10);
    // Closed form of a rigid inverse: [Rᵀ | −Rᵀ·t].
    const cv::Matx33d R = a.getMat4().rotation();
    const cv::Vec3d t = a.getMat4().translation();
    const cv::Affine3d expected(R.t(), -(R.t() * t));
    EXPECT_LT(maxAbsDiff(a.getInverseAffine().matrix, expected.matrix) / scale, 1e-10);
    // Both ways to ask for the inverse must agree bit for bit, so a change to one of them has to
    // reach the other.
    EXPECT_EQ(a.getInverse().getMat4().matrix, a.getInverseAffine().matrix);
  }
}

// A zero on the diagonal makes the determinant 0. The inverse is then the zero matrix, with even
// the last element 0, and no exception tells the caller about it.
TEST(Trafo, SingularMatrixInvertsToZero) {
  Tesk_1_1::Mat4d<double> m = Tesk_1_1::Mat4d<double>::identity();
  m(2, 2) = 0.0;
  EXPECT_EQ(Trafo(m).getInverse().getMat4().matrix, cv::Matx44d::zeros());
}

// A rotation has determinant +1, the mirrored matrix -1 and the singular one 0. Just the negative
// case may count as mirrored, so zero must not be taken for it.
TEST(Trafo, MirrorTest) {
  Tesk_1_1::Mat4d<double> mirror = Tesk_1_1::Mat4d<double>::identity();
  mirror(0, 0) = -1.0;
  Tesk_1_1::Mat4d<double> singular = Tesk_1_1::Mat4d<double>::identity();
  singular(1, 1) = 0.0;
  const struct {
    const char* name;
    Trafo trafo;
    bool mirrored;
  } cases[] = {
      {"identity", Trafo(), false},
      {"rotation", Trafo(kPoses[0]), false},
      {"rotation near pi", Trafo(kPoses[1]), false},
      {"diag(-1, 1, 1, 1)", Trafo(mirror), true},
      {"singular", Trafo(singular), false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.trafo.queryMirrorMat(), c.mirrored) << c.name;
}

TEST(Trafo, OneMatrixConstructorShapes) {
  const std::vector<double>& v = kPoses[0];
  const Trafo reference(v);
  // Building a cv::Mat from a fixed-size matrix copies the values by default, so it does not
  // depend on the life of what getMat4 returns.
  const cv::Mat whole(reference.getMat4().matrix);
  const cv::Mat rotation = reference.getRot();
  const cv::Mat rvec = (cv::Mat_<double>(1, 3) << v[0], v[1], v[2]);
  cv::Mat threeByFour;
  // Glues the 3x3 rotation and the 3x1 translation into the 3x4 form, which lacks the fixed last
  // row.
  cv::hconcat(rotation, reference.getTrans(), threeByFour);

  EXPECT_EQ(Trafo(whole).getMat4().matrix, reference.getMat4().matrix);
  EXPECT_EQ(Trafo(threeByFour).getMat4().matrix, reference.getMat4().matrix);
  // Three shapes that carry a rotation only; the translation must then be zero. The transposed
  // vector is wrapped in cv::Mat because t() yields an expression, and the list needs elements of
  // one type.
  for (const cv::Mat& r : {rotation, rvec, cv::Mat(rvec.t())}) {
    const Trafo t(r);
    EXPECT_LT(cv::norm(t.getRot() - rotation, cv::NORM_INF), kTol);
    EXPECT_EQ(cv::Vec3d(t.getTrans()), cv::Vec3d(0, 0, 0));
  }
}

// Code and condition text of the cv::Exception that `f` throws.
std::pair<int, std::string> cvErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const cv::Exception& e) {
    // Checked here, so that every use of the helper also proves that the constructor itself raised
    // the error and not some OpenCV call beneath it.
    EXPECT_EQ(e.func, "Orvo::Trafo::Trafo");
    return {e.code, e.err};
  }
  // Code 0 differs from the assertion code, so a call that wrongly succeeds fails the caller's
  // comparison and shows this text.
  return {0, "<no cv::Exception>"};
}

TEST(Trafo, BadInputIsRefused) {
  const cv::Mat t3 = (cv::Mat_<double>(3, 1) << 1, 2, 3);
  const cv::Mat floatRotation = cv::Mat::eye(3, 3, CV_32F);
  // Both condition texts are compared in full, spelling included, so rewording a check in the
  // constructor breaks this test.
  const std::pair<int, std::string> wrongType{cv::Error::StsAssert, "data.type() == cv::DataType<T>::type"};
  const std::pair<int, std::string> wrongShape{cv::Error::StsAssert, "Input marix can be 3x3, 1x3 or 3x1"};
  EXPECT_EQ(cvErrorOf([&] { Trafo(floatRotation, t3); }), wrongType);
  // The cv::Mat around the argument is needed: Trafo(floatRotation) as a statement of its own
  // would declare a variable of that name instead of building a transform from the matrix.
  EXPECT_EQ(cvErrorOf([&] { Trafo(cv::Mat(floatRotation)); }), wrongType);
  EXPECT_EQ(cvErrorOf([&] { Trafo(cv::Mat(cv::Mat::eye(2, 2, CV_64F))); }), wrongShape);
  EXPECT_EQ(cvErrorOf([&] { Trafo(cv::Mat::eye(2, 2, CV_64F), t3); }), wrongShape);
  // A translation of four elements, or of three channels, is not a translation.
  EXPECT_EQ(cvErrorOf([&] { Trafo(cv::Mat::eye(3, 3, CV_64F), cv::Mat::zeros(4, 1, CV_64F)); }).first,
            cv::Error::StsAssert);
  // One element with three channels also holds three numbers, but the shape is refused all the
  // same. Only the code is compared for these two cases, not the text.
  EXPECT_EQ(cvErrorOf([&] { Trafo(cv::Mat::eye(3, 3, CV_64F), cv::Mat(1, 1, CV_64FC3, cv::Scalar(1, 2, 3))); }).first,
            cv::Error::StsAssert);
  // The six-value form never reads past a short vector.
  EXPECT_EQ(internalErrorOf([] { Trafo(std::vector<double>{1, 2, 3, 4, 5}); }), "Not enough parameters.");
  EXPECT_EQ(internalErrorOf([] { Trafo(std::vector<double>{}); }), "Not enough parameters.");
}

// The first four values are the quaternion with its scalar part first, as Eigen's constructor
// takes them, and the last three are the translation.
TEST(PoseHelpers, GetPoseMatchesEigenQuaternionInRowMajorStorage) {
  const std::vector<std::array<double, 7>> poses = {
      {2.0, 0.0, 0.0, 0.0, 1.0, 2.0, 3.0},  // scale of the quaternion removed
      {0.9, 0.1, -0.3, 0.2, -4.0, 5.0, 6.0},
      {0.1, 0.7, 0.2, -0.6, 0.0, 0.0, 0.0},
      {-0.2, 3.0, 1.0, 0.5, 7.0, 8.0, 9.0},
  };
  for (std::array<double, 7> pose : poses) {
    SCOPED_TRACE(::testing::PrintToString(pose));
    // The loop works on a modifiable copy, and the comparison after the call proves that
    // normalising the quaternion does not write back into the caller's array.
    const std::array<double, 7> before = pose;
    const Tesk_1_1::Mat4d<double> m = Mirvane::getPose(pose);
    EXPECT_EQ(pose, before);
    const Eigen::Matrix3d R = Eigen::Quaterniond(pose[0], pose[1], pose[2], pose[3]).normalized().toRotationMatrix();
    // Rotation row r starts at element 4·r, while the translation follows in elements 12 to 14.
    // Elements 3, 7 and 11 stay zero.
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) EXPECT_NEAR(m.m[4 * r + c], R(r, c), kTol);
    EXPECT_EQ(m.m[3], 0.0);
    EXPECT_EQ(m.m[7], 0.0);
    EXPECT_EQ(m.m[11], 0.0);
    EXPECT_EQ(m.m[12], pose[4]);
    EXPECT_EQ(m.m[13], pose[5]);
    EXPECT_EQ(m.m[14], pose[6]);
    EXPECT_EQ(m.m[15], 1.0);
  }
}

TEST(PoseHelpers, InitPoseVariablesInvertsGetPose) {
  // Unit quaternions covering the trace branch (a >= 0.5) and each diagonal pivot of the other.
  const std::vector<std::array<double, 4>> quaternions = {
      {1.0, 0.0, 0.0, 0.0},  {0.8, 0.36, -0.48, 0.0}, {0.5, 0.5, 0.5, 0.5}, {0.1, 0.9, 0.3, 0.3},
      {0.1, 0.3, -0.9, 0.3}, {-0.1, 0.3, 0.3, 0.9},   {0.0, 0.0, 0.0, 1.0},
  };
  for (std::array<double, 4> q : quaternions) {
    // The listed quaternions already have length one up to rounding, for example 0.64 + 0.1296 +
    // 0.2304 = 1. Dividing removes that rest before the limit of 1e-12 applies.
    const double n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    std::array<double, 7> pose = {q[0] / n, q[1] / n, q[2] / n, q[3] / n, 1.5, -2.5, 3.5};
    SCOPED_TRACE(::testing::PrintToString(pose));
    std::array<double, 7> back{};
    Mirvane::initPoseVariables(back, Mirvane::getPose(pose));
    // A quaternion and its negative describe the same rotation. From a first value of 0.5 up the
    // sign must be kept; below it either sign is right, and a negative dot product tells that the
    // negative one came back.
    const double sign =
        (pose[0] >= 0.5)
            ? 1.0
            : ((back[0] * pose[0] + back[1] * pose[1] + back[2] * pose[2] + back[3] * pose[3]) < 0 ? -1.0 : 1.0);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(back[i], sign * pose[i], 1e-12);
    for (int i = 4; i < 7; ++i) EXPECT_EQ(back[i], pose[i]);
  }
}

// A quaternion of length zero has no direction and cannot be normalised, so it must raise an error
// instead of filling the matrix with NaN.
TEST(PoseHelpers, ZeroQuaternionIsReported) {
  std::array<double, 7> pose = {0, 0, 0, 0, 1, 2, 3};
  EXPECT_EQ(internalErrorOf([&] { Mirvane::getPose(pose); }), "Quaternion of zero length.");
}

}  // namespace

namespace {

TEST(Trafo, CameraExtrinsicsRoundTrip) {
  const Tesk_1_1::SmartPtr<Orvo::CameraSensor> source(new Orvo::SingleCameraCalibration());
  const cv::Mat rvec = (cv::Mat_<double>(3, 1) << 0.1, -0.7, 0.3);
  const cv::Mat tvec = (cv::Mat_<double>(3, 1) << 12.0, -4.0, 250.0);
  source->setExtrinsicParameters(rvec, tvec);
  cv::Mat R, t;
  // The pose went in as a rotation vector, but the comparison with getRot below needs the 3x3
  // matrix that comes out here.
  source->getExtrinsicParameters(R, t);

  // The braces matter: with round ones this line would declare a function taking a parameter named
  // source.
  const Trafo fromCamera{Tesk_1_1::SmartPtr<const Orvo::CameraSensor>(source)};  // world to camera, not inverted
  EXPECT_EQ(cv::norm(fromCamera.getRot() - R, cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::Vec3d(fromCamera.getTrans()), cv::Vec3d(t.reshape(1, 3)));
  const cv::Point3d p(1, 2, 3);
  EXPECT_LT(cv::norm(cv::Point3d(fromCamera.getMat4() * cv::Vec3d(p)) - source->to(p)), 1e-12);

  const Tesk_1_1::SmartPtr<Orvo::CameraSensor> target(new Orvo::SingleCameraCalibration());
  // Writes the pose into a second, freshly built camera. The exact comparisons below leave no room
  // for a detour that rounds, such as through a rotation vector.
  fromCamera.setToCalib(target);
  cv::Mat R2, t2;
  target->getExtrinsicParameters(R2, t2);
  EXPECT_EQ(cv::norm(R2 - R, cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::norm(t2.reshape(1, 3) - t.reshape(1, 3), cv::NORM_INF), 0.0);
}

}  // namespace
