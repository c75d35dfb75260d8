// The look-up-table model: its lookup against the model's own iterative undistortion (the
// depth-dependent model with the same parameters), the table's edges, storage and copies.
#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <cstdio>
#include <cstring>

#include "DepthCameraTestSupport.h"
#include "OrvoLib/Persistence.h"
#include "TeskMirvane/camera/CameraSensorLUT.h"
#include "TeskMirvane/persistence/SingleCalibrationContainer.h"

namespace {

using namespace depth_test;
using Orvo::CameraSensorLUT;
using DD = CameraSensorDepthDependent;

// Compares a camera that undistorts through a precomputed table with the depth-dependent model run
// on the same values. Integer pixels must return the table entry exactly, points between them an
// interpolation, and points outside the table the iterative result. Further tests follow the table
// through its life: it is rebuilt when new parameters are accepted, kept when they are refused or
// only the pose changes, equal in copies, and the same for one thread as for many. Depth affects
// only projection, and storing the camera yields a calibration that reads back as the
// depth-dependent class.
constexpr int kWidth = CameraSensorLUT::kLookupWidth, kHeight = CameraSensorLUT::kLookupHeight;

// The iterative undistortion the table holds: the depth-dependent model at the reference depth.
std::vector<cv::Point2f> iterativeF(const DD& cam, const std::vector<cv::Point2f>& pixels) {
  std::vector<cv::Point2f> out;
  cam.undistortPoints(pixels, out, cv::noArray());
  return out;
}

std::vector<cv::Point2f> lookupF(const CameraSensorLUT& cam, const std::vector<cv::Point2f>& pixels) {
  std::vector<cv::Point2f> out;
  cam.undistortPoints(pixels, out, cv::noArray());
  return out;
}

// Every integer pixel of the table, x outer.
std::vector<cv::Point2f> allPixels() {
  std::vector<cv::Point2f> px;
  px.reserve(size_t(kWidth) * kHeight);
  for (int x = 0; x < kWidth; ++x)
    for (int y = 0; y < kHeight; ++y) px.emplace_back(float(x), float(y));
  return px;
}

struct Table {
  const char* name;
  DepthBasic values;
};
const Table kTables[] = {{"mild", depthValues(camera_test::mildDistortion())},
                         {"strong", depthValues(camera_test::strongDistortion())}};

TEST(CameraSensorLUT, IntegerPixelsGiveTheTableEntryAndTheEdgesInterpolateInOneDirection) {
  for (const Table& t : kTables) {
    SCOPED_TRACE(t.name);
    const SmartPtr<CameraSensorLUT> lut = makeModel<CameraSensorLUT>(t.values);
    const SmartPtr<DD> dd = makeModel<DD>(t.values);

    // Integer pixels, including the last row, column and cell: exactly the iterative result.
    std::vector<cv::Point2f> integer;
    // Steps of 37 and 29 stop at 1258 and 1015, so the last column and row are reached only
    // through the points added below.
    for (int x = 0; x < kWidth; x += 37) integer.emplace_back(float(x), 511.0f);
    for (int y = 0; y < kHeight; y += 29) integer.emplace_back(640.0f, float(y));
    integer.insert(integer.end(), {{0, 0}, {1279, 0}, {0, 1023}, {1279, 1023}, {1279, 500}, {700, 1023}});
    EXPECT_EQ(lookupF(*lut, integer), iterativeF(*dd, integer));

    // x in [1279, 1280): along y only; y in [1023, 1024): along x only; the last cell: its entry.
    const std::vector<cv::Point2f> corners{{1279, 500}, {1279, 501}, {700, 1023}, {701, 1023}, {1279, 1023}};
    const std::vector<cv::Point2f> T = iterativeF(*dd, corners);
    const std::vector<cv::Point2f> edge{{1279.5f, 500.25f}, {700.75f, 1023.5f}, {1279.9f, 1023.9f}};
    const std::vector<cv::Point2f> got = lookupF(*lut, edge);
    // The y fraction .25 gives entry 501 a quarter of the weight; the x fraction .5 is dropped, as
    // there is no column 1280 to blend with.
    const cv::Point2f alongY = 0.75f * T[0] + 0.25f * T[1];
    const cv::Point2f alongX = 0.25f * T[2] + 0.75f * T[3];
    EXPECT_LE(cv::norm(got[0] - alongY), 1e-7);
    EXPECT_LE(cv::norm(got[1] - alongX), 1e-7);
    EXPECT_EQ(got[2], T[4]);
  }
}

TEST(CameraSensorLUT, SubPixelLookupIsWithinAThousandthOfAPixel) {
  for (const Table& t : kTables) {
    const SmartPtr<CameraSensorLUT> lut = makeModel<CameraSensorLUT>(t.values);
    const SmartPtr<DD> dd = makeModel<DD>(t.values);
    cv::RNG rng(11);
    std::vector<cv::Point2d> pixels;
    // Below 1279 and 1023 the surrounding entries exist in both directions, so this measures full
    // two-way interpolation.
    for (int i = 0; i < 20000; ++i)
      pixels.emplace_back(rng.uniform(0.0, kWidth - 1.0), rng.uniform(0.0, kHeight - 1.0));
    std::vector<cv::Point2d> looked, iterated;
    lut->undistortPoints(pixels, looked, cv::noArray());
    dd->undistortPoints(pixels, iterated, cv::noArray());
    // Undistorted points are in normalised units; fx turns the gap into pixels. With fx = 1210.5
    // the limit of 0.001 px is about 8.3e-7 normalised.
    const double px = camera_test::maxDistance(looked, iterated) * t.values.fx;
    std::printf("[ figure ] %s table: sub-pixel lookup vs iterative undistortion, largest gap %.3g px\n", t.name, px);
    EXPECT_LE(px, 1e-3) << t.name;
  }
}

// Outside the table (after rounding to single precision) and for NaN: the iterative
// undistortion at the reference parameters.
TEST(CameraSensorLUT, PointsOutsideTheTableTakeTheIterativeUndistortion) {
  const DepthBasic b = depthValues(camera_test::mildDistortion(), {0.25, 3, 5, 1.0, 0.4});
  const SmartPtr<CameraSensorLUT> lut = makeModel<CameraSensorLUT>(b);
  const SmartPtr<DD> dd = makeModel<DD>(b);
  // Single precision has steps of about 1.2e-4 just below 1280, so this double, though inside the
  // table, becomes 1280.0f and would address a column past the end.
  const double belowWidth = std::nextafter(1280.0, 0.0);  // rounds to 1280.0f
  ASSERT_EQ(static_cast<float>(belowWidth), 1280.0f);
  const std::vector<cv::Point2d> outside{
      {-0.5, 10}, {1280, 10}, {10, 1024}, {belowWidth, 500}, {300, std::nextafter(1024.0, 0.0)}, {-1e30, 1e30}};
  std::vector<cv::Point2d> looked, iterated;
  lut->undistortPoints(outside, looked, cv::noArray());
  dd->undistortPoints(outside, iterated, cv::noArray());
  // Exact equality shows that these points take the same iteration rather than a clamped table
  // entry.
  EXPECT_EQ(looked, iterated);

  const std::vector<cv::Point2d> nan{{std::nan(""), 10}, {10, std::nan("")}};
  lut->undistortPoints(nan, looked, cv::noArray());
  // NaN compares unequal even to itself, so EXPECT_EQ on the points can't be used; one NaN
  // coordinate is enough.
  for (const auto& p : looked) EXPECT_TRUE(std::isnan(p.x) || std::isnan(p.y));
}

TEST(CameraSensorLUT, ObjectPointsAreIgnoredAndProjectionIsTheBases) {
  const DepthBasic b = depthValues(camera_test::mildDistortion(), {0.25, 3, 5, 1.0, 0.4});
  const SmartPtr<CameraSensorLUT> lut = makeModel<CameraSensorLUT>(b);
  const SmartPtr<DD> dd = makeModel<DD>(b);
  ASSERT_TRUE(lut->handlesDepthValues());
  const std::vector<cv::Point3d> world = worldPointsAtDepths(*lut, {0.8, 2.0, 3.5}, 6);
  std::vector<cv::Point2d> fromLut, fromDD;
  lut->projectPoints(world, fromLut, true, false);
  dd->projectPoints(world, fromDD, true, false);
  EXPECT_EQ(fromLut, fromDD) << "projection scales with depth";
  std::vector<cv::Point2d> with, without;
  lut->undistortPoints(fromLut, with, world);
  lut->undistortPoints(fromLut, without, cv::noArray());
  EXPECT_EQ(with, without);
}

TEST(CameraSensorLUT, NewParametersRebuildTheTable) {
  SmartPtr<CameraSensorLUT> lut = makeModel<CameraSensorLUT>(depthValues(camera_test::mildDistortion()));
  const std::vector<cv::Point2f> px{{100.5f, 900.25f}};
  const std::vector<cv::Point2f> before = lookupF(*lut, px);
  std::vector<double> v = paramsOf(*lut);
  v.pop_back();
  EXPECT_EQ(lut->initFromParamsVector(v), -1);
  EXPECT_EQ(lookupF(*lut, px), before);
  v = paramsOf(*lut);
  // A change this large moves the looked-up point, so a table left over from the old values would
  // show up in the comparison after the call.
  v[0] *= 1.1;
  v[1] *= 1.1;
  ASSERT_EQ(lut->initFromParamsVector(v), 0);
  EXPECT_NE(lookupF(*lut, px), before);
  const SmartPtr<DD> dd = makeModel<DD>(depthValues(camera_test::mildDistortion()));
  ASSERT_EQ(dd->initFromParamsVector(v), 0);
  EXPECT_LE(cv::norm(lookupF(*lut, px)[0] - iterativeF(*dd, px)[0]), 1e-6);
  // Extrinsics leave the table as it is.
  lut->setExtrinsicParameters(cv::Mat(cv::Vec3d(0.3, 0.2, 0.1)), cv::Mat(cv::Vec3d(1, 2, 3)));
  EXPECT_LE(cv::norm(lookupF(*lut, px)[0] - iterativeF(*dd, px)[0]), 1e-6);
}

TEST(CameraSensorLUT, DuplicateHasAnEqualTable) {
  SmartPtr<CameraSensorLUT> lut = makeModel<CameraSensorLUT>(depthValues(camera_test::strongDistortion()));
  // Channel and free parameter are changed after construction, so a copy rebuilt from the camera
  // values alone would not match.
  lut->setChannelID(9);
  lut->setFreeParameter(17);
  const SmartPtr<Orvo::CameraSensor> dup = lut->duplicate();
  ASSERT_EQ(dup->getClassType(), CameraSensorLUT::Class());
  EXPECT_EQ(paramsOf(*dup), paramsOf(*lut));
  EXPECT_EQ(indexMapOf(*dup), indexMapOf(*lut));
  EXPECT_EQ(dup->getChannelID(), 9);
  // Integer pixels return table entries unchanged, so looking up all 1280 x 1024 of them compares
  // the whole tables, here byte by byte.
  const std::vector<cv::Point2f> px = allPixels();
  std::vector<cv::Point2f> a, b;
  lut->undistortPoints(px, a, cv::noArray());
  dup->undistortPoints(px, b, cv::noArray());
  EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(cv::Point2f)), 0);

  // The braces matter: with parentheses this would declare a function with a parameter named lut
  // instead of a camera.
  const CameraSensorLUT fromSource{SmartPtr<const CameraSensorLUT>(lut)};
  EXPECT_EQ(indexMapOf(fromSource), indexMapOf(*lut));
  EXPECT_EQ(lookupF(fromSource, {{5.5f, 7.25f}}), lookupF(*lut, {{5.5f, 7.25f}}));
}

