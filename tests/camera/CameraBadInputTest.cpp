// Bad input to the camera models: each case changes one argument of a good call and expects one
// clear error (OpenCV's assertion error with the condition and the qualified function name).
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <stdexcept>

#include "CameraTestSupport.h"
#include "DepthCameraTestSupport.h"
#include "OrvoLib/Exceptions.h"
#include "TeskMirvane/camera/CameraSensorExperimental.h"
#include "TeskMirvane/camera/CameraSensorLUT.h"
#include "TeskMirvane/camera/DistanceDependentRadialCorrection.h"
#include "TeskMirvane/camera/SingleCameraCalibration.h"
#include "TeskMirvane/persistence/MatrixContainer.h"
#include "TeskMirvane/persistence/SingleCalibrationContainer_00.h"

namespace {

using namespace camera_test;
using Tesk_1_1::SmartPtr;

// One bad call and the error it must raise. The tests run a list of these, and the name appears in
// each message to tell the cases apart.
struct Case {
  const char* name;
  std::function<void()> call;
  const char* function;   // qualified name recorded in the error
  const char* condition;  // part of the failed condition
};

// Only OpenCV's exception is caught, so one of another type leaves the test as a failure. The
// function name must match in full, but the condition only needs to contain the given text, which
// leaves the rest of the check free to change.
void expectAssertion(const Case& c) {
  try {
    c.call();
    // Records the failure without ending the test, so the cases that follow still run.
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
  // The setter takes the 2x2 rotation without complaint; the error comes at the first use, such as
  // mapping a point. The next camera does the same with a translation of four values.
  badR.setExtrinsicParameters(cv::Mat::eye(2, 2, CV_64F), tvec);
  SingleCameraCalibration badT(mildDistortion());
  badT.setExtrinsicParameters(cv::Mat::eye(3, 3, CV_64F), cv::Mat::zeros(4, 1, CV_64F));
  cv::Mat K, D;
  cam.getBestFitCVModel(K, D);
  // The constructor accepts four distortion coefficients. Only the functions that write out a
  // fixed set of parameters insist on five, and these are the ones called below.
  const SingleCameraCalibration fourCoefficients(K, D.rowRange(0, 4), cv::noArray(), cv::noArray());

  const Case cases[] = {
      {"integer point output",
       [&] {
         // The element type of the output decides the depth in which the results are written, so
         // an integer vector is enough to provoke the refusal.
         std::vector<cv::Point2i> out;
         cam.projectPoints(world, out, true, false);
       },
       "Orvo::SingleCameraCalibration::projectPoints", "depth == CV_32F"},
      {"8-bit matrix output",
       [&] {
         // This matrix has the right size, so its 8-bit depth is all that is wrong with it.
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
         // The qualified name bypasses the override and runs the version of the base class, whose
         // check reports its own function name.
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
         // The call needs a map to fill, but the failed check comes from the function that gathers
         // the basic parameters.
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
         // The point lists are empty as well, yet the error has to name the missing camera, so
         // that check must come first.
         std::vector<Tesk_1_1::Vec3d<double>> pts;
         cam.stereoIntersect(SmartPtr<const SingleCameraCalibration>(), {}, {}, pts, nullptr);
       },
       "Orvo::SingleCameraCalibration::stereoIntersect", "other.get() != nullptr"},
  };
  for (const Case& c : cases) expectAssertion(c);
}

// An exception alone is not enough: a caller who catches it must find the output as it was. Each
// output therefore starts with a known content that is compared afterwards.
TEST(CameraBadInput, FailedWritersLeaveTheOutputAlone) {
  cv::Mat K, D;
  SingleCameraCalibration(mildDistortion()).getBestFitCVModel(K, D);
  const SingleCameraCalibration fourCoefficients(K, D.rowRange(0, 4), cv::noArray(), cv::noArray());
  std::vector<char> bytes{'k'};
  // Five coefficients are needed for a record. The check has to come before the first byte is
  // appended, or half a header would stand behind the 'k'.
  EXPECT_THROW(fourCoefficients.toBinary(bytes), cv::Exception);
  EXPECT_EQ(bytes, std::vector<char>{'k'});

  // Image points that the undistortion refuses: the intersections keep what they held.
  const std::vector<cv::Point2i> integerPixels{{600, 500}, {700, 400}};
  // Runs the same refusal through the override and through the version of the base class, since
  // both write to the caller's vector.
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
  // One point goes in and two would come out, so a resize before the failure would show just as an
  // overwritten value would.
  std::vector<cv::Point2d> out{{1, 2}};
  EXPECT_THROW(blank.projectPoints(std::vector<cv::Point3d>{{0, 0, 1}, {1, 1, 2}}, out, false, false), cv::Exception);
  EXPECT_EQ(out, (std::vector<cv::Point2d>{{1, 2}}));
  EXPECT_THROW(blank.undistortPoints(std::vector<cv::Point2d>{{600, 500}, {10, 20}}, out, cv::noArray()),
               cv::Exception);
  EXPECT_EQ(out, (std::vector<cv::Point2d>{{1, 2}}));
  // Missing sources raise the library's own error type, not OpenCV's, both for a null container
  // and for a null camera to copy.
  EXPECT_THROW(SingleCameraCalibration(SmartPtr<const Orvo::SingleCalibrationContainer>()),
               Orvo::InternalErrorException);
  EXPECT_THROW(SingleCameraCalibration(SmartPtr<const SingleCameraCalibration>()), Orvo::InternalErrorException);
}

// ---- stereo calibration and the pair correction ----------------------------------------

// A small rig: three views of a board of 20 points in both cameras.
struct SmallRig {
  // The two cameras differ in their distortion. They are shared pointers to modifiable objects,
  // because stereo calibration takes the second one as an argument and may write to both.
  SmartPtr<SingleCameraCalibration> first{new SingleCameraCalibration(mildDistortion())};
  SmartPtr<SingleCameraCalibration> second{new SingleCameraCalibration(strongDistortion())};
  // The outer index of the three lists is the view, and all views show the same board.
  std::vector<std::vector<cv::Point3f>> object;
  std::vector<std::vector<cv::Point2f>> image1, image2;
  // Parameters of both cameras as they were before any calibration, kept to find out later whether
  // a call changed them.
  std::vector<double> params1, params2;

  SmallRig() {
    // A flat grid of 5 x 4 points at a spacing of 0.05, so the board measures 0.2 by 0.15 and lies
    // in the plane z = 0.
    std::vector<cv::Point3f> board;
    for (int i = 0; i < 5; ++i)
      for (int j = 0; j < 4; ++j) board.emplace_back(0.05f * i, 0.05f * j, 0.0f);
    cv::Mat K1, D1, K2, D2;
    first->getBestFitCVModel(K1, D1);
    second->getBestFitCVModel(K2, D2);
    for (int v = 0; v < 3; ++v) {
      // Each view tilts the board differently and moves it away: the distance is 1.0, 1.2 and 1.4.
      // Without different tilts the views would tell a calibration little.
      const cv::Vec3d r(0.1 * v, -0.2 + 0.1 * v, 0.05), t(-0.1, -0.08, 1.0 + 0.2 * v);
      std::vector<cv::Point2f> p1, p2;
      cv::projectPoints(board, r, t, K1, D1, p1);
      // The second camera sees the board with the same rotation, shifted by -0.1 in x. The pair
      // thus has one fixed relative pose in all views, and as no noise is added, a good
      // calibration ends with an error close to zero.
      cv::projectPoints(board, r, t + cv::Vec3d(-0.1, 0, 0), K2, D2, p2);
      object.push_back(board);
      image1.push_back(p1);
      image2.push_back(p2);
    }
    std::vector<int> map;
    // Must come last in the set-up, and both calls may share one map because only the values are
    // kept.
    params1 = first->getParamsVector(map);
    params2 = second->getParamsVector(map);
  }

  // Calls the calibration on the first camera with at most five iterations. Pose, essential and
  // fundamental matrix are thrown away, since the tests look only at the error and at the cameras.
  double calibrate(cv::InputArray objectPoints, cv::InputArray points1, cv::InputArray points2,
                   SmartPtr<SingleCameraCalibration> other, int flags) {
    cv::Mat R, T, E, F;
    return first->stereoCalibrate(objectPoints, points1, points2, other, kImageSize, R, T, E, F,
                                  cv::TermCriteria(cv::TermCriteria::COUNT, 5, 0), flags);
  }

  // Compares exactly: a camera that was written and restored with rounding would count as changed.
  void expectUnchanged(const char* what) const {
    std::vector<int> map;
    EXPECT_EQ(first->getParamsVector(map), params1) << what;
    EXPECT_EQ(second->getParamsVector(map), params2) << what;
  }
};

TEST(CameraBadInput, StereoCalibrationLeavesBothCamerasAsTheyWere) {
  SmallRig rig;
  const char* kFunction = "Orvo::SingleCameraCalibration::stereoCalibrate";
  // The points may all be zero, because the calls have to fail on the element type before a
  // coordinate matters. The counts, three views of 20 points, fit the rig so that nothing else is
  // wrong.
  const std::vector<std::vector<cv::Point3f>> threeChannelViews(3, std::vector<cv::Point3f>(20));
  const std::vector<std::vector<cv::Point2i>> integerViews(3, std::vector<cv::Point2i>(20));
  // This matrix only refers to the points of the first view and does not copy them, so the rig has
  // to outlive it.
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
  // The rig is shared by all the calls, so it is checked after each one. Otherwise a change made
  // by one case would be blamed on a later one.
  for (const Case& c : cases) {
    expectAssertion(c);
    rig.expectUnchanged(c.name);
  }
  // Flags that select more than five distortion coefficients, even with the intrinsics fixed.
  for (int flag : {cv::CALIB_RATIONAL_MODEL, cv::CALIB_THIN_PRISM_MODEL, cv::CALIB_TILTED_MODEL}) {
    // Combined with fixed intrinsics on purpose: the coefficients would then not be estimated, yet
    // the flag must be refused all the same.
    expectAssertion(
        {"longer distortion model",
         [&] { rig.calibrate(rig.object, rig.image1, rig.image2, rig.second, flag | cv::CALIB_FIX_INTRINSIC); },
         kFunction, "CALIB_RATIONAL_MODEL"});
    rig.expectUnchanged("longer distortion model");
  }

  // A view missing in the second list.
  std::vector<std::vector<cv::Point2f>> shorter = rig.image2;
  // Two views are left against three in the other lists.
  shorter.pop_back();
  try {
    rig.calibrate(rig.object, rig.image1, shorter, rig.second, 0);
    ADD_FAILURE() << "no error";
  } catch (const std::out_of_range& e) {
    // This mismatch is reported by a standard exception and not by OpenCV's, and the text is
    // compared in full, so replacing the check by another kind of assertion breaks the test.
    EXPECT_STREQ(e.what(), "invalid vector subscript");
  }
  rig.expectUnchanged("missing view");

  // OpenCV takes single-precision object points only; its error passes through.
  std::vector<std::vector<cv::Point3d>> wideObject;
  // Copies each view into double precision. The coordinates stay the same, so the depth is the
  // only difference from the good call.
  for (const auto& view : rig.object) wideObject.emplace_back(view.begin(), view.end());
  try {
    rig.calibrate(wideObject, rig.image1, rig.image2, rig.second, 0);
    ADD_FAILURE() << "no error";
  } catch (const cv::Exception& e) {
    // A different code from the assertion's, which shows that the error comes from OpenCV's own
    // format check and is passed on as it is.
    EXPECT_EQ(e.code, cv::Error::StsUnsupportedFormat);
  }
  rig.expectUnchanged("double object points");
  // Inconsistent point counts: OpenCV's error, after the conversions.
  std::vector<std::vector<cv::Point2f>> fewerPoints = rig.image2;
  // The second view now has 19 image points for 20 board points, while the number of views still
  // agrees. A check of the list lengths alone would let this pass.
  fewerPoints[1].pop_back();
  EXPECT_THROW(rig.calibrate(rig.object, rig.image1, fewerPoints, rig.second, 0), cv::Exception);
  rig.expectUnchanged("fewer points in one view");

  // The same lists are fine.
  EXPECT_LT(rig.calibrate(rig.object, rig.image1, rig.image2, rig.second, cv::CALIB_FIX_INTRINSIC), 1e-3);

  expectAssertion({"no other camera to rectify with",
                   [&] {
                     // The outputs are needed for the call only; the missing second camera must be
                     // refused before they are filled.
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
  // A valid set first, so that the two refused calls below have something they could damage.
  correction.setMeasurements(4, three, three);
  // The lists are paired by index, so unequal lengths are refused, whichever of the two is
  // shorter.
  EXPECT_THROW(correction.setMeasurements(4, three, two), Orvo::InternalErrorException);
  EXPECT_THROW(correction.setMeasurements(4, two, three), Orvo::InternalErrorException);
  ASSERT_EQ(correction.measurements().size(), 3u);
  // The third pair is still the one from the valid call: y of {650, 610}. A refused call must not
  // clear or partly replace the stored pairs.
  EXPECT_EQ(correction.measurements()[2].y2, 610.0);

  // No real error measure is negative, so -7 surviving proves that the outputs were not written.
  double before = -7, after = -7;
  SmartPtr<SingleCameraCalibration> c1, c2;
  EXPECT_THROW(correction.calcCorrections(&before, &after), Orvo::InternalErrorException);  // no cameras
  // One camera of the pair is not enough; the calculation needs both and must refuse as it did
  // without any.
  correction.setCameras(cam1, nullptr);
  EXPECT_THROW(correction.calcCorrections(&before, &after), Orvo::InternalErrorException);
  // The opposite gap: both cameras are set but there are no measurements to fit.
  DistanceDependentRadialCorrection empty;
  empty.setCameras(cam1, cam2);
  EXPECT_THROW(empty.calcCorrections(&before, &after), Orvo::InternalErrorException);  // no measurements
  EXPECT_EQ(before, -7.0);
  EXPECT_EQ(after, -7.0);
  EXPECT_EQ(correction.measurements().size(), 3u);
  EXPECT_TRUE(empty.measurements().empty());
  // Without a successful calculation there are no corrected cameras. Asking for them raises
  // nothing and leaves both pointers null, so a caller has to test them.
  correction.getCorrected(c1, c2);
  EXPECT_FALSE(c1 || c2);
  empty.getCorrected(c1, c2);
  EXPECT_FALSE(c1 || c2);
  // The functor checks its cameras itself, as it can also be built without going through the class
  // around it.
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

// The node count of 30 returns below as the number of values a table needs and, at 8 bytes each,
// as the 240 bytes of its stored form.
const Mesh kSmallMesh(640, 480, 4);  // 30 nodes

// A complete record of type 1, used as the good one from which the bad ones are made by changing
// bytes.
std::vector<char> tableRecord() {
  std::vector<char> bytes;
  tableCamera(mildDistortion(), kSmallMesh, nodeValues(kSmallMesh, radialField))->toBinary(bytes);
  return bytes;
}

// A u16 or u32 field of the table block (offsets from the block start, behind the header).
void setField(std::vector<char>& bytes, size_t blockOffset, uint64_t value, int width) {
  // Writes the lowest width bytes of the value, low byte first. The 10 is the length of the
  // header, so offset 132 in the block is byte 142 of the record.
  for (int k = 0; k < width; ++k) bytes[10 + blockOffset + k] = static_cast<char>((value >> (8 * k)) & 0xFF);
}

TEST(CameraBadInput, TableRecordsThatDoNotFitOrDisagreeWithTheirMesh) {
  const std::vector<char> good = tableRecord();
  // Header, block and table: 10 + 144 + 30·8 = 394 bytes. The offsets below count on this layout,
  // so it is asserted first.
  ASSERT_EQ(good.size(), 10u + 144 + 240);
  // Changes one field in a fresh copy, so the cases do not affect each other.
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
  // The table offset counts from the start of the block. Offset 143 would overlap the 144 bytes of
  // the block, and 145 + 240 = 385 exceeds the 384 bytes there are. Likewise 31 values need 248
  // bytes where 240 remain. With 29 values the table fits but does not match the mesh, so the
  // iterator passes 10 + 144 + 232 bytes.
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
    // The marker -1 stands for an iterator that stays at the start, so it is compared as a
    // distance of 0.
    EXPECT_EQ(it - exact->cbegin(), c.iteratorMoves < 0 ? 0 : c.iteratorMoves) << c.name;
  }

  // A table behind a gap (offset above 144) is read; the record ends after it.
  std::vector<char> gap = with(140, 152, 4);
  // Eight bytes are pushed in between block and table, which fits the offset of 152 = 144 + 8 set
  // above. The reader has to go by the offset and not assume that the table follows at once.
  gap.insert(gap.begin() + 10 + 144, 8, 'g');
  Iter it = gap.cbegin();
  const auto cam = Orvo::CameraSensor::createFromBinary(it, gap.cend());
  ASSERT_TRUE(cam);
  EXPECT_TRUE(it == gap.cend());
  // The cast to a reference throws if the factory built another class, so the test also proves the
  // type of the camera.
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
  // From an empty buffer to 16 bytes more than a full record, so cut records, complete ones and
  // ones with bytes behind them all occur.
  std::uniform_int_distribution<size_t> length(0, good.size() + 16);
  int read = 0;
  for (int round = 0; round < 2000; ++round) {
    std::vector<char> bytes(length(rng));
    for (char& c : bytes) c = static_cast<char>(byte(rng));
    // Mostly a valid header of type 1, often the good block with a few bytes changed.
    const size_t keep = std::min(bytes.size(), round % 2 ? good.size() : size_t(10));
    // Odd rounds start as the good record as far as the length allows, even ones keep just its
    // header. In a short buffer the copy is cut to fit.
    std::copy(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(keep), bytes.begin());
    // Three single bytes are replaced, possibly in the header too. The test for an empty buffer
    // prevents a division by zero in the remainder.
    for (int k = 0; k < 3 && !bytes.empty(); ++k) bytes[rng() % bytes.size()] = static_cast<char>(byte(rng));
    const std::unique_ptr<std::vector<char>> exact(new std::vector<char>(bytes));
    Iter it = exact->cbegin();
    const auto cam = Orvo::CameraSensor::createFromBinary(it, exact->cend());
    // The position must stay within the buffer after a refusal as well, since a refused table can
    // still be passed over.
    ASSERT_TRUE(it >= exact->cbegin() && it <= exact->cend());
    if (cam) ++read;
  }
  // About 1000·17/411, or 41, of the odd rounds are long enough for the full record, and a changed
  // byte may spoil some of them. The limit of 10 only shows that the reading path was reached.
  EXPECT_GT(read, 10) << "records that survive their changes are read";
}

TEST(CameraBadInput, ContainersWithoutTheRightChildGiveNoCamera) {
  // Builds a stored calibration of a given version, with one child under a given name or with
  // none. Version and name are independent here so that they can be made to disagree.
  auto outerOf = [](int version, Orvo::AttrContainer* child, const wchar_t* name) {
    SmartPtr<Orvo::SingleCalibrationContainer> outer(new Orvo::SingleCalibrationContainer);
    outer->init(0, nullptr);
    outer->majorVersion(version);
    if (child) {
      // The child is initialised before it is added, just as the outer container is before its
      // version is set.
      child->init(0, nullptr);
      outer->addField(child, name, Orvo::AttrContainer::kDynamicFieldFlags);
    }
    return outer;
  };
  struct Case {
    const char* name;
    SmartPtr<Orvo::SingleCalibrationContainer> c;
  };
  // The version decides which child name and class are looked for. Each case breaks one of these:
  // the child is absent, has the wrong class or stands under another version's name.
  const Case cases[] = {
      {"version 1 without a child", outerOf(1, nullptr, L"")},
      {"version 1 with a pinhole child", outerOf(1, new Orvo::SingleCalibrationContainer_00, L"calib_01")},
      {"version 1 with its child under another name", outerOf(1, new Orvo::SingleCalibrationContainer_01, L"calib_00")},
      {"version 3 without a child", outerOf(3, nullptr, L"")},
      {"version 3 with a pinhole child", outerOf(3, new Orvo::SingleCalibrationContainer_00, L"calib_03")},
      {"version 4 without a child", outerOf(4, nullptr, L"")},
      {"version 4 with a matrix child", outerOf(4, new Orvo::MatrixContainer, L"calib_04")},
  };
  // Unlike a direct call of a constructor, the factory answers these with a null pointer and
  // raises nothing.
  for (const Case& c : cases) EXPECT_FALSE(Orvo::CameraSensor::createFromContainer(c.c)) << c.name;
  // Children deriving from the required class are accepted: version 4 reads a table child's
  // pinhole matrices.
  const auto fromTableChild = tableCalibration(mildDistortion(), kSmallMesh, nodeValues(kSmallMesh, radialField));
  // Only the version changes here; the child is still stored under the name for version 1 and has
  // to be moved next.
  fromTableChild->majorVersion(4);
  auto* child = fromTableChild->getField(L"calib_01");
  // Holds the child while it belongs to no container. Without this, removing the field could
  // destroy the object before it is added again.
  SmartPtr<Orvo::AttrContainer> held(child);
  fromTableChild->removeField(fromTableChild->getFieldToken(L"calib_01"));
  fromTableChild->addField(held.get(), L"calib_04", Orvo::AttrContainer::kDynamicFieldFlags);
  const auto simple = Orvo::CameraSensor::createFromContainer(fromTableChild);
  ASSERT_TRUE(simple);
  // The stored version decides the class of the camera, not the richer child: a table is present
  // but the simple pinhole model results.
  EXPECT_EQ(simple->getClassType(), Orvo::CameraSensorSimpleCV::Class());
}

TEST(CameraBadInput, MismatchedTableValuesGiveAnEmptyTable) {
  // The mesh wants exactly 30 values. No values, one too few, one too many and a multiple of 30
  // are all treated as a mismatch.
  for (size_t count : {size_t(0), size_t(29), size_t(31), size_t(120)}) {
    const auto cam = tableCamera(mildDistortion(), kSmallMesh, std::vector<Value>(count, Value(3, 3)));
    const TableBasedDistortionCorrection table = cam->getTableBasedDistortionCorrection();
    EXPECT_TRUE(table.getUndistortionCorrection().empty()) << count;
    // The bad values of 3 are dropped as a whole and not used in part: the camera reports one zero
    // for each node.
    EXPECT_EQ(table.getInterpolationValues(), std::vector<Value>(30, Value(0, 0))) << count;
    // It then projects as the plain pinhole model.
    std::vector<cv::Point2d> a, b;
    cam->projectPoints(std::vector<cv::Point3d>{{0.1, 0.1, 1.0}}, a, true, false);
    SingleCameraCalibration(mildDistortion()).projectPoints(std::vector<cv::Point3d>{{0.1, 0.1, 1.0}}, b, true, false);
    // Exact equality, because an empty table must leave the projection untouched and not add a
    // correction of zero with rounding.
    EXPECT_EQ(a, b) << count;
  }
  // A negative stored count of points per row reads as a mesh without nodes.
  const auto stored = tableCalibration(mildDistortion(), kSmallMesh, nodeValues(kSmallMesh, radialField));
  // Writes the negative count straight into the stored child, as no mesh object is involved on
  // this way.
  Orvo::containerCast<Orvo::SingleCalibrationContainer_01>(stored->getField(L"calib_01"))
      ->tableBasedCorrPtsInOneRow(-4);
  const SingleCameraCalibration_01 negative(stored);
  EXPECT_TRUE(negative.getTableBasedDistortionCorrection().getInterpolationValues().empty());
  // Called directly without its child: the framework's error.
  stored->majorVersion(0);
  // The braces are needed inside the macro: with round ones the statement would declare a new
  // variable called stored and never use the container.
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
  // The three columns are part of a matrix of six, so each row of 24 bytes is followed by 24 that
  // do not belong to it. The depth is right; only the gap between rows makes it unusable for a
  // plain walk through memory.
  const cv::Mat strided = cv::Mat(4, 6, CV_64F, 1.0).colRange(0, 3);
  // The casts give both pointers the same type, which the list in the loop needs.
  for (const Orvo::CameraSensor* cam :
       {static_cast<const Orvo::CameraSensor*>(&simple), static_cast<const Orvo::CameraSensor*>(&fisheye)}) {
    for (const cv::Mat& bad : {bytes, shorts, strided}) {
      // A fresh output for each call, so a write by one case cannot hide behind the next.
      std::vector<cv::Point2d> out{{1, 2}};
      EXPECT_THROW(cam->projectPoints(bad, out, true, false), cv::Exception) << cam->getClassType()->name();
      EXPECT_EQ(out, (std::vector<cv::Point2d>{{1, 2}}));
    }
  }
}

TEST(CameraBadInput, IntegerPointOutputsAreRefused) {
  const auto table = tableCamera(mildDistortion(), kSmallMesh, nodeValues(kSmallMesh, radialField));
  // The same lens for both models, with the centre in the middle of a 640 x 480 image and no
  // distortion, so nothing but the output type can cause an error.
  const cv::Mat K = (cv::Mat_<double>(3, 3) << 600, 0, 320, 0, 600, 240, 0, 0, 1);
  const Orvo::CameraSensorSimpleCV simple(K, cv::noArray(), cv::noArray(), cv::noArray());
  const Orvo::CameraSensorFisheyeCV fisheye(K, cv::noArray(), cv::noArray(), cv::noArray());
  const TableBasedDistortionCorrection correction(kSmallMesh, nodeValues(kSmallMesh, radialField));
  const std::vector<cv::Point3d> world{{0.1, 0.2, 2.0}, {-0.3, 0.1, 1.5}};
  const std::vector<cv::Point2d> pixels{{300, 200}, {400, 250}};
  // Shared by most of the cases and never reset. As each refusal must leave it alone, it has to
  // hold its first content to the end.
  std::vector<cv::Point2i> out{{9, 9}};
  const Case cases[] = {
      {"table camera projection", [&] { table->projectPoints(world, out, true, false); },
       "Orvo::SingleCameraCalibration::projectPoints", "depth == CV_32F"},
      {"simple pinhole projection", [&] { simple.projectPoints(world, out, true, false); },
       "Orvo::CameraSensorSimpleCV::projectPointsInternal", "isPointDepth(depth)"},
      {"simple pinhole undistortion", [&] { simple.undistortPoints(pixels, out, cv::noArray()); },
       "Orvo::CameraSensorSimpleCV::undistortPointsDistDependInternal", "CV_MAT_TYPE(_dst->type) == CV_32FC2"},
      {"fisheye projection", [&] { fisheye.projectPoints(world, out, true, false); },
       "Orvo::CameraSensorFisheyeCV::projectPointsInternal", "isPointDepth(depth)"},
      {"fisheye undistortion", [&] { fisheye.undistortPoints(pixels, out, cv::noArray()); },
       "Orvo::CameraSensorFisheyeCV::undistortPoints", "outType == CV_32FC2"},
      {"fisheye undistortion of integer points",
       [&] {
         // The same integer vector serves as input and output. The error must then come from the
         // check on the input points, in the inner function.
         std::vector<cv::Point2i> in{{300, 200}};
         fisheye.undistortPoints(in, in, cv::noArray());
       },
       "Orvo::CameraSensorFisheyeCV::undistortPointsInternal",
       "distorted.type() == CV_32FC2 || distorted.type() == CV_64FC2"},
      {"correction terms", [&] { correction.getUndistortionTerm(pixels, out); },
       "Orvo::TableBasedDistortionCorrection::getInterpolatedValues", "isPointType(outType)"},
      {"correction of integer points",
       [&] {
         // Here the points are integers as well as the output, and the error has to name the
         // points, so they are checked first.
         correction.distortPoints(std::vector<cv::Point2i>{{300, 200}}, out);
       },
       "Orvo::{anonymous}::pointsOf", "m.depth() == CV_32F"},
  };
  for (const Case& c : cases) {
    expectAssertion(c);
    // Checked after each case, so a failure names the call that wrote to the output.
    EXPECT_EQ(out, (std::vector<cv::Point2i>{{9, 9}})) << c.name;
  }
}

}  // namespace

// ---- the depth-dependent family ------------------------------------------------------------

namespace {

using depth_test::makeModel;
using DD = Orvo::CameraSensorDepthDependent;
using Orvo::CameraSensorExperimental;
using Orvo::CameraSensorLUT;

// Condition texts reported verbatim.
const char* const kSourceText =
    "src.isContinuous() && (src.depth() == CV_32F || src.depth() == CV_64F) && ((src.rows == 1 && src.channels() == "
    "2) || src.cols*src.channels() == 2)";
// Differs from the text above only by the blanks around the multiplication sign. The full
// comparison makes that a different condition, so the two cannot share one constant.
const char* const kLookupSourceText =
    "src.isContinuous() && (src.depth() == CV_32F || src.depth() == CV_64F) && ((src.rows == 1 && src.channels() == "
    "2) || src.cols * src.channels() == 2)";
// For a row or a column, cols + rows - 1 is the number of elements: 1 + 2 - 1 = 2. This lets a row
// be paired with a column of the same length.
const char* const kArraysText =
    "CV_IS_MAT(_src) && CV_IS_MAT(_dst) && (_src->rows == 1 || _src->cols == 1) && (_dst->rows == 1 || _dst->cols == "
    "1) && _src->cols + _src->rows - 1 == _dst->rows + _dst->cols - 1 && (CV_MAT_TYPE(_src->type) == CV_32FC2 || "
    "CV_MAT_TYPE(_src->type) == CV_64FC2) && (CV_MAT_TYPE(_dst->type) == CV_32FC2 || CV_MAT_TYPE(_dst->type) == "
    "CV_64FC2)";
const char* const kCameraMatrixText =
    "CV_IS_MAT(_cameraMatrix) && _cameraMatrix->rows == 3 && _cameraMatrix->cols == 3";
// Accepts 4, 5 or 8 coefficients in a row or column, so the six used below fall between the
// allowed counts.
const char* const kDistortionText =
    "CV_IS_MAT(_distCoeffs) && (_distCoeffs->rows == 1 || _distCoeffs->cols == 1) && "
    "(_distCoeffs->rows*_distCoeffs->cols == 4 || _distCoeffs->rows*_distCoeffs->cols == 5 || "
    "_distCoeffs->rows*_distCoeffs->cols == 8)";
// The same demands as for the other arrays, but written for structures instead of pointers, which
// changes the text and hence the constant.
const char* const kLookupArraysText =
    "CV_IS_MAT(&_csrc) && CV_IS_MAT(&_cdst) && (_csrc.rows == 1 || _csrc.cols == 1) && (_cdst.rows == 1 || _cdst.cols "
    "== 1) && _csrc.cols + _csrc.rows - 1 == _cdst.rows + _cdst.cols - 1 && (CV_MAT_TYPE(_csrc.type) == CV_32FC2 || "
    "CV_MAT_TYPE(_csrc.type) == CV_64FC2) && (CV_MAT_TYPE(_cdst.type) == CV_32FC2 || CV_MAT_TYPE(_cdst.type) == "
    "CV_64FC2)";

// The first name stands for the check of the source, the next two for the inner step that checks
// the prepared arrays. Which one appears tells how far a call got.
const char* const kDDUndistort = "Orvo::CameraSensorDepthDependent::undistortPoints";
const char* const kDDCore = "Orvo::CameraSensorDepthDependent::undistortPointsDistDependInternal";
const char* const kExperimentalCore = "Orvo::CameraSensorExperimental::undistortPointsDistDependInternal";
const char* const kDDProject = "Orvo::CameraSensorDepthDependent::projectPointsInternal";
const char* const kExperimentalProject = "Orvo::CameraSensorExperimental::projectPointsInternal";
const char* const kDDConstructor = "Orvo::CameraSensorDepthDependent::CameraSensorDepthDependent";

// Stricter than expectAssertion: the condition must equal the expected text to the last blank. Any
// change to how a check is written, even a harmless one, has to be followed in the constants
// above.
void expectVerbatim(const Case& c) {
  try {
    c.call();
    ADD_FAILURE() << c.name << ": no error";
  } catch (const cv::Exception& e) {
    EXPECT_EQ(e.code, cv::Error::StsAssert) << c.name;
    EXPECT_EQ(e.func, c.function) << c.name;
    EXPECT_EQ(e.err, c.condition) << c.name;
  }
}

// The lens values of the mild pinhole model and five more for the depth dependence, which together
// make the 20 values of this family.
depth_test::DepthBasic depthCamera() { return depth_test::depthValues(mildDistortion(), {0.25, 3.0, 5.0, 1.0, 0.4}); }

// Calls of undistortPoints / projectPoints of cam on points into a fresh output of type Out.
template <class Out = std::vector<cv::Point2d>>
std::function<void()> undistortInto(const Orvo::CameraSensor& cam, const cv::Mat& points) {
  // The camera is held by reference and must outlive the returned function. The matrix is copied
  // as a header only, so the points it refers to must live as long. The output is built anew on
  // each call.
  return [&cam, points] {
    Out out;
    cam.undistortPoints(points, out, cv::noArray());
  };
}
template <class Out = std::vector<cv::Point2d>>
std::function<void()> projectInto(const Orvo::CameraSensor& cam, const cv::Mat& points) {
  // The same rules of lifetime hold here: the camera and the point data must exist until the call
  // is made, not just until it is listed.
  return [&cam, points] {
    Out out;
    cam.projectPoints(points, out, true, false);
  };
}

std::function<void()> projectWithPose(const CameraSensorExperimental& cam, const cv::Mat& points,
                                      const cv::Mat& rotation, const cv::Mat& translation) {
  // The rotation and translation are given with the call, so their shapes can be wrong while the
  // camera's own pose stays valid.
  return [&cam, points, rotation, translation] {
    std::vector<cv::Point2d> out;
    cam.projectPointsInternal(points, rotation, translation, out, false);
  };
}

TEST(CameraBadInput, DepthFamilyUndistortionChecksReportTheirConditionsVerbatim) {
  const auto dd = makeModel<DD>(depthCamera());
  const auto experimental = makeModel<CameraSensorExperimental>(depthCamera());
  const auto lut = makeModel<CameraSensorLUT>(depthCamera());
  // A default model of this class can be built without a camera matrix and fails on first use. The
  // lookup model computes its table on construction, so the same omission raises there at once.
  const DD blank;
  const std::vector<cv::Point2i> integerPixels{{600, 500}, {10, 20}};
  const std::vector<cv::Point2d> pixels{{600, 500}, {10, 20}};
  // Passes the first check, since 2 columns times 1 channel is 2, but has neither one row nor one
  // column. The refusal therefore comes from the inner step.
  const cv::Mat twoColumns(2, 2, CV_64F, cv::Scalar(300));  // N x 2, one channel
  const cv::Mat wide(2, 3, CV_64FC2, cv::Scalar(300, 200));
  // One column out of three: the two elements lie three elements apart in memory, so the matrix is
  // not continuous though its type is right.
  const cv::Mat notContinuous = wide.col(1);
  cv::Mat K, D;
  dd->getBestFitCVModel(K, D);
  // Two points as a column of two channels, valid for the inner step. Each of the direct calls
  // below spoils just one of the other arguments.
  const cv::Mat src(2, 1, CV_64FC2, cv::Scalar(300, 200));

  const Case cases[] = {
      {"integer image points", undistortInto(*dd, cv::Mat(integerPixels)), kDDUndistort, kSourceText},
      {"image points not continuous", undistortInto(*dd, cv::Mat(notContinuous)), kDDUndistort, kSourceText},
      {"image points as N x 2 of one channel", undistortInto<cv::Mat>(*dd, cv::Mat(twoColumns)), kDDCore, kArraysText},
      {"integer output", undistortInto<std::vector<cv::Point2i>>(*dd, cv::Mat(pixels)), kDDCore, kArraysText},
      {"no camera matrix", undistortInto(blank, cv::Mat(pixels)), kDDCore, kCameraMatrixText},
      {"experimental, integer output", undistortInto<std::vector<cv::Point2i>>(*experimental, cv::Mat(pixels)),
       kExperimentalCore, kArraysText},
      {"experimental core, 4x4 camera matrix",
       [&] {
         // The output fits the source in count and type, so the 4x4 matrix is the one thing left
         // to refuse.
         cv::Mat dst(2, 1, CV_64FC2);
         experimental->undistortPointsDistDependInternal(src, cv::Mat(), dst, cv::Mat::eye(4, 4, CV_64F), D);
       },
       kExperimentalCore, kCameraMatrixText},
      {"experimental core, six distortion values",
       [&] {
         // The camera matrix is the good one here, which lets the call reach the check of the
         // distortion values.
         cv::Mat dst(2, 1, CV_64FC2);
         experimental->undistortPointsDistDependInternal(src, cv::Mat(), dst, K, cv::Mat::zeros(6, 1, CV_64F));
       },
       kExperimentalCore, kDistortionText},
      {"experimental core, output of another count",
       [&] {
         // Three places for two points: 3 + 1 - 1 = 3 against 2, so the counts disagree.
         cv::Mat dst(3, 1, CV_64FC2);
         experimental->undistortPointsDistDependInternal(src, cv::Mat(), dst, K, D);
       },
       kExperimentalCore, kArraysText},
      {"lookup, integer image points", undistortInto(*lut, cv::Mat(integerPixels)),
       "Orvo::CameraSensorLUT::undistortPoints", kLookupSourceText},
      {"lookup, integer output", undistortInto<std::vector<cv::Point2i>>(*lut, cv::Mat(pixels)),
       "Orvo::CameraSensorLUT::undistortPoints", kLookupArraysText},
      {"lookup table without a camera matrix", [] { CameraSensorLUT none; }, "Orvo::CameraSensorLUT::calcUndistort",
       "CV_IS_MAT(&_ccameraMatrix)"},
  };
  for (const Case& c : cases) expectVerbatim(c);
}

TEST(CameraBadInput, DepthFamilyProjectionAndConstructionChecks) {
  const auto dd = makeModel<DD>(depthCamera());
  const auto experimental = makeModel<CameraSensorExperimental>(depthCamera());
  // Has no lens, so each call on it must stop at that check, whatever the points are.
  const DD blank;
  const std::vector<cv::Point3d> world{{0.1, 0.2, 2.0}, {-0.2, 0.1, 1.5}};
  const std::vector<cv::Point3i> integerPoints{{1, 2, 3}};
  // Two coordinates for each point in a supported depth, so only the number of channels is wrong
  // for a projection.
  const std::vector<cv::Point2d> planarPoints{{1, 2}};
  const cv::Mat rvec = cv::Mat::zeros(3, 1, CV_64F), tvec = cv::Mat::zeros(3, 1, CV_64F);
  cv::Mat K, D;
  // A valid camera matrix and five valid coefficients from the model itself, to be passed to the
  // constructor with one other argument spoilt.
  dd->getBestFitCVModel(K, D);

  // The order of checks shows in the results: a 9x1 rotation holds nine values but is neither a
  // 3x3 matrix nor a vector of three, and the constructor of this model wants the rotation as a
  // column of three.
  const Case cases[] = {
      {"integer points", projectInto(*dd, cv::Mat(integerPoints)), kDDProject, "points.depth() == CV_32F"},
      {"16-bit points", projectInto(*dd, cv::Mat(2, 1, CV_16SC3, cv::Scalar(1, 2, 3))), kDDProject,
       "points.depth() == CV_32F"},
      {"2-D points into a list", projectInto(*dd, cv::Mat(planarPoints)), kDDProject,
       "points.checkVector(3, -1, true) >= 0"},
      {"integer output", projectInto<std::vector<cv::Point2i>>(*dd, cv::Mat(world)), kDDProject, "depth == CV_32F"},
      {"no camera matrix", projectInto(blank, cv::Mat(world)), kDDProject, "hasLens()"},
      {"camera parameters without a camera matrix",
       [&] {
         // Asking for parameters needs the lens just as a projection does, and the same condition
         // must report its absence.
         Tesk_1_1::Mat4d<double> m;
         std::vector<double> d;
         blank.getSFMCameraParams(m, d);
       },
       "Orvo::CameraSensorDepthDependent::getSFMCameraParams", "hasLens()"},
      {"pose projection, 9x1 rotation",
       projectWithPose(*experimental, cv::Mat(world), cv::Mat::zeros(9, 1, CV_64F), tvec), kExperimentalProject,
       "rotationMatrix3x3"},
      {"pose projection, 2x2 rotation",
       projectWithPose(*experimental, cv::Mat(world), cv::Mat::eye(2, 2, CV_64F), tvec), kExperimentalProject,
       "rotationMatrix3x3"},
      {"pose projection, two translation values",
       projectWithPose(*experimental, cv::Mat(world), rvec, cv::Mat::zeros(2, 1, CV_64F)), kExperimentalProject,
       "translation.total() * translation.channels() == 3"},
      {"pose projection, integer points", projectWithPose(*experimental, cv::Mat(integerPoints), rvec, tvec),
       kExperimentalProject, "points.depth() == CV_32F"},
      {"2x2 camera matrix", [&] { DD(cv::Mat::eye(2, 2, CV_64F), D, rvec, tvec); }, kDDConstructor, "K.rows == 3"},
      {"integer camera matrix", [&] { DD(cv::Mat::eye(3, 3, CV_32S), D, rvec, tvec); }, kDDConstructor,
       "K.type() == CV_32F"},
      {"four distortion values", [&] { DD(K, D.rowRange(0, 4), rvec, tvec); }, kDDConstructor, "isColumnOf(D, 5)"},
      {"9x1 rotation", [&] { DD(K, D, cv::Mat::zeros(9, 1, CV_64F), tvec); }, kDDConstructor, "isColumnOf(r, 3)"},
      {"two rotation values", [&] { DD(K, D, cv::Mat::zeros(2, 1, CV_64F), tvec); }, kDDConstructor,
       "isColumnOf(r, 3)"},
      {"four translation values", [&] { DD(K, D, rvec, cv::Mat::zeros(4, 1, CV_64F)); }, kDDConstructor,
       "isColumnOf(t, 3)"},
  };
  // The looser comparison is used here because the conditions above are only parts of the full
  // texts.
  for (const Case& c : cases) expectAssertion(c);
}

// Refused input leaves the caller's output as it was.
TEST(CameraBadInput, DepthFamilyRefusalsLeaveTheOutputAlone) {
  const auto dd = makeModel<DD>(depthCamera());
  const auto lut = makeModel<CameraSensorLUT>(depthCamera());
  const auto experimental = makeModel<CameraSensorExperimental>(depthCamera());
  const DD blank;
  const std::vector<cv::Point3d> world{{0.1, 0.2, 2.0}};
  const std::vector<cv::Point2d> pixels{{600, 500}};
  const cv::Mat twoColumns(2, 2, CV_64F, cv::Scalar(300));
  // Each call gets its output as an argument, so the loop below can prepare it and look at it
  // afterwards.
  const std::vector<std::pair<const char*, std::function<void(std::vector<cv::Point2d>&)>>> calls{
      {"integer points",
       [&](auto& out) {
         // Only the points are wrong; the output is of a supported type, so a write to it would be
         // possible.
         dd->projectPoints(std::vector<cv::Point3i>{{1, 2, 3}}, out, true, false);
       }},
      {"2-D points", [&](auto& out) { dd->projectPoints(pixels, out, true, false); }},
      {"blank projection", [&](auto& out) { blank.projectPoints(world, out, true, false); }},
      {"blank undistortion", [&](auto& out) { blank.undistortPoints(pixels, out, cv::noArray()); }},
      {"N x 2 image points", [&](auto& out) { dd->undistortPoints(twoColumns, out, cv::noArray()); }},
      {"lookup of integer points",
       [&](auto& out) {
         lut->undistortPoints(std::vector<cv::Point2i>{{1, 2}}, out, cv::noArray());
       }},
      {"pose projection, 9x1 rotation",
       [&](auto& out) {
         // The rotation is refused after points and output have been handed over, so this also
         // covers an output prepared too early.
         experimental->projectPointsInternal(world, cv::Mat::zeros(9, 1, CV_64F), cv::Mat::zeros(3, 1, CV_64F), out,
                                             false);
       }},
  };
  for (const auto& [name, call] : calls) {
    // Three points, while the inputs hold one or two. Even a mere resize before the failing check
    // would change the vector and be seen.
    std::vector<cv::Point2d> out{{1, 2}, {3, 4}, {5, 6}};
    EXPECT_THROW(call(out), cv::Exception) << name;
    EXPECT_EQ(out, (std::vector<cv::Point2d>{{1, 2}, {3, 4}, {5, 6}})) << name;
  }
}

// Misshapen extrinsics are refused and the model keeps its pose.
TEST(CameraBadInput, DepthModelKeepsItsPoseOnMisshapenExtrinsics) {
  const auto dd = makeModel<DD>(depthCamera());
  // Taken before the refused calls. The projected pixels are kept as well, because values derived
  // from the pose could change without the parameters doing so.
  const std::vector<double> before = depth_test::paramsOf(*dd);
  const std::vector<cv::Point3d> world{{0.1, 0.2, 2.0}, {-0.2, 0.1, 1.5}};
  std::vector<cv::Point2d> pixelsBefore;
  dd->projectPoints(world, pixelsBefore, true, false);
  // This family checks the shapes when the pose is set, whereas the plain pinhole model stores
  // them and fails on use. Both parts must be checked before either is stored: the second call has
  // a good rotation and a bad translation.
  EXPECT_THROW(dd->setExtrinsicParameters(cv::Mat::eye(2, 2, CV_64F), cv::Mat::zeros(3, 1, CV_64F)), cv::Exception);
  EXPECT_THROW(dd->setExtrinsicParameters(cv::Mat::eye(3, 3, CV_64F), cv::Mat::zeros(4, 1, CV_64F)), cv::Exception);
  EXPECT_EQ(depth_test::paramsOf(*dd), before);
  std::vector<cv::Point2d> pixels;
  dd->projectPoints(world, pixels, true, false);
  // Exact equality is possible because the same points pass through the same unchanged model
  // twice.
  EXPECT_EQ(pixels, pixelsBefore);
}

TEST(CameraBadInput, DepthCalibrationsWithoutTheirChild) {
  using depth_test::storedCalibration;
  const auto good = makeModel<DD>(depthCamera())->getContainer();
  // This pointer refers into the container named good, which has to stay alive for as long as the
  // child is used.
  const Orvo::AttrContainer* child = depth_test::depthChildOf(*good);
  SmartPtr<Orvo::SingleCalibrationContainer_00> pinholeChild(new Orvo::SingleCalibrationContainer_00(0, nullptr));
  pinholeChild->init(0, nullptr);
  struct Stored {
    const char* name;
    SmartPtr<Orvo::SingleCalibrationContainer> container;
  };
  // Versions 2 and 5 both belong to this family but each looks for its child under its own name. A
  // good child under the other version's name is therefore as bad as none.
  const Stored cases[] = {
      {"version 2 without a child", storedCalibration(2, L"calib_02", nullptr)},
      {"version 5 without a child", storedCalibration(5, L"calib_05", nullptr)},
      {"version 5 with its child named calib_02", storedCalibration(5, L"calib_02", child)},
      {"version 2 with a pinhole child", storedCalibration(2, L"calib_02", pinholeChild.get())},
      {"version 5 with a pinhole child", storedCalibration(5, L"calib_05", pinholeChild.get())},
  };
  for (const Stored& c : cases) {
    // The factory gives null for the same container that makes each of the three constructors
    // throw, so callers need a different test for each way.
    EXPECT_FALSE(Orvo::CameraSensor::createFromContainer(c.container)) << c.name;
    const SmartPtr<const Orvo::SingleCalibrationContainer> stored(c.container);
    // With round brackets this would declare a variable called stored, so the braces are what
    // makes it a construction.
    EXPECT_THROW(DD{stored}, Orvo::InternalErrorException) << c.name;
    EXPECT_THROW(CameraSensorLUT{stored}, Orvo::InternalErrorException) << c.name;
    EXPECT_THROW(CameraSensorExperimental{stored}, Orvo::InternalErrorException) << c.name;
  }
  // Null sources need their type spelled out, as a bare null pointer would fit both the container
  // and the copy form.
  EXPECT_THROW(DD(SmartPtr<const Orvo::SingleCalibrationContainer>()), Orvo::InternalErrorException);
  EXPECT_THROW(DD(SmartPtr<const DD>()), Orvo::InternalErrorException);
  // The counterpart that must succeed: the same child with fitting version and name. It proves
  // that the refusals above come from the mismatch and not from the child itself.
  EXPECT_TRUE(Orvo::CameraSensor::createFromContainer(storedCalibration(2, L"calib_02", child)));
}

// Stored matrices of the wrong shape: a clear error, never a read past their values.
TEST(CameraBadInput, DepthCalibrationsWithMisshapenMatrices) {
  const auto good = makeModel<DD>(depthCamera())->getContainer();
  struct Bad {
    const char* name;
    const wchar_t* matrix;
    cv::Mat value;
    const char* condition;
  };
  // Each entry replaces one matrix of a good calibration. The 2x5 distortion has ten values and is
  // no vector, and the empty matrix stands for a value that was never stored.
  const Bad cases[] = {
      {"2x3 camera matrix", L"cameraMatrix", cv::Mat::eye(2, 3, CV_64F), "K.rows == 3"},
      {"empty camera matrix", L"cameraMatrix", cv::Mat(), "K.rows == 3"},
      {"four distortion values", L"distortion", cv::Mat::zeros(4, 1, CV_64F), "isVectorOf(D, 5)"},
      {"2x5 distortion", L"distortion", cv::Mat::zeros(2, 5, CV_64F), "isVectorOf(D, 5)"},
      {"2x2 rotation", L"r", cv::Mat::eye(2, 2, CV_64F), "r.rows == 3"},
      {"two translation values", L"t", cv::Mat::zeros(2, 1, CV_64F), "isVectorOf(t, 3)"},
  };
  for (const Bad& b : cases) {
    // Works on a copy of the good child, so the bad matrix of one case does not stay behind for
    // the next.
    SmartPtr<Orvo::AttrContainer> child(depth_test::depthChildOf(*good)->duplicate(0));
    Orvo::containerCast<Orvo::MatrixContainer>(child->getField(Tesk_1_1::String(b.matrix)))
        ->fromCVMat(b.value, Tesk_1_1::String::NIL);
    // Both stored versions go through the same constructor check, each with the child name it
    // requires.
    for (int version : {2, 5}) {
      const auto stored = depth_test::storedCalibration(version, version == 2 ? L"calib_02" : L"calib_05", child.get());
      // A child with matrices of the wrong shape raises an error even through the factory, unlike
      // a missing child, which gives null.
      expectAssertion({b.name, [&] { Orvo::CameraSensor::createFromContainer(stored); }, kDDConstructor, b.condition});
    }
  }
}

// A type-2 record cut anywhere reads as nothing and leaves the iterator where it was.
TEST(CameraBadInput, TruncatedDepthRecords) {
  std::vector<char> bytes;
  makeModel<DD>(depthCamera())->toBinary(bytes);
  // Header and payload: 10 + 20·8 = 170 bytes.
  ASSERT_EQ(bytes.size(), 170u);
  // Covers each length from 0 to 169. From 130 bytes on, the payload would be long enough for a
  // pinhole camera, but the header says type 2, so it must still be refused.
  for (size_t len = 0; len < bytes.size(); ++len) {
    const std::unique_ptr<std::vector<char>> cut(
        new std::vector<char>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(len)));
    auto it = cut->cbegin();
    EXPECT_FALSE(Orvo::CameraSensor::createFromBinary(it, cut->cend())) << len;
    EXPECT_TRUE(it == cut->cbegin()) << len;
  }
  // Converted by hand, because the reader takes the iterator by reference and begin() of a
  // modifiable vector gives another type.
  auto payload = std::vector<char>::const_iterator(bytes.begin() + 10);
  // Ends one byte early, so 159 of the 160 bytes of payload remain.
  EXPECT_FALSE(DD::fromBinary(payload, bytes.cend() - 1));
  EXPECT_TRUE(payload == bytes.cbegin() + 10);
}

// Random type-2 payloads of random length, in exactly sized buffers (the sanitizer build checks
// the reads): a record of 170 bytes or more reads its 20 values, a shorter one nothing.
TEST(CameraBadInput, RandomDepthRecordsNeverCrash) {
  std::mt19937 rng(2024);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> length(0, 360);
  std::vector<char> header;
  makeModel<DD>(depthCamera())->toBinary(header);
  // Only the valid header is kept from the written record; the payload is replaced by random bytes
  // in each round.
  header.resize(10);
  for (int round = 0; round < 2000; ++round) {
    const size_t n = static_cast<size_t>(length(rng));
    const std::unique_ptr<std::vector<char>> bytes(new std::vector<char>(n));
    // The first ten bytes are the header as far as the buffer reaches. Shorter buffers thus hold a
    // header that is cut off.
    for (size_t i = 0; i < n; ++i) (*bytes)[i] = i < 10 ? header[i] : static_cast<char>(byte(rng));
    auto it = bytes->cbegin();
    const auto cam = Orvo::CameraSensor::createFromBinary(it, bytes->cend());
    if (n >= 170) {
      // Whatever bits the payload holds, a camera must result: the reader judges the length and
      // not the values.
      ASSERT_TRUE(cam) << n;
      // Bytes behind the record are left for the next reader; with 360 bytes, 190 stay unread.
      EXPECT_TRUE(it == bytes->cbegin() + 170) << n;
      EXPECT_EQ(depth_test::paramsOf(*cam).size(), 20u);
    } else {
      EXPECT_FALSE(cam) << n;
      EXPECT_TRUE(it == bytes->cbegin()) << n;
    }
  }
}

}  // namespace
