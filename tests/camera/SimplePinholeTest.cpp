// The simple pinhole camera against OpenCV's projection and undistortion, its constructors,
// parameter vector, fixing and stored forms.
#include <gtest/gtest.h>

#include <opencv2/calib3d.hpp>

#include "CameraModelInvariants.h"
#include "CameraTestSupport.h"
#include "OrvoLib/Exceptions.h"
#include "TeskMirvane/camera/CameraBinaryRecord.h"
#include "TeskMirvane/camera/CameraSensorSimpleCV.h"
#include "TeskMirvane/persistence/SingleCalibrationContainer_00.h"

namespace {

using namespace camera_test;
using Orvo::CameraSensorSimpleCV;
using Tesk_1_1::SmartPtr;

// The index order used throughout these tests: 0-3 fx, fy, cx, cy; 4-8 the distortion in OpenCV's
// order k1, k2, p1, p2, k3; 9-11 the translation; 12-14 the rotation vector. The translation comes
// before the rotation.
std::vector<double> valuesOf(const Basic& b) {
  return {b.fx, b.fy, b.cx, b.cy, b.k1, b.k2, b.p1, b.p2, b.k3, b.t0, b.t1, b.t2, b.r0, b.r1, b.r2};
}

// Fills a default-constructed camera through initFromParamsVector, so its index map is still the
// constructor's. The check is EXPECT_EQ because GoogleTest's ASSERT macros work only in functions
// returning void; a refused vector is reported, but the camera is still returned.
SmartPtr<CameraSensorSimpleCV> simpleCamera(const Basic& b) {
  SmartPtr<CameraSensorSimpleCV> cam(new CameraSensorSimpleCV());
  EXPECT_EQ(cam->initFromParamsVector(valuesOf(b)), 0);
  return cam;
}

struct Reference {
  cv::Mat K, D, rvec, tvec;
};
// Builds OpenCV's inputs straight from the raw values without asking the camera under test, so an
// error in the camera's own conversions can't cancel out in a comparison.
Reference referenceOf(const Basic& b) {
  Reference r;
  r.K = (cv::Mat_<double>(3, 3) << b.fx, 0, b.cx, 0, b.fy, b.cy, 0, 0, 1);
  r.D = (cv::Mat_<double>(5, 1) << b.k1, b.k2, b.p1, b.p2, b.k3);
  r.rvec = (cv::Mat_<double>(3, 1) << b.r0, b.r1, b.r2);
  r.tvec = (cv::Mat_<double>(3, 1) << b.t0, b.t1, b.t2);
  return r;
}

// The map expected of a new simple pinhole: each parameter points to its own slot, except that
// entry 1 points to slot 0, so fy follows fx. A value of -1 in such a map marks a fixed parameter.
std::vector<int> coupledMap() {
  std::vector<int> m(15);
  std::iota(m.begin(), m.end(), 0);
  m[1] = 0;
  return m;
}

TEST(CameraSensorSimpleCV, ProjectionEqualsOpenCV) {
  for (const Basic& b : {mildDistortion(), strongDistortion()}) {
    const auto cam = simpleCamera(b);
    const Reference ref = referenceOf(b);
    const std::vector<cv::Point3d> world = pointsInFront(*cam, 200);
    std::vector<cv::Point2d> ours, expected;
    cam->projectPoints(world, ours, true, false);
    cv::projectPoints(world, ref.rvec, ref.tvec, ref.K, ref.D, expected);
    const double withPose = maxDistance(ours, expected);
    // With applyExtrinsics false the points count as already being in the camera frame, which for
    // OpenCV means a zero rotation vector and a zero translation. The expected array is reused
    // here, so withPose has to be computed before this step.
    std::vector<cv::Point2d> local;
    cam->projectPoints(world, local, false, false);
    cv::projectPoints(world, cv::Vec3d(0, 0, 0), cv::Vec3d(0, 0, 0), ref.K, ref.D, expected);
    const double withoutPose = maxDistance(local, expected);
    std::printf("simple pinhole projection vs cv::projectPoints: %.3g px (pose), %.3g px (camera frame)\n", withPose,
                withoutPose);
    EXPECT_LT(withPose, 1e-9);
    EXPECT_LT(withoutPose, 1e-9);

    // Single precision in, single precision out.
    std::vector<cv::Point3f> worldF(world.begin(), world.end());
    // The bound is looser here because of float resolution: for pixel coordinates between 512 and
    // 1024 neighbouring floats lie about 6e-5 apart, so 1e-3 px leaves room for several rounding
    // steps and 1e-9 could not hold.
    std::vector<cv::Point2f> oursF, expectedF;
    cam->projectPoints(worldF, oursF, true, false);
    cv::projectPoints(worldF, ref.rvec, ref.tvec, ref.K, ref.D, expectedF);
    for (size_t i = 0; i < worldF.size(); ++i) EXPECT_LT(cv::norm(oursF[i] - expectedF[i]), 1e-3) << i;
  }
}

// Inside the lens fold the five fixed-point steps are OpenCV's. Past it (1 + k1 r^2 + ... < 0)
// OpenCV 4.6 stops and answers the uncorrected point; this model keeps iterating.
TEST(CameraSensorSimpleCV, UndistortionEqualsOpenCVInsideTheLensFold) {
  for (const Basic& b : {mildDistortion(), strongDistortion()}) {
    const auto cam = simpleCamera(b);
    const Reference ref = referenceOf(b);
    const std::vector<cv::Point2d> pixels = imageGrid(1.0, 25);
    std::vector<cv::Point2d> ours, expected;
    cam->undistortPoints(pixels, ours, cv::noArray());
    // Called without a new camera matrix, OpenCV returns normalised coordinates rather than
    // pixels, which is also what the model returns, so the two can be compared directly.
    cv::undistortPoints(pixels, expected, ref.K, ref.D);
    const double diff = maxDistance(ours, expected);
    std::printf("simple pinhole undistortion vs cv::undistortPoints: %.3g\n", diff);
    EXPECT_LT(diff, 1e-12);
  }
  // Worked through for the point at normalised x = 1, y = 0 with k1 = -0.5: the first step divides
  // by 1 - 0.5 and gives x = 2; there r^2 = 4 and the factor is 1 - 2 = -1. OpenCV stops at that
  // sign and returns 1. Iterating on gives -1, then 2 again, and so on, never closer to 1 than a
  // distance of 1.
  Basic b = pinholeValues();
  b.k1 = -0.5;
  const auto cam = simpleCamera(b);
  const Reference ref = referenceOf(b);
  const std::vector<cv::Point2d> pastTheFold{{b.cx + b.fx * 1.0, b.cy}};
  std::vector<cv::Point2d> ours, opencv;
  cam->undistortPoints(pastTheFold, ours, cv::noArray());
  cv::undistortPoints(pastTheFold, opencv, ref.K, ref.D);
  EXPECT_NEAR(opencv[0].x, 1.0, 1e-12) << "4.6 answers the uncorrected point";
  EXPECT_GT(std::abs(ours[0].x - 1.0), 0.1) << "the model goes on iterating";

  // Without distortion, one step: exact normalised coordinates.
  const auto plain = simpleCamera(pinholeValues());
  // The first pixel is the principal point and the second lies one focal length to its right, so
  // the results must be exactly (0, 0) and (1, 0).
  std::vector<cv::Point2d> n;
  plain->undistortPoints(std::vector<cv::Point2d>{{645.3, 507.9}, {645.3 + 1210.5, 507.9}}, n, cv::noArray());
  EXPECT_EQ(n[0], cv::Point2d(0, 0));
  EXPECT_EQ(n[1], cv::Point2d(1, 0));
}

TEST(CameraSensorSimpleCV, ConstructorsAndDefaults) {
  // A default camera has all 15 values at zero, yet fy is already coupled to fx in its index map.
  const CameraSensorSimpleCV blank;
  EXPECT_EQ(parameterVector(blank), std::vector<double>(15, 0.0));
  EXPECT_EQ(indexMapOf(blank), coupledMap());
  cv::Mat K, D;
  ASSERT_TRUE(blank.getBestFitCVModel(K, D));
  EXPECT_EQ(cv::norm(K, cv::Mat(cv::Matx33d(0, 0, 0, 0, 0, 0, 0, 0, 1)), cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::norm(D), 0.0);
  // With zero focal lengths and a zero principal point a point in front of the camera lands on (0,
  // 0). The depth of 2 keeps the perspective division defined.
  std::vector<cv::Point2d> px;
  blank.projectPoints(std::vector<cv::Point3d>{{0.3, -0.2, 2.0}}, px, true, false);
  EXPECT_EQ(px[0], cv::Point2d(0, 0));

  const cv::Mat K0 = (cv::Mat_<double>(3, 3) << 800, 0, 320, 0, 810, 240, 0, 0, 1);
  // Distortion, rotation and translation may be left out and then count as zero; only the four
  // camera matrix entries reach the vector. K0 holds 320 and 240 in its last column, which become
  // entries 2 and 3.
  const CameraSensorSimpleCV fromK(K0, cv::noArray(), cv::noArray(), cv::noArray());
  std::vector<double> expected(15, 0.0);
  expected[0] = 800;
  expected[1] = 810;
  expected[2] = 320;
  expected[3] = 240;
  EXPECT_EQ(parameterVector(fromK), expected);
  EXPECT_EQ(indexMapOf(fromK), coupledMap());

  // A rotation matrix and its rotation vector give the same model.
  const cv::Vec3d rvec(0.1, -0.2, 0.3);
  cv::Mat R;
  cv::Rodrigues(rvec, R);
  // Given in single precision on purpose: -0.1f differs from -0.1 by about 1.5e-9, which is why
  // the check on a[4] below allows 1e-8 instead of demanding equality.
  const cv::Mat D5 = (cv::Mat_<float>(5, 1) << -0.1f, 0.01f, 0, 0, 0);
  const cv::Mat t = (cv::Mat_<double>(3, 1) << 1, 2, 3);
  const CameraSensorSimpleCV withMatrix(K0, D5, R, t), withVector(K0, D5, cv::Mat(rvec), t);
  const std::vector<double> a = parameterVector(withMatrix), b = parameterVector(withVector);
  for (int i = 0; i < 15; ++i) EXPECT_NEAR(a[i], b[i], 1e-14) << i;
  EXPECT_NEAR(a[4], -0.1, 1e-8) << "single precision distortion converted";

  // Shapes the constructor refuses.
  EXPECT_THROW(CameraSensorSimpleCV(K0, cv::Mat(1, 5, CV_64F, 0.0), cv::noArray(), cv::noArray()), cv::Exception);
  // A translation has to be a column; the same three values as a row are refused, just like the
  // row of distortion coefficients above.
  EXPECT_THROW(CameraSensorSimpleCV(K0, cv::noArray(), cv::noArray(), cv::Mat(1, 3, CV_64F, 0.0)), cv::Exception);
  EXPECT_THROW(CameraSensorSimpleCV(cv::Mat::eye(2, 3, CV_64F), cv::noArray(), cv::noArray(), cv::noArray()),
               cv::Exception);
  // The camera matrix is the one argument that can't be left out: empty is refused here, while the
  // other three accept noArray.
  EXPECT_THROW(CameraSensorSimpleCV(cv::Mat(), cv::noArray(), cv::noArray(), cv::noArray()), cv::Exception);
  EXPECT_THROW(CameraSensorSimpleCV(K0, cv::noArray(), cv::Mat(6, 1, CV_64F, 0.0), cv::noArray()), cv::Exception);

  // The copying constructor couples fy to fx again and leaves the channel id.
  SmartPtr<CameraSensorSimpleCV> src = simpleCamera(mildDistortion());
  // Puts the source in a state that differs from a new camera in three ways (fy freed, pose fixed,
  // channel id set), so that it shows which of them each way of copying keeps.
  src->fixSameFocalLength(false);
  src->fixExtrinsicParameters(true);
  src->setChannelID(3);
  // The braces matter: with parentheses this line would declare a function with a parameter named
  // src, not an object.
  const CameraSensorSimpleCV copied{SmartPtr<const CameraSensorSimpleCV>(src)};
  std::vector<int> expectedMap = indexMapOf(*src);
  expectedMap[1] = 0;
  EXPECT_EQ(indexMapOf(copied), expectedMap);
  EXPECT_EQ(copied.getChannelID(), -1);
  // Unlike the copying constructor, duplicate carries over the index map unchanged as well as the
  // channel id, so it is the one to use when the user's fixings must survive.
  const auto dup = src->duplicate();
  EXPECT_EQ(indexMapOf(*dup), indexMapOf(*src)) << "duplicate keeps a freed fy";
  EXPECT_EQ(dup->getChannelID(), 3);
  EXPECT_EQ(parameterVector(*dup), parameterVector(*src));
}

TEST(CameraSensorSimpleCV, ParameterVectorAndFixing) {
  const auto cam = simpleCamera(mildDistortion());
  const std::vector<double> before = parameterVector(*cam);
  // A vector of the wrong length is reported by the return value -1, not by an exception, and none
  // of its values is taken over, as the comparison with the earlier vector shows.
  EXPECT_EQ(cam->initFromParamsVector(std::vector<double>(14, 1.0)), -1);
  EXPECT_EQ(cam->initFromParamsVector(std::vector<double>(16, 1.0)), -1);
  EXPECT_EQ(parameterVector(*cam), before);
  CameraSensorSimpleCV::BasicRepresentationType b;
  EXPECT_FALSE(CameraSensorSimpleCV::paramsToBasic(std::vector<double>(14, 1.0), b));
  EXPECT_EQ(b, CameraSensorSimpleCV::BasicRepresentationType{});
  std::vector<double> p;
  EXPECT_TRUE(CameraSensorSimpleCV::basicToParams(cam->getBasicRepresentation(), p));
  EXPECT_EQ(p, before);

  // Fixing the distortion covers entries 4 to 8, k3 included; fixK3(false) then releases entry 8
  // alone, so just 4 to 7 remain at -1.
  cam->fixDistortion(true);
  cam->fixK3(false);
  std::vector<int> expected = coupledMap();
  for (int i = 4; i <= 7; ++i) expected[i] = -1;
  EXPECT_EQ(indexMapOf(*cam), expected);
  cam->fixDistortion(false);
  EXPECT_EQ(indexMapOf(*cam), coupledMap());
  cam->fixK3(true);
  expected = coupledMap();
  expected[8] = -1;
  EXPECT_EQ(indexMapOf(*cam), expected);
  // Fixing the focal length is one-way: it sets entries 0 and 1 to -1, and the call with false
  // restores neither the slots nor the coupling. Entry 8 is still fixed from the step before.
  cam->fixFocalLength(true);
  cam->fixFocalLength(false);
  expected[0] = expected[1] = -1;
  EXPECT_EQ(indexMapOf(*cam), expected) << "releasing the focal lengths changes nothing";

  Tesk_1_1::Mat4d<double> m;
  std::vector<double> d;
  // The intrinsics arrive in a 4 x 4 matrix stored row by row: index 2 is row 0, column 2 (cx) and
  // index 6 is row 1, column 2 (cy). The distortion comes separately as the five entries 4 to 8.
  cam->getSFMCameraParams(m, d);
  EXPECT_EQ(d, std::vector<double>(before.begin() + 4, before.begin() + 9));
  EXPECT_EQ(m.m[0], before[0]);
  EXPECT_EQ(m.m[2], before[2]);
  EXPECT_EQ(m.m[6], before[3]);
  EXPECT_EQ(m.m[15], 1.0);
}

// setExtrinsicParameters rebuilds the vector; a translation it refuses leaves the whole model as
// it was, pose included.
TEST(CameraSensorSimpleCV, RefusedPoseLeavesTheModelUnchanged) {
  const auto cam = simpleCamera(mildDistortion());
  cv::Mat R0, t0;
  cam->getExtrinsicParameters(R0, t0);
  const std::vector<double> before = parameterVector(*cam);
  // The rotation passed is valid in all three calls and only the translation is bad (a row, four
  // elements, empty). A setter that stored the rotation before checking the translation would
  // therefore show up as a changed pose below.
  EXPECT_THROW(cam->setExtrinsicParameters(cv::Mat::eye(3, 3, CV_64F), cv::Mat(1, 3, CV_64F, 1.0)), cv::Exception);
  EXPECT_THROW(cam->setExtrinsicParameters(cv::Mat::eye(3, 3, CV_64F), cv::Mat(4, 1, CV_64F, 1.0)), cv::Exception);
  EXPECT_THROW(cam->setExtrinsicParameters(cv::Mat::eye(3, 3, CV_64F), cv::Mat()), cv::Exception);
  cv::Mat R1, t1;
  cam->getExtrinsicParameters(R1, t1);
  EXPECT_EQ(parameterVector(*cam), before);
  EXPECT_EQ(cv::norm(R1, R0, cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::norm(t1, t0, cv::NORM_INF), 0.0);

  const cv::Mat t = (cv::Mat_<double>(3, 1) << 0.5, 0.25, 2.0);
  // An accepted pose may give its rotation as a vector. The turn of 0.1 about y must appear in
  // entry 13, the middle rotation component, and the translation in entries 9 to 11.
  cam->setExtrinsicParameters(cv::Mat(cv::Vec3d(0, 0.1, 0)), t);
  const std::vector<double> after = parameterVector(*cam);
  EXPECT_EQ(after[9], 0.5);
  EXPECT_NEAR(after[13], 0.1, 1e-15);
}

TEST(CameraSensorSimpleCV, StoredForms) {
  const auto cam = simpleCamera(strongDistortion());
  std::vector<char> bytes;
  cam->toBinary(bytes);
  // 130 bytes are a 10-byte header followed by 15 doubles of 8 bytes. The header starts with the
  // 4-byte magic, hence the skip of 6 before the values.
  ASSERT_EQ(bytes.size(), 130u);
  Orvo::BinaryRecordReader reader(bytes.cbegin(), bytes.cend());
  uint32_t magic;
  reader.u32(magic);
  EXPECT_EQ(magic, Orvo::CameraSensorBinaryHeader::kMagic);
  reader.skip(6);
  for (double v : parameterVector(*cam)) {
    double d;
    reader.f64(d);
    EXPECT_EQ(d, v);
  }
  // Its own reader builds the simple pinhole again; too short a payload gives null.
  auto it = bytes.cbegin() + 10;
  const auto own = CameraSensorSimpleCV::fromBinary(it, bytes.cend());
  ASSERT_TRUE(own);
  EXPECT_TRUE(it == bytes.cend());
  EXPECT_EQ(own->getClassType(), CameraSensorSimpleCV::Class());
  EXPECT_EQ(indexMapOf(*own), coupledMap());
  const std::vector<double> a = parameterVector(*own), b = parameterVector(*cam);
  for (int i = 0; i < 15; ++i) EXPECT_NEAR(a[i], b[i], 1e-15) << i;
  // Starting one byte later leaves 119 of the 120 bytes needed. The reader must then return null
  // and leave the iterator where it was.
  it = bytes.cbegin() + 11;
  EXPECT_FALSE(CameraSensorSimpleCV::fromBinary(it, bytes.cend()));
  EXPECT_TRUE(it == bytes.cbegin() + 11);

  // Version 4: a plain pinhole child under "calib_04".
  const auto stored = cam->getContainer();
  EXPECT_EQ(stored->majorVersion(), 4);
  ASSERT_NE(Orvo::containerCast<Orvo::SingleCalibrationContainer_00>(stored->getField(L"calib_04")), nullptr);
  // A stored rotation vector is read as well as a matrix.
  auto* calib = Orvo::containerCast<Orvo::SingleCalibrationContainer_00>(stored->getField(L"calib_04"));
  // Swaps the stored 3 x 3 rotation for its vector form, which the constructor below must turn
  // into the same 15 values up to rounding.
  calib->r()->fromCVMat(cv::Mat(cv::Vec3d(b[12], b[13], b[14])), Tesk_1_1::String::NIL);
  const CameraSensorSimpleCV fromVector(stored);
  const std::vector<double> c = parameterVector(fromVector);
  for (int i = 0; i < 15; ++i) EXPECT_NEAR(c[i], b[i], 1e-14) << i;
  // An empty stored distortion, translation or camera matrix is refused.
  calib->distortion()->fromCVMat(cv::Mat(), Tesk_1_1::String::NIL);
  // Braces again, for another reason: CameraSensorSimpleCV(stored); as a statement would declare a
  // default-constructed variable named stored, and nothing would throw.
  EXPECT_THROW(CameraSensorSimpleCV{stored}, cv::Exception);
  // Each refusal starts from a new container. The first one has already lost its distortion and
  // would throw for that reason whatever its translation held.
  const auto noTranslation = cam->getContainer();
  Orvo::containerCast<Orvo::SingleCalibrationContainer_00>(noTranslation->getField(L"calib_04"))
      ->t()
      ->fromCVMat(cv::Mat(), Tesk_1_1::String::NIL);
  EXPECT_THROW(CameraSensorSimpleCV{noTranslation}, cv::Exception);
  const auto stored2 = cam->getContainer();
  Orvo::containerCast<Orvo::SingleCalibrationContainer_00>(stored2->getField(L"calib_04"))
      ->cameraMatrix()
      ->fromCVMat(cv::Mat(), Tesk_1_1::String::NIL);
  EXPECT_THROW(CameraSensorSimpleCV{stored2}, cv::Exception);
  // Called directly without its child: the framework's error.
  stored2->majorVersion(0);
  EXPECT_THROW(CameraSensorSimpleCV{stored2}, Orvo::InternalErrorException);
  EXPECT_THROW(CameraSensorSimpleCV{SmartPtr<const Orvo::SingleCalibrationContainer>()}, Orvo::InternalErrorException);
}

// Only 32- or 64-bit float points are undistorted: other depths would overrun the buffers.
TEST(CameraSensorSimpleCV, PointArraysOfOtherDepthsRaise) {
  const auto cam = simpleCamera(mildDistortion());
  // The output starts with a known point so that a call which throws can be shown to have left it
  // alone.
  std::vector<cv::Point2d> out{{1, 2}};
  const cv::Mat bytes2(4, 1, CV_8UC2, cv::Scalar(1, 2));
  const cv::Mat shorts2(4, 1, CV_16UC2, cv::Scalar(1, 2));
  for (const cv::Mat& bad : {bytes2, shorts2}) {
    EXPECT_THROW(cam->undistortPoints(bad, out, cv::noArray()), cv::Exception);
    EXPECT_EQ(out, (std::vector<cv::Point2d>{{1, 2}}));
  }
  // Fixed output types: the other float precision is converted, integers are refused.
  const std::vector<cv::Point3d> world = pointsInFront(*cam, 5);
  std::vector<cv::Point2f> asFloat;
  std::vector<cv::Point2d> asDouble;
  cam->projectPoints(world, asFloat, true, false);
  cam->projectPoints(world, asDouble, true, false);
  // Exact equality is meant: projecting double points into float output must equal the double
  // result rounded once at the end, not a calculation carried out in float.
  for (size_t i = 0; i < world.size(); ++i) EXPECT_EQ(asFloat[i], cv::Point2f(asDouble[i]));
  std::vector<cv::Point2i> integers{{5, 5}};
  EXPECT_THROW(cam->projectPoints(world, integers, true, false), cv::Exception);
  EXPECT_THROW(cam->undistortPoints(asDouble, integers, cv::noArray()), cv::Exception);
  EXPECT_EQ(integers, (std::vector<cv::Point2i>{{5, 5}}));
  // An untyped matrix takes the input's precision; an N x 2 one-channel input is read as points.
  cv::Mat untyped;
  cam->projectPoints(std::vector<cv::Point3f>(world.begin(), world.end()), untyped, true, false);
  EXPECT_EQ(untyped.type(), CV_32FC2);
  std::vector<cv::Point2d> n1, n2;
  cam->undistortPoints(asDouble, n1, cv::noArray());
  // reshape(1) gives the same memory a one-channel N x 2 header, so the numbers are identical and
  // the results must match exactly.
  cam->undistortPoints(cv::Mat(asDouble).reshape(1), n2, cv::noArray());
  EXPECT_EQ(n1, n2);
  // An empty input: projection clears the output, undistortion leaves it.
  cam->projectPoints(std::vector<cv::Point3d>{}, out, true, false);
  EXPECT_TRUE(out.empty());
  out = {{1, 2}};
  cam->undistortPoints(std::vector<cv::Point2d>{}, out, cv::noArray());
  EXPECT_EQ(out.size(), 1u);
}

// ---- invariants ----------------------------------------------------------------------------

// Its record reloads as SingleCameraCalibration, whose rotation vector has been through one
// Rodrigues round trip (vector to matrix and back).
struct SimplePinholeConfig {
  // Through the four-array constructor, whose vector already holds the rotation vector of R (as
  // the stored forms do).
  static Tesk_1_1::SmartPtr<Orvo::CameraSensor> make(int variant) {
    // Variant 0 and the other variants give two cameras of the same kind with different values.
    const Reference ref = referenceOf(variant == 0 ? mildDistortion() : differentValues(mildDistortion()));
    return Tesk_1_1::SmartPtr<Orvo::CameraSensor>(new CameraSensorSimpleCV(ref.K, ref.D, ref.rvec, ref.tvec));
  }
  static std::vector<cv::Point2d> roundTripPixels() { return imageGrid(1.0); }
  // Undistortion ends after a fixed number of steps rather than at convergence, so projecting its
  // result back may miss the pixel by a small remainder.
  static constexpr double kRoundTripPx = 1e-4;
  static constexpr double kDirectionTolerance = 1e-6;
  static constexpr bool kWritesBinary = true;
  static std::vector<int> extrinsicIndices() { return {9, 10, 11, 12, 13, 14}; }
  static std::vector<int> distortionIndices() { return {4, 5, 6, 7, 8}; }
  static constexpr int kFx = 0;
  static constexpr int kFy = 1;
  static std::vector<int> initialIndexMap() { return coupledMap(); }
  static const Tesk_1_1::OrvoClass* binaryClass() { return Orvo::SingleCameraCalibration::Class(); }
  // What the 15 values should be after reloading: entries 0 to 11 pass unchanged, while 12 to 14
  // are converted to a matrix and back here too, so that the expectation contains the same
  // rounding as the reloaded camera.
  static std::vector<double> binaryParams(const std::vector<double>& p) {
    cv::Mat R;
    cv::Rodrigues(cv::Vec3d(p[12], p[13], p[14]), R);
    cv::Vec3d r;
    cv::Rodrigues(R, r);
    std::vector<double> q = p;
    q[12] = r[0];
    q[13] = r[1];
    q[14] = r[2];
    return q;
  }
};

}  // namespace

// Runs the type-parameterised suite from the shared header on this configuration. The first
// argument becomes part of the test names and keeps them apart from those of other camera models
// using the same suite.
INSTANTIATE_TYPED_TEST_SUITE_P(SimplePinhole, CameraModelInvariants, ::testing::Types<SimplePinholeConfig>);