// A version-5 calibration reads as a look-up-table camera, which stores itself as version 2
// and so comes back as a depth-dependent one.
TEST(CameraSensorLUT, VersionFiveReadsAsTableAndStoresAsVersionTwo) {
  const DepthBasic b = depthValues(camera_test::mildDistortion(), {0.25, 3, 5, 1.0, 0.3});
  // The values come from a depth-dependent camera's container and are filed under version 5, so
  // the class read back is decided by how they are stored, not by the class that wrote them.
  const SmartPtr<Orvo::SingleCalibrationContainer> stored =
      storedCalibration(5, L"calib_05", depthChildOf(*makeModel<DD>(b)->getContainer()));
  const auto lut = Orvo::CameraSensor::createFromContainer(stored);
  ASSERT_TRUE(lut);
  EXPECT_EQ(lut->getClassType(), CameraSensorLUT::Class());
  const std::vector<double> expected = paramsOf(*makeModel<DD>(b));
  const std::vector<double> got = paramsOf(*lut);
  // The tolerance is relative above 1 and absolute below it: a value of 1210.5 may be off by about
  // 1.2e-12.
  for (int i = 0; i < 20; ++i) EXPECT_NEAR(got[i], expected[i], 1e-15 * std::max(1.0, std::abs(expected[i]))) << i;
  EXPECT_EQ(indexMapOf(*lut), constructedIndexMap());

  const SmartPtr<Orvo::SingleCalibrationContainer> again = lut->getContainer();
  EXPECT_EQ(again->majorVersion(), 2);
  // Goes through text so that the stored values must survive being written and parsed; the
  // parameters are compared exactly below.
  const auto reread =
      Tesk_1_1::dynamic_pointer_cast<Orvo::SingleCalibrationContainer>(Orvo::fromJsonText(Orvo::toJsonText(*again)));
  const auto back = Orvo::CameraSensor::createFromContainer(reread);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->getClassType(), DD::Class());
  EXPECT_EQ(paramsOf(*back), got);
}

