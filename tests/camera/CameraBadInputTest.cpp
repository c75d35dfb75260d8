// Bad input to the camera models: each case changes one argument of a good call and expects one
// clear error (OpenCV's assertion error with the condition and the qualified function name).
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "CameraTestSupport.h"
#include "OrvoLib/Exceptions.h"
#include "TeskMirvane/camera/DistanceDependentRadialCorrection.h"
#include "TeskMirvane/camera/SingleCameraCalibration.h"

namespace {

using namespace camera_test;
using Tesk_1_1::SmartPtr;

struct Case {
  const char* name;
  std::function<void()> call;
  const char* function;   // qualified name recorded in the error
  const char* condition;  // part of the failed condition
};

void expectAssertion(const Case& c) {
  try {
    c.call();
    ADD_FAILURE() << c.name << ": no error";
  } catch (const cv::Exception& e) {
    EXPECT_EQ(e.code, cv::Error::StsAssert) << c.name;
    EXPECT_EQ(e.func, c.function) << c.name;
    EXPECT_NE(e.err.find(c.condition), std::string::npos) << c.name << ": " << e.err;
  }
}

TEST(CameraBadInput, ShapeChecksRaiseOpenCVsAssertion) {
  const SingleCameraCalibration cam(mildDistortion());
  const std::vector<cv::Point3d> world = pointsInFront(cam, 4);
  const std::vector<cv::Point2d> pixels = imageGrid(0.5, 2);
  const cv::Mat rvec = cv::Mat::zeros(3, 1, CV_64F), tvec = cv::Mat::zeros(3, 1, CV_64F);

  SingleCameraCalibration badR(mildDistortion());
  badR.setExtrinsicParameters(cv::Mat::eye(2, 2, CV_64F), tvec);
  SingleCameraCalibration badT(mildDistortion());
  badT.setExtrinsicParameters(cv::Mat::eye(3, 3, CV_64F), cv::Mat::zeros(4, 1, CV_64F));
  cv::Mat K, D;
  cam.getBestFitCVModel(K, D);
  const SingleCameraCalibration fourCoefficients(K, D.rowRange(0, 4), cv::noArray(), cv::noArray());

  const Case cases[] = {
      {"integer point output",
       [&] {
         std::vector<cv::Point2i> out;
         cam.projectPoints(world, out, true, false);
       },
       "Orvo::SingleCameraCalibration::projectPoints", "depth == CV_32F"},
      {"8-bit matrix output",
       [&] {
         cv::Mat out(4, 1, CV_8UC2);
         cam.projectPoints(world, out, true, false);
       },
       "Orvo::SingleCameraCalibration::projectPoints", "depth == CV_32F"},
      {"integer ray output",
       [&] {
         std::vector<cv::Point3i> rays;
         cam.rayReconstruction(pixels, rays, true);
       },
       "Orvo::SingleCameraCalibration::rayReconstruction", "depth == CV_32F"},
      {"integer ray output, base form",
       [&] {
         std::vector<cv::Point3i> rays;
         cam.Orvo::CameraSensor::rayReconstruction(pixels, rays, true, cv::noArray());
       },
       "Orvo::CameraSensor::rayReconstruction", "depth == CV_32F"},
      {"2x2 rotation", [&] { Orvo::transformPoints(cv::Mat::eye(2, 2, CV_64F), tvec, world); }, "Orvo::transformPoints",
       "rotation"},
      {"four-value translation", [&] { Orvo::transformPoints(rvec, cv::Mat::zeros(4, 1, CV_64F), world); },
       "Orvo::transformPoints", "isThreeValues(translation)"},
      {"2x2 extrinsic rotation", [&] { badR.to(cv::Point3d(1, 2, 3)); }, "Orvo::CameraSensor::rotationMatrix",
       "R_.rows == 3"},
      {"2x2 extrinsic rotation in the parameter vector", [&] { badR.getBasicRepresentation(); },
       "Orvo::SingleCameraCalibration::getBasicRepresentation", "R_.rows == 3"},
      {"four-value extrinsic translation", [&] { badT.to(cv::Point3d(1, 2, 3)); },
       "Orvo::CameraSensor::translationVector", "isThreeValues(t_)"},
      {"four distortion coefficients in the parameter vector",
       [&] {
         std::vector<int> map;
         fourCoefficients.getParamsVector(map);
       },
       "Orvo::SingleCameraCalibration::getBasicRepresentation", "D_.total() == 5"},
      {"four distortion coefficients in the camera parameters",
       [&] {
         Tesk_1_1::Mat4d<double> m;
         std::vector<double> d;
         fourCoefficients.getSFMCameraParams(m, d);
       },
       "Orvo::SingleCameraCalibration::getSFMCameraParams", "D_.total() == 5"},
      {"no other camera",
       [&] {
         std::vector<Tesk_1_1::Vec3d<double>> pts;
         cam.stereoIntersect(SmartPtr<const SingleCameraCalibration>(), {}, {}, pts, nullptr);
       },
       "Orvo::SingleCameraCalibration::stereoIntersect", "other.get() != nullptr"},
  };
  for (const Case& c : cases) expectAssertion(c);
}

TEST(CameraBadInput, FailedWritersLeaveTheOutputAlone) {
  cv::Mat K, D;
  SingleCameraCalibration(mildDistortion()).getBestFitCVModel(K, D);
  const SingleCameraCalibration fourCoefficients(K, D.rowRange(0, 4), cv::noArray(), cv::noArray());
  std::vector<char> bytes{'k'};
  EXPECT_THROW(fourCoefficients.toBinary(bytes), cv::Exception);
  EXPECT_EQ(bytes, std::vector<char>{'k'});

  // Image points that the undistortion refuses: the intersections keep what they held.
  const std::vector<cv::Point2i> integerPixels{{600, 500}, {700, 400}};
  for (bool base : {false, true}) {
    std::vector<cv::Point3f> hits{{1, 2, 3}};
    const SingleCameraCalibration cam(mildDistortion());
    if (base)
      EXPECT_THROW(cam.Orvo::CameraSensor::getPlaneIntersetionPts(integerPixels, {0, 0, 2}, {0, 0, 1}, hits),
                   cv::Exception);
    else
      EXPECT_THROW(cam.getPlaneIntersetionPts(integerPixels, {0, 0, 2}, {0, 0, 1}, hits), cv::Exception);
    EXPECT_EQ(hits, (std::vector<cv::Point3f>{{1, 2, 3}})) << base;
  }
}

TEST(CameraBadInput, BlankModelAndMissingSources) {
  // A blank model has no camera matrix: OpenCV's own error passes through, and the output keeps
  // what it held.
  const SingleCameraCalibration blank;
  std::vector<cv::Point2d> out{{1, 2}};
  EXPECT_THROW(blank.projectPoints(std::vector<cv::Point3d>{{0, 0, 1}, {1, 1, 2}}, out, false, false), cv::Exception);
  EXPECT_EQ(out, (std::vector<cv::Point2d>{{1, 2}}));
  EXPECT_THROW(blank.undistortPoints(std::vector<cv::Point2d>{{600, 500}, {10, 20}}, out, cv::noArray()),
               cv::Exception);
  EXPECT_EQ(out, (std::vector<cv::Point2d>{{1, 2}}));
  EXPECT_THROW(SingleCameraCalibration(SmartPtr<const Orvo::SingleCalibrationContainer>()),
               Orvo::InternalErrorException);
  EXPECT_THROW(SingleCameraCalibration(SmartPtr<const SingleCameraCalibration>()), Orvo::InternalErrorException);
}

// ---- stereo calibration and the pair correction ----------------------------------------

// A small rig: three views of a board of 20 points in both cameras.
struct SmallRig {
  SmartPtr<SingleCameraCalibration> first{new SingleCameraCalibration(mildDistortion())};
  SmartPtr<SingleCameraCalibration> second{new SingleCameraCalibration(strongDistortion())};
  std::vector<std::vector<cv::Point3f>> object;
  std::vector<std::vector<cv::Point2f>> image1, image2;
  std::vector<double> params1, params2;

