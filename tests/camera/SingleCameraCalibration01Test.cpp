// The pinhole camera with a correction table: with an empty table it is the pinhole model bit for
// bit; with a constant field it is OpenCV's pinhole shifted by the field; its stored forms.
#include <gtest/gtest.h>

#include <cstring>
#include <opencv2/calib3d.hpp>

#include "CameraModelInvariants.h"
#include "CorrectionTableSupport.h"
#include "TeskMirvane/camera/CameraBinaryRecord.h"
#include "sim/StereoViews.h"

namespace {

using namespace camera_test;
using Tesk_1_1::SmartPtr;

struct Reference {
  cv::Mat K, D, rvec, tvec;
};
// Takes the matrices from the camera itself and derives the rotation vector from its rotation
// matrix, so OpenCV is given the pose the camera really uses, rounding included.
Reference referenceOf(const Orvo::SingleCameraCalibration& cam) {
  Reference r;
  cam.getBestFitCVModel(r.K, r.D);
  cv::Mat R;
  cam.getExtrinsicParameters(R, r.tvec);
  cv::Rodrigues(R, r.rvec);
  return r;
}

// Compares memory instead of values, so 0.0 and -0.0 count as different and two NaNs with the same
// bits as equal. The size check comes first because memcmp reads the length of a from both arrays.
template <class T>
bool sameBits(const std::vector<T>& a, const std::vector<T>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

// The matrix version reads total() * elemSize() bytes in one run, so both matrices must be
// continuous; a view into a larger matrix has gaps between its rows and can't be compared this
// way.
bool sameBits(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() && std::memcmp(a.data, b.data, a.total() * a.elemSize()) == 0;
}

TEST(SingleCameraCalibration_01, EmptyTableActsAsThePinholeModelBitForBit) {
  // Built from the 15 values alone, so there is no correction table and each call below must take
  // the same numerical path as the plain pinhole.
  const SingleCameraCalibration_01 table(strongDistortion());
  const SingleCameraCalibration pinhole(strongDistortion());
  const std::vector<cv::Point3d> world = pointsInFront(pinhole);
  std::vector<cv::Point3f> worldF(world.begin(), world.end());
  for (bool extrinsics : {true, false}) {
    std::vector<cv::Point2d> a, b;
    table.projectPoints(world, a, extrinsics, false);
    pinhole.projectPoints(world, b, extrinsics, false);
    EXPECT_TRUE(sameBits(a, b)) << extrinsics;
    std::vector<cv::Point2f> af, bf;
    table.projectPoints(worldF, af, extrinsics, false);
    pinhole.projectPoints(worldF, bf, extrinsics, false);
    EXPECT_TRUE(sameBits(af, bf)) << extrinsics;
    // Into the other precision, and into an untyped matrix (the hooks' other paths).
    table.projectPoints(worldF, a, extrinsics, false);
    pinhole.projectPoints(worldF, b, extrinsics, false);
    EXPECT_TRUE(sameBits(a, b)) << extrinsics;
    // An untyped matrix leaves the choice of type to the camera, so sameBits compares the chosen
    // type here as well as the numbers.
    cv::Mat am, bm;
    table.projectPoints(world, am, extrinsics, false);
    pinhole.projectPoints(world, bm, extrinsics, false);
    EXPECT_TRUE(sameBits(am, bm)) << extrinsics;
  }
  EXPECT_EQ(table.projectPoint(cv::Point3f(0.1f, -0.2f, 2.0f), true),
            pinhole.projectPoint(cv::Point3f(0.1f, -0.2f, 2.0f), true));

  const std::vector<cv::Point2d> pixels = imageGrid(0.9);
  std::vector<cv::Point2d> na, nb;
  table.undistortPoints(pixels, na, cv::noArray());
  pinhole.undistortPoints(pixels, nb, cv::noArray());
  EXPECT_TRUE(sameBits(na, nb));

  // Both cameras solve for the pose from the same projected points. The solver gets identical
  // input only if both models prepare the points identically, and then its results agree to the
  // last bit.
  std::vector<cv::Point2d> px;
  pinhole.projectPoints(world, px, true, false);
  cv::Mat ra, ta, rb, tb;
  ASSERT_TRUE(table.solvePnP(world, px, ra, ta, false, cv::SOLVEPNP_ITERATIVE));
  ASSERT_TRUE(pinhole.solvePnP(world, px, rb, tb, false, cv::SOLVEPNP_ITERATIVE));
  EXPECT_TRUE(sameBits(ra, rb) && sameBits(ta, tb));
  EXPECT_EQ(parameterVector(table), parameterVector(pinhole));
}

// With the same vector v at every node the model is OpenCV's pinhole shifted by v: projection
// adds v, undistortion takes it off before OpenCV's undistortion.
TEST(SingleCameraCalibration_01, ConstantFieldShiftsOpenCVsPinhole) {
  const cv::Point2d v(0.75, -1.25);
  // The mesh has 120 nodes, 10 in each row and so 12 rows. With equal vectors at all nodes,
  // interpolating between them gives v again, so the position inside a mesh cell has no influence.
  const auto cam = tableCamera(mildDistortion(), kMesh, std::vector<Value>(120, Value(v.x, v.y)));
  const Reference ref = referenceOf(*cam);
  const std::vector<cv::Point3d> world = pointsInFront(*cam);
  std::vector<cv::Point2d> ours, expected;
  cam->projectPoints(world, ours, true, false);
  cv::projectPoints(world, ref.rvec, ref.tvec, ref.K, ref.D, expected);
  double projection = 0;
  for (size_t i = 0; i < world.size(); ++i) projection = std::max(projection, cv::norm(ours[i] - (expected[i] + v)));

  const std::vector<cv::Point2d> pixels = imageGrid(0.9);
  std::vector<cv::Point2d> shifted, n, nExpected;
  // The correction happens in pixels before the lens model is inverted, so OpenCV has to be given
  // the pixels with v already taken off; subtracting something from its normalised result would
  // not be equivalent.
  for (const auto& p : pixels) shifted.push_back(p - v);
  cam->undistortPoints(pixels, n, cv::noArray());
  cv::undistortPoints(shifted, nExpected, ref.K, ref.D);
  const double undistortion = maxDistance(n, nExpected);
  std::printf("constant field: projection %.3g px, undistortion %.3g from OpenCV's shifted by v\n", projection,
              undistortion);
  // v enters in single precision (0.75 and -1.25 are exact there).
  EXPECT_LT(projection, 1e-9);
  EXPECT_LT(undistortion, 1e-15);
}

TEST(SingleCameraCalibration_01, BinaryRecordLayoutAndRoundTrip) {
  const std::vector<Value> values = nodeValues(kMesh, radialField);
  // The values rounded to float by OpenCV (g++ 12 at -O2 folds a float round trip of values it
  // can compute at compile time away, so the test does not round them itself).
  cv::Mat rounded;
  // The inner matrix is only a header over the vector's own memory, 120 rows of x and y. The
  // const_cast is needed because cv::Mat takes a non-const pointer; convertTo just reads from it
  // and writes into rounded.
  cv::Mat(static_cast<int>(values.size()), 2, CV_64F, const_cast<Value*>(values.data())).convertTo(rounded, CV_32F);
  const auto cam = SmartPtr<SingleCameraCalibration_01>(
      new SingleCameraCalibration_01(tableCalibration(mildDistortion(), kMesh, values, 3)));
  // The channel id and the fixed distortion are set so that their absence after reading can be
  // seen: the record has no place for either, and the camera read back has id -1 and a fresh index
  // map.
  cam->setChannelID(4);
  cam->fixDistortion(true);
  // One byte is already in the buffer to show that toBinary appends and does not clear it. All
  // positions below are therefore shifted by one.
  std::vector<char> bytes{'x'};
  cam->toBinary(bytes);
  // After the extra byte come the 10-byte header, a fixed part of 144 bytes (2 for the minor
  // version, 120 for the 15 doubles, 22 for the table description) and 120 nodes of two 4-byte
  // floats, which make 960.
  ASSERT_EQ(bytes.size(), 1u + 10 + 144 + 960);
  Orvo::BinaryRecordReader reader(bytes.cbegin() + 1, bytes.cend());
  uint32_t magic, headerLength, width, height, count, reserved, offset;
  uint16_t type, minor, perRow;
  reader.u32(magic);
  reader.u16(type);
  reader.u32(headerLength);
  // The header length of 10 covers the magic, the type and the length field itself, so the minor
  // version is already the first field after the header.
  reader.u16(minor);
  EXPECT_EQ(magic, Orvo::CameraSensorBinaryHeader::kMagic);
  EXPECT_EQ(type, 1);
  EXPECT_EQ(headerLength, 10u);
  EXPECT_EQ(minor, 0) << "the record always carries minor version 0";
  const std::vector<double> p = parameterVector(*cam);
  for (int i = 0; i < 15; ++i) {
    double d;
    reader.f64(d);
    EXPECT_EQ(d, p[i]) << i;
  }
  reader.u32(width);
  reader.u32(height);
  reader.u16(perRow);
  reader.u32(count);
  reader.u32(reserved);
  // The offset is counted from the end of the header: 144 is the length of the fixed part, so the
  // first node value follows directly.
  reader.u32(offset);
  EXPECT_EQ(width, 1280u);
  EXPECT_EQ(height, 1024u);
  EXPECT_EQ(perRow, 10);
  EXPECT_EQ(count, 120u);
  EXPECT_EQ(reserved, 0u);
  EXPECT_EQ(offset, 144u);
  float x, y;
  reader.f32(x);
  reader.f32(y);
  EXPECT_EQ(x, rounded.at<float>(0, 0));
  EXPECT_EQ(y, rounded.at<float>(0, 1));

  // Reading starts at the magic, behind the extra byte, and must consume the record exactly. The
  // iterator is advanced by the call, so a caller can continue with whatever follows.
  auto it = bytes.cbegin() + 1;
  const auto back = Orvo::CameraSensor::createFromBinary(it, bytes.cend());
  ASSERT_TRUE(back);
  EXPECT_TRUE(it == bytes.cend());
  const auto* read = dynamic_cast<const SingleCameraCalibration_01*>(back.get());
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(parameterVector(*read), p);
  EXPECT_EQ(read->getSensorResolution(), Tesk_1_1::SVec2d<unsigned int>(1280, 1024));
  EXPECT_EQ(read->getChannelID(), -1);
  // Unlike in the simple pinhole, fy has a slot of its own here, so the expected map is simply 0
  // to 14.
  std::vector<int> own(15);
  std::iota(own.begin(), own.end(), 0);
  EXPECT_EQ(indexMapOf(*read), own);
  const TableBasedDistortionCorrection table = read->getTableBasedDistortionCorrection();
  EXPECT_EQ(table.getMeshGridParams(), kMesh);
  const auto readValues = table.getInterpolationValues();
  ASSERT_EQ(readValues.size(), 120u);
  // The nodes went through single precision in the record, so they must equal the rounded values,
  // not the doubles the table was built from.
  for (size_t n = 0; n < 120; ++n)
    EXPECT_EQ(readValues[n],
              Value(rounded.at<float>(static_cast<int>(n), 0), rounded.at<float>(static_cast<int>(n), 1)))
        << n;
  const auto readStored = read->getContainer();
  const auto* readCalib = Orvo::containerCast<Orvo::SingleCalibrationContainer_01>(readStored->getField(L"calib_01"));
  ASSERT_NE(readCalib, nullptr);
  EXPECT_EQ(readCalib->minorVersion(), 0);

  // A model from the 15 values alone: N = 0 and 0 points per row; it reads back without a table.
  std::vector<char> plain;
  // The record without a table is just the header and the fixed part. With no extra byte in front,
  // the points per row start at 10 + 130 and the node count at 10 + 132.
  SingleCameraCalibration_01(mildDistortion()).toBinary(plain);
  ASSERT_EQ(plain.size(), 10u + 144);
  EXPECT_EQ(plain[10 + 130], 0);
  EXPECT_EQ(plain[10 + 132], 0);
  it = plain.cbegin();
  const auto plainBack = Orvo::CameraSensor::createFromBinary(it, plain.cend());
  ASSERT_TRUE(plainBack);
  EXPECT_TRUE(dynamic_cast<const SingleCameraCalibration_01&>(*plainBack)
                  .getTableBasedDistortionCorrection()
                  .getUndistortionCorrection()
                  .empty());
}

TEST(SingleCameraCalibration_01, ContainerKeepsTheMinorVersionAndTheTable) {
  const std::vector<Value> values = nodeValues(kMesh, radialField);
  // The last argument is the minor version 3. The container keeps it, whereas the binary record
  // above writes 0 whatever the calibration held.
  const SingleCameraCalibration_01 cam(tableCalibration(mildDistortion(), kMesh, values, 3));
  const auto stored = cam.getContainer();
  EXPECT_EQ(stored->majorVersion(), 1);
  const auto* calib = Orvo::containerCast<Orvo::SingleCalibrationContainer_01>(stored->getField(L"calib_01"));
  ASSERT_NE(calib, nullptr);
  EXPECT_EQ(calib->minorVersion(), 3);
  EXPECT_EQ(calib->tableBasedCorrPtsInOneRow(), 10);
  // The container holds the nodes in double precision, so they compare equal to the originals
  // without any rounding.
  EXPECT_EQ(calib->tableBasedCorrValues(), values);
  EXPECT_EQ(calib->sensorResolution(), Tesk_1_1::SVec2d<unsigned int>(1280, 1024));
  const auto back = Orvo::CameraSensor::createFromContainer(stored);
  ASSERT_TRUE(back);
  // Container to camera and back to a container must lose nothing, which isEqualTo checks over the
  // whole content and not field by field.
  const auto again = back->getContainer();
  EXPECT_TRUE(again->isEqualTo(*stored));

  // The 15-value model: resolution (0, 0), minor version 0, no table.
  const auto blankStored = SingleCameraCalibration_01(mildDistortion()).getContainer();
  const auto* blank = Orvo::containerCast<Orvo::SingleCalibrationContainer_01>(blankStored->getField(L"calib_01"));
  ASSERT_NE(blank, nullptr);
  EXPECT_EQ(blank->sensorResolution(), Tesk_1_1::SVec2d<unsigned int>(0, 0));
  EXPECT_EQ(blank->minorVersion(), 0);
  EXPECT_EQ(blank->tableBasedCorrPtsInOneRow(), 0);
  EXPECT_TRUE(blank->tableBasedCorrValues().empty());
}

// Exposes the protected copying constructor, which resets the index map.
struct CopyingTableCamera : SingleCameraCalibration_01 {
  explicit CopyingTableCamera(SmartPtr<const SingleCameraCalibration_01> src) : SingleCameraCalibration_01(src) {}
};

// A camera modifier's copies come from duplicate(): it keeps the user's fixings.
TEST(SingleCameraCalibration_01, DuplicateKeepsTheIndexMapAndIsIndependent) {
  const auto cam = tableCamera(mildDistortion(), kMesh, nodeValues(kMesh, radialField));
  cam->setChannelID(9);
  cam->fixExtrinsicParameters(true);
  cam->fixSameFocalLength(true);
  const auto copy = cam->duplicate();
  EXPECT_EQ(indexMapOf(*copy), indexMapOf(*cam));
  EXPECT_EQ(copy->getChannelID(), 9);
  EXPECT_EQ(copy->getClassType(), SingleCameraCalibration_01::Class());
  EXPECT_EQ(indexMapOf(*cam->clone()), indexMapOf(*cam));

  // The copying constructor gives up the fixings and the coupling but keeps the channel id and the
  // table. The simple pinhole's copying constructor differs: it leaves the channel id behind.
  const CopyingTableCamera reset(cam);
  std::vector<int> own(15);
  std::iota(own.begin(), own.end(), 0);
  EXPECT_EQ(indexMapOf(reset), own);
  EXPECT_EQ(reset.getChannelID(), 9);
  EXPECT_EQ(reset.getTableBasedDistortionCorrection().getInterpolationValues(),
            cam->getTableBasedDistortionCorrection().getInterpolationValues());

  // Deep copies: a change of the copy's pose leaves the source alone.
  std::vector<double> p = parameterVector(*copy);
  p[9] += 1.0;
  copy->initFromParamsVector(p);
  Tesk_1_1::Mat4d<double> m = copy->getTrafo();
  m(0, 3) = 42;
  copy->fromTrafo(m);
  EXPECT_NE(parameterVector(*cam)[9], 42.0);
  EXPECT_NE(parameterVector(*cam)[9], p[9]);

  // Moves leave the source able to project.
  SingleCameraCalibration_01 source(mildDistortion());
  const SingleCameraCalibration_01 moved(std::move(source));
  std::vector<cv::Point2d> a, b;
  // The moved-from camera is used deliberately: it has to project the point to the same pixel as
  // the camera it was moved into, so a move must not strip it of its matrices.
  source.projectPoints(std::vector<cv::Point3d>{{0, 0, 1}}, a, true, false);  // NOLINT(bugprone-use-after-move)
  moved.projectPoints(std::vector<cv::Point3d>{{0, 0, 1}}, b, true, false);
  EXPECT_EQ(a, b);
}

// Stereo calibration sees the image points corrected by each camera's table.
TEST(SingleCameraCalibration_01, StereoCalibrationCorrectsThePointsByTheTables) {
  const Basic first = mildDistortion();
  const Basic second = differentValues(mildDistortion());
  const Reference r1 = referenceOf(SingleCameraCalibration(first)), r2 = referenceOf(SingleCameraCalibration(second));
  cv::Mat relR;
  cv::Rodrigues(cv::Vec3d(0.01, -0.08, 0.005), relR);
  const cv::Mat relT = (cv::Mat_<double>(3, 1) << -0.15, 0.003, 0.01);
  const mirvane_sim::StereoViews views = mirvane_sim::stereoBoardViews(r1.K, r1.D, r2.K, r2.D, relR, relT, 8, 31);
  // Measured points: the pinhole points moved by each table's constant field.
  const cv::Point2f v1(0.75f, -0.5f), v2(-1.25f, 0.25f);
  // Works on a copy of the nested lists, so the views stay as generated and the same lambda serves
  // to add a field and to take it off again.
  auto moved = [](const std::vector<std::vector<cv::Point2f>>& lists, cv::Point2f by) {
    std::vector<std::vector<cv::Point2f>> out = lists;
    for (auto& list : out)
      for (auto& p : list) p += by;
    return out;
  };
  const auto measured1 = moved(views.image1, v1), measured2 = moved(views.image2, v2);
  const auto cam1 = tableCamera(first, kMesh, std::vector<Value>(120, Value(v1.x, v1.y)));
  const auto cam2 = tableCamera(second, kMesh, std::vector<Value>(120, Value(v2.x, v2.y)));
  const cv::TermCriteria criteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 100, 1e-12);
  cv::Mat R, T, E, F;
  // Both cameras are already calibrated, so their intrinsics are held fixed and only the relative
  // rotation and translation are estimated.
  const double rms = cam1->stereoCalibrate(views.object, measured1, measured2, cam2, cv::Size(1280, 1024), R, T, E, F,
                                           criteria, cv::CALIB_FIX_INTRINSIC);
  // Cloned because cv::stereoCalibrate takes the camera matrices and distortions as input and
  // output; passing r1 and r2 directly would hand it their own data.
  cv::Mat K1 = r1.K.clone(), D1 = r1.D.clone(), K2 = r2.K.clone(), D2 = r2.D.clone(), Rr, Tr, Er, Fr;
  // The reference subtracts the fields from the measured points rather than using the generated
  // ones. Adding and then subtracting in float need not return the original bits, and the exact
  // comparisons below need the same rounding on both sides. OpenCV also takes the flags before the
  // criteria, the reverse of the camera's method.
  const double rmsReference =
      cv::stereoCalibrate(views.object, moved(measured1, -v1), moved(measured2, -v2), K1, D1, K2, D2,
                          cv::Size(1280, 1024), Rr, Tr, Er, Fr, cv::CALIB_FIX_INTRINSIC, criteria);
  EXPECT_EQ(rms, rmsReference);
  EXPECT_TRUE(sameBits(R, Rr) && sameBits(T, Tr));
  EXPECT_LT(rms, 1e-3);
}

// ---- invariants ----------------------------------------------------------------------------

// With the radial field as its table. Projection distorts by the table once and undistortion
// corrects once at the measured point, so a round trip misses by the change of the field between
// the two positions (its gradient is below 0.006, the field below 1.7 px).
struct TablePinholeConfig {
  // Both variants carry the same table and differ only in their 15 pinhole values.
  static Tesk_1_1::SmartPtr<Orvo::CameraSensor> make(int variant) {
    const Basic b = variant == 0 ? mildDistortion() : differentValues(mildDistortion());
    return tableCamera(b, kMesh, nodeValues(kMesh, radialField));
  }
  static std::vector<cv::Point2d> roundTripPixels() { return imageGrid(0.9); }
  // Follows from the bounds given above: a field below 1.7 px times a gradient below 0.006 changes
  // by at most about 0.0102 px between the two positions, so 0.02 leaves roughly a factor of two.
  // A stronger field would need a wider limit.
  static constexpr double kRoundTripPx = 0.02;
  static constexpr double kDirectionTolerance = 2e-5;
  static constexpr bool kWritesBinary = true;
  static std::vector<int> extrinsicIndices() { return {9, 10, 11, 12, 13, 14}; }
  static std::vector<int> distortionIndices() { return {4, 5, 6, 7, 8}; }
  // Position of fx and fy in the parameter vector. Unlike SimplePinholeConfig, this configuration
  // names no initial index map, binary class or expected binary values, so the suite has to manage
  // without them.
  static constexpr int kFx = 0;
  static constexpr int kFy = 1;
};

}  // namespace

// Runs the same shared suite on the table camera. The prefix must differ from those of the other
// instantiations so that the test names stay unique.
INSTANTIATE_TYPED_TEST_SUITE_P(TablePinhole, CameraModelInvariants, ::testing::Types<TablePinholeConfig>);