TEST(CameraSensorLUT, TableAndLookupDoNotDependOnTheThreadCount) {
  const DepthBasic b = depthValues(camera_test::strongDistortion());
  const std::vector<cv::Point2f> px = allPixels();
  cv::RNG rng(3);
  std::vector<cv::Point2d> sub;
  // The range runs 5 pixels past each side, so both the table lookup and the iterative fallback
  // are covered.
  for (int i = 0; i < 20000; ++i) sub.emplace_back(rng.uniform(-5.0, 1285.0), rng.uniform(-5.0, 1029.0));
  std::vector<cv::Point2f> allThreads, oneThread;
  std::vector<cv::Point2d> subAll, subOne;
  {
    const SmartPtr<CameraSensorLUT> lut = makeModel<CameraSensorLUT>(b);
    lut->undistortPoints(px, allThreads, cv::noArray());
    lut->undistortPoints(sub, subAll, cv::noArray());
  }
  {
    // Limits TBB to one thread until the end of this block. It comes before the camera is made, so
    // the table is built under the limit as well as read.
    tbb::global_control single(tbb::global_control::max_allowed_parallelism, 1);
    const SmartPtr<CameraSensorLUT> lut = makeModel<CameraSensorLUT>(b);
    lut->undistortPoints(px, oneThread, cv::noArray());
    lut->undistortPoints(sub, subOne, cv::noArray());
  }
  ASSERT_EQ(allThreads.size(), oneThread.size());
  // Bytes rather than values are compared, since == would accept 0.0 for -0.0.
  EXPECT_EQ(std::memcmp(allThreads.data(), oneThread.data(), px.size() * sizeof(cv::Point2f)), 0);
  EXPECT_EQ(std::memcmp(subAll.data(), subOne.data(), sub.size() * sizeof(cv::Point2d)), 0);
}

}  // namespace