  SmallRig() {
    std::vector<cv::Point3f> board;
    for (int i = 0; i < 5; ++i)
      for (int j = 0; j < 4; ++j) board.emplace_back(0.05f * i, 0.05f * j, 0.0f);
    cv::Mat K1, D1, K2, D2;
    first->getBestFitCVModel(K1, D1);
    second->getBestFitCVModel(K2, D2);
    for (int v = 0; v < 3; ++v) {
      const cv::Vec3d r(0.1 * v, -0.2 + 0.1 * v, 0.05), t(-0.1, -0.08, 1.0 + 0.2 * v);
      std::vector<cv::Point2f> p1, p2;
      cv::projectPoints(board, r, t, K1, D1, p1);
      cv::projectPoints(board, r, t + cv::Vec3d(-0.1, 0, 0), K2, D2, p2);
      object.push_back(board);
      image1.push_back(p1);
      image2.push_back(p2);
    }
    std::vector<int> map;
    params1 = first->getParamsVector(map);
    params2 = second->getParamsVector(map);
  }

  double calibrate(cv::InputArray objectPoints, cv::InputArray points1, cv::InputArray points2,
                   SmartPtr<SingleCameraCalibration> other, int flags) {
    cv::Mat R, T, E, F;
    return first->stereoCalibrate(objectPoints, points1, points2, other, kImageSize, R, T, E, F,
                                  cv::TermCriteria(cv::TermCriteria::COUNT, 5, 0), flags);
  }

  void expectUnchanged(const char* what) const {
    std::vector<int> map;
    EXPECT_EQ(first->getParamsVector(map), params1) << what;
    EXPECT_EQ(second->getParamsVector(map), params2) << what;
  }
};

TEST(CameraBadInput, StereoCalibrationLeavesBothCamerasAsTheyWere) {
  SmallRig rig;
  const char* kFunction = "Orvo::SingleCameraCalibration::stereoCalibrate";
  const std::vector<std::vector<cv::Point3f>> threeChannelViews(3, std::vector<cv::Point3f>(20));
  const std::vector<std::vector<cv::Point2i>> integerViews(3, std::vector<cv::Point2i>(20));
  const cv::Mat oneMatrix(rig.image1.front());
  const Case cases[] = {
      {"no other camera", [&] { rig.calibrate(rig.object, rig.image1, rig.image2, nullptr, cv::CALIB_FIX_INTRINSIC); },
       kFunction, "other.get() != nullptr"},
      {"image points in one matrix",
       [&] { rig.calibrate(rig.object, oneMatrix, rig.image2, rig.second, cv::CALIB_FIX_INTRINSIC); }, kFunction,
       "isListOfViews"},
      {"3-D image points",
       [&] { rig.calibrate(rig.object, rig.image1, threeChannelViews, rig.second, cv::CALIB_FIX_INTRINSIC); },
       kFunction, "isPointList"},
      {"integer image points",
       [&] { rig.calibrate(rig.object, integerViews, rig.image2, rig.second, cv::CALIB_FIX_INTRINSIC); }, kFunction,
       "isPointList"},
  };
  for (const Case& c : cases) {
    expectAssertion(c);
    rig.expectUnchanged(c.name);
  }
  // Flags that select more than five distortion coefficients, even with the intrinsics fixed.
  for (int flag : {cv::CALIB_RATIONAL_MODEL, cv::CALIB_THIN_PRISM_MODEL, cv::CALIB_TILTED_MODEL}) {
    expectAssertion(
        {"longer distortion model",
         [&] { rig.calibrate(rig.object, rig.image1, rig.image2, rig.second, flag | cv::CALIB_FIX_INTRINSIC); },
         kFunction, "CALIB_RATIONAL_MODEL"});
    rig.expectUnchanged("longer distortion model");
  }

  // A view missing in the second list.
  std::vector<std::vector<cv::Point2f>> shorter = rig.image2;
  shorter.pop_back();
  try {
    rig.calibrate(rig.object, rig.image1, shorter, rig.second, 0);
    ADD_FAILURE() << "no error";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "invalid vector subscript");
  }
  rig.expectUnchanged("missing view");

  // OpenCV takes single-precision object points only; its error passes through.
  std::vector<std::vector<cv::Point3d>> wideObject;
  for (const auto& view : rig.object) wideObject.emplace_back(view.begin(), view.end());
  try {
    rig.calibrate(wideObject, rig.image1, rig.image2, rig.second, 0);
    ADD_FAILURE() << "no error";
  } catch (const cv::Exception& e) {
    EXPECT_EQ(e.code, cv::Error::StsUnsupportedFormat);
  }
  rig.expectUnchanged("double object points");
  // Inconsistent point counts: OpenCV's error, after the conversions.
  std::vector<std::vector<cv::Point2f>> fewerPoints = rig.image2;
  fewerPoints[1].pop_back();
  EXPECT_THROW(rig.calibrate(rig.object, rig.image1, fewerPoints, rig.second, 0), cv::Exception);
  rig.expectUnchanged("fewer points in one view");

  // The same lists are fine.
  EXPECT_LT(rig.calibrate(rig.object, rig.image1, rig.image2, rig.second, cv::CALIB_FIX_INTRINSIC), 1e-3);

  expectAssertion({"no other camera to rectify with",
                   [&] {
                     cv::Mat R1, R2, P1, P2, Q;
                     rig.first->stereoRectify(nullptr, kImageSize, cv::Mat::eye(3, 3, CV_64F),
                                              cv::Mat::zeros(3, 1, CV_64F), R1, R2, P1, P2, Q, 0, -1, cv::Size(),
                                              nullptr, nullptr);
                   },
                   "Orvo::SingleCameraCalibration::stereoRectify", "other.get() != nullptr"});
}

TEST(CameraBadInput, PairCorrectionRefusesMissingInputAndChangesNothing) {
  using Orvo::DistanceDependentRadialCorrection;
  const SmartPtr<const SingleCameraCalibration> cam1(new SingleCameraCalibration(mildDistortion()));
  const SmartPtr<const SingleCameraCalibration> cam2(new SingleCameraCalibration(strongDistortion()));
  const std::vector<cv::Vec2f> three{{600, 500}, {700, 520}, {650, 610}}, two{{580, 500}, {690, 520}};

  DistanceDependentRadialCorrection correction;
  correction.setMeasurements(4, three, three);
  EXPECT_THROW(correction.setMeasurements(4, three, two), Orvo::InternalErrorException);
  EXPECT_THROW(correction.setMeasurements(4, two, three), Orvo::InternalErrorException);
  ASSERT_EQ(correction.measurements().size(), 3u);
  EXPECT_EQ(correction.measurements()[2].y2, 610.0);

  double before = -7, after = -7;
  SmartPtr<SingleCameraCalibration> c1, c2;
  EXPECT_THROW(correction.calcCorrections(&before, &after), Orvo::InternalErrorException);  // no cameras
  correction.setCameras(cam1, nullptr);
  EXPECT_THROW(correction.calcCorrections(&before, &after), Orvo::InternalErrorException);
  DistanceDependentRadialCorrection empty;
  empty.setCameras(cam1, cam2);
  EXPECT_THROW(empty.calcCorrections(&before, &after), Orvo::InternalErrorException);  // no measurements
  EXPECT_EQ(before, -7.0);
  EXPECT_EQ(after, -7.0);
  EXPECT_EQ(correction.measurements().size(), 3u);
  EXPECT_TRUE(empty.measurements().empty());
  correction.getCorrected(c1, c2);
  EXPECT_FALSE(c1 || c2);
  empty.getCorrected(c1, c2);
  EXPECT_FALSE(c1 || c2);
  EXPECT_THROW(DistanceDependentRadialCorrection::FitFunctor(nullptr, cam2, correction.measurements()),
               Orvo::InternalErrorException);
}

}  // namespace

// ---- correction-table, simple pinhole and fisheye models ---------------------------------------

#include <random>

#include "CorrectionTableSupport.h"
#include "TeskMirvane/camera/CameraSensorFisheyeCV.h"
#include "TeskMirvane/camera/CameraSensorSimpleCV.h"
#include "TeskMirvane/persistence/CameraSensorFisheyeCont.h"
#include "TeskMirvane/persistence/MatrixContainer.h"

namespace {

using namespace camera_test;
using Iter = std::vector<char>::const_iterator;

const Mesh kSmallMesh(640, 480, 4);  // 30 nodes

std::vector<char> tableRecord() {
  std::vector<char> bytes;
  tableCamera(mildDistortion(), kSmallMesh, nodeValues(kSmallMesh, radialField))->toBinary(bytes);
  return bytes;
}

// A u16 or u32 field of the table block (offsets from the block start, behind the header).
void setField(std::vector<char>& bytes, size_t blockOffset, uint64_t value, int width) {
  for (int k = 0; k < width; ++k) bytes[10 + blockOffset + k] = static_cast<char>((value >> (8 * k)) & 0xFF);
}

TEST(CameraBadInput, TableRecordsThatDoNotFitOrDisagreeWithTheirMesh) {
  const std::vector<char> good = tableRecord();
  ASSERT_EQ(good.size(), 10u + 144 + 240);
  auto with = [&](size_t blockOffset, uint64_t value, int width) {
    std::vector<char> v = good;
    setField(v, blockOffset, value, width);
    return v;
  };
  struct Case {
    const char* name;
    std::vector<char> bytes;
    std::ptrdiff_t iteratorMoves;  // -1: not at all
  };
  const Case cases[] = {
      // The value table lies outside the buffer, or over the block: nothing is read.
      {"N one past the buffer", with(132, 31, 4), -1},
      {"N = 0xFFFFFFFF", with(132, 0xFFFFFFFFu, 4), -1},
      {"offset 0", with(140, 0, 4), -1},
      {"offset 143", with(140, 143, 4), -1},
      {"offset one past the table's room", with(140, 145, 4), -1},
      {"offset 0xFFFFFFFF", with(140, 0xFFFFFFFFu, 4), -1},
      {"block cut short", std::vector<char>(good.begin(), good.begin() + 10 + 143), -1},
      {"table cut short", std::vector<char>(good.begin(), good.end() - 1), -1},
      // The table fits but does not match the mesh: no camera, the record is passed over.
      {"N below the node count", with(132, 29, 4), 10 + 144 + 8 * 29},
      {"points per row changed", with(130, 5, 2), 10 + 144 + 240},
      {"width changed", with(122, 1000, 4), 10 + 144 + 240},
      {"height of 0", with(126, 0, 4), 10 + 144 + 240},
      {"points per row of 0xFFFF", with(130, 0xFFFF, 2), 10 + 144 + 240},
  };
  for (const Case& c : cases) {
    // Exactly sized buffers: a read past the end is a heap overflow under the sanitizer.
    const std::unique_ptr<std::vector<char>> exact(new std::vector<char>(c.bytes));
    Iter it = exact->cbegin();
    EXPECT_FALSE(Orvo::CameraSensor::createFromBinary(it, exact->cend())) << c.name;
    EXPECT_EQ(it - exact->cbegin(), c.iteratorMoves < 0 ? 0 : c.iteratorMoves) << c.name;
  }

  // A table behind a gap (offset above 144) is read; the record ends after it.
  std::vector<char> gap = with(140, 152, 4);
  gap.insert(gap.begin() + 10 + 144, 8, 'g');
  Iter it = gap.cbegin();
  const auto cam = Orvo::CameraSensor::createFromBinary(it, gap.cend());
  ASSERT_TRUE(cam);
  EXPECT_TRUE(it == gap.cend());
  EXPECT_EQ(dynamic_cast<const SingleCameraCalibration_01&>(*cam)
                .getTableBasedDistortionCorrection()
                .getInterpolationValues()
                .size(),
            30u);
}

TEST(CameraBadInput, RandomTableRecordsNeverCrash) {
  const std::vector<char> good = tableRecord();
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<size_t> length(0, good.size() + 16);
  int read = 0;
  for (int round = 0; round < 2000; ++round) {
    std::vector<char> bytes(length(rng));
    for (char& c : bytes) c = static_cast<char>(byte(rng));
    // Mostly a valid header of type 1, often the good block with a few bytes changed.
    const size_t keep = std::min(bytes.size(), round % 2 ? good.size() : size_t(10));
    std::copy(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(keep), bytes.begin());
    for (int k = 0; k < 3 && !bytes.empty(); ++k) bytes[rng() % bytes.size()] = static_cast<char>(byte(rng));
    const std::unique_ptr<std::vector<char>> exact(new std::vector<char>(bytes));
    Iter it = exact->cbegin();
    const auto cam = Orvo::CameraSensor::createFromBinary(it, exact->cend());
    ASSERT_TRUE(it >= exact->cbegin() && it <= exact->cend());
    if (cam) ++read;
  }
  EXPECT_GT(read, 10) << "records that survive their changes are read";
}

TEST(CameraBadInput, ContainersWithoutTheRightChildGiveNoCamera) {
  auto outerOf = [](int version, Orvo::AttrContainer* child, const wchar_t* name) {
    SmartPtr<Orvo::SingleCalibrationContainer> outer(new Orvo::SingleCalibrationContainer);
    outer->init(0, nullptr);
    outer->majorVersion(version);
    if (child) {
      child->init(0, nullptr);
      outer->addField(child, name, Orvo::AttrContainer::kDynamicFieldFlags);
    }
    return outer;
  };
  struct Case {
    const char* name;
    SmartPtr<Orvo::SingleCalibrationContainer> c;
  };
  const Case cases[] = {
      {"version 1 without a child", outerOf(1, nullptr, L"")},
      {"version 1 with a pinhole child", outerOf(1, new Orvo::SingleCalibrationContainer_00, L"calib_01")},
      {"version 1 with its child under another name", outerOf(1, new Orvo::SingleCalibrationContainer_01, L"calib_00")},
      {"version 3 without a child", outerOf(3, nullptr, L"")},
      {"version 3 with a pinhole child", outerOf(3, new Orvo::SingleCalibrationContainer_00, L"calib_03")},
      {"version 4 without a child", outerOf(4, nullptr, L"")},
      {"version 4 with a matrix child", outerOf(4, new Orvo::MatrixContainer, L"calib_04")},
  };
  for (const Case& c : cases) EXPECT_FALSE(Orvo::CameraSensor::createFromContainer(c.c)) << c.name;
  // Children deriving from the required class are accepted: version 4 reads a table child's
  // pinhole matrices.
  const auto fromTableChild = tableCalibration(mildDistortion(), kSmallMesh, nodeValues(kSmallMesh, radialField));
  fromTableChild->majorVersion(4);
  auto* child = fromTableChild->getField(L"calib_01");
  SmartPtr<Orvo::AttrContainer> held(child);
  fromTableChild->removeField(fromTableChild->getFieldToken(L"calib_01"));
  fromTableChild->addField(held.get(), L"calib_04", Orvo::AttrContainer::kDynamicFieldFlags);
  const auto simple = Orvo::CameraSensor::createFromContainer(fromTableChild);
  ASSERT_TRUE(simple);
  EXPECT_EQ(simple->getClassType(), Orvo::CameraSensorSimpleCV::Class());
}

TEST(CameraBadInput, MismatchedTableValuesGiveAnEmptyTable) {
  for (size_t count : {size_t(0), size_t(29), size_t(31), size_t(120)}) {
    const auto cam = tableCamera(mildDistortion(), kSmallMesh, std::vector<Value>(count, Value(3, 3)));
    const TableBasedDistortionCorrection table = cam->getTableBasedDistortionCorrection();
    EXPECT_TRUE(table.getUndistortionCorrection().empty()) << count;
    EXPECT_EQ(table.getInterpolationValues(), std::vector<Value>(30, Value(0, 0))) << count;
    // It then projects as the plain pinhole model.
    std::vector<cv::Point2d> a, b;
    cam->projectPoints(std::vector<cv::Point3d>{{0.1, 0.1, 1.0}}, a, true, false);
    SingleCameraCalibration(mildDistortion()).projectPoints(std::vector<cv::Point3d>{{0.1, 0.1, 1.0}}, b, true, false);
    EXPECT_EQ(a, b) << count;
  }
  // A negative stored count of points per row reads as a mesh without nodes.
  const auto stored = tableCalibration(mildDistortion(), kSmallMesh, nodeValues(kSmallMesh, radialField));
  Orvo::containerCast<Orvo::SingleCalibrationContainer_01>(stored->getField(L"calib_01"))
      ->tableBasedCorrPtsInOneRow(-4);
  const SingleCameraCalibration_01 negative(stored);
  EXPECT_TRUE(negative.getTableBasedDistortionCorrection().getInterpolationValues().empty());
  // Called directly without its child: the framework's error.
  stored->majorVersion(0);
  EXPECT_THROW(SingleCameraCalibration_01{stored}, Orvo::InternalErrorException);
  EXPECT_THROW(SingleCameraCalibration_01{SmartPtr<const Orvo::SingleCalibrationContainer>()},
               Orvo::InternalErrorException);
}

// The models that project by themselves read continuous 32- or 64-bit float points only: other
// depths would be read past their buffers. The output is left as it was.
TEST(CameraBadInput, ProjectionOfPointsOfOtherDepthsOrStridesRaises) {
  const cv::Mat K = (cv::Mat_<double>(3, 3) << 600, 0, 320, 0, 600, 240, 0, 0, 1);
  const Orvo::CameraSensorSimpleCV simple(K, cv::noArray(), cv::noArray(), cv::noArray());
  const Orvo::CameraSensorFisheyeCV fisheye(K, cv::noArray(), cv::noArray(), cv::noArray());
  const cv::Mat bytes(4, 1, CV_8UC3, cv::Scalar(1, 2, 3));
  const cv::Mat shorts(4, 1, CV_16SC3, cv::Scalar(1, 2, 3));
  const cv::Mat strided = cv::Mat(4, 6, CV_64F, 1.0).colRange(0, 3);
  for (const Orvo::CameraSensor* cam :
       {static_cast<const Orvo::CameraSensor*>(&simple), static_cast<const Orvo::CameraSensor*>(&fisheye)}) {
    for (const cv::Mat& bad : {bytes, shorts, strided}) {
      std::vector<cv::Point2d> out{{1, 2}};
      EXPECT_THROW(cam->projectPoints(bad, out, true, false), cv::Exception) << cam->getClassType()->name();
      EXPECT_EQ(out, (std::vector<cv::Point2d>{{1, 2}}));
    }
  }
}

TEST(CameraBadInput, IntegerPointOutputsAreRefused) {
  const auto table = tableCamera(mildDistortion(), kSmallMesh, nodeValues(kSmallMesh, radialField));
  const cv::Mat K = (cv::Mat_<double>(3, 3) << 600, 0, 320, 0, 600, 240, 0, 0, 1);
  const Orvo::CameraSensorSimpleCV simple(K, cv::noArray(), cv::noArray(), cv::noArray());
  const Orvo::CameraSensorFisheyeCV fisheye(K, cv::noArray(), cv::noArray(), cv::noArray());
  const TableBasedDistortionCorrection correction(kSmallMesh, nodeValues(kSmallMesh, radialField));
  const std::vector<cv::Point3d> world{{0.1, 0.2, 2.0}, {-0.3, 0.1, 1.5}};
  const std::vector<cv::Point2d> pixels{{300, 200}, {400, 250}};
  std::vector<cv::Point2i> out{{9, 9}};
  const Case cases[] = {
      {"table camera projection", [&] { table->projectPoints(world, out, true, false); },
       "Orvo::SingleCameraCalibration::projectPoints", "depth == CV_32F"},
      {"simple pinhole projection", [&] { simple.projectPoints(world, out, true, false); },
       "Orvo::CameraSensorSimpleCV::projectPointsInternal", "isPointDepth(depth)"},
      {"simple pinhole undistortion", [&] { simple.undistortPoints(pixels, out, cv::noArray()); },
       "Orvo::CameraSensorSimpleCV::undistortPoints", "CV_MAT_TYPE(_dst->type) == CV_32FC2"},
      {"fisheye projection", [&] { fisheye.projectPoints(world, out, true, false); },
       "Orvo::CameraSensorFisheyeCV::projectPointsInternal", "isPointDepth(depth)"},
      {"fisheye undistortion", [&] { fisheye.undistortPoints(pixels, out, cv::noArray()); },
       "Orvo::CameraSensorFisheyeCV::undistortPoints", "outType == CV_32FC2"},
      {"fisheye undistortion of integer points",
       [&] {
         std::vector<cv::Point2i> in{{300, 200}};
         fisheye.undistortPoints(in, in, cv::noArray());
       },
       "Orvo::CameraSensorFisheyeCV::undistortPointsInternal",
       "distorted.type() == CV_32FC2 || distorted.type() == CV_64FC2"},
      {"correction terms", [&] { correction.getUndistortionTerm(pixels, out); },
       "Orvo::TableBasedDistortionCorrection::getInterpolatedValues", "isPointType(outType)"},
      {"correction of integer points",
       [&] {
         correction.distortPoints(std::vector<cv::Point2i>{{300, 200}}, out);
       },
       "Orvo::{anonymous}::pointsOf", "m.depth() == CV_32F"},
  };
  for (const Case& c : cases) {
    expectAssertion(c);
    EXPECT_EQ(out, (std::vector<cv::Point2i>{{9, 9}})) << c.name;
  }
}

}  // namespace
