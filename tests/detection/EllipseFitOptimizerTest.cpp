/*
 * Checks the refinement of a rough start ellipse to the edge of a dark dot, on rendered markers
 * with known truth and on small hand-drawn images. Each test builds an optimizer on an image,
 * passes optimize a start ellipse and a list of angular ranges to leave out, then asks success()
 * whether the result is a fit. That flag describes the latest call, so it has to be read before
 * the same object is used again. The ellipse alone does not tell, since a failed call is expected
 * to return the start.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <opencv2/imgproc.hpp>

#include "DetectionFixtures.h"
#include "TeskMirvane/detection/EllipseFitOptimizer.h"

namespace {

using Orvo::EllipseFitOptimizer;

TEST(EllipseFitOptimizer, RefinesAnOffsetCircleToTheRenderedDotInOneCall) {
  // A tilted plain dot: the truth is the exact image conic of its edge.
  const auto scene = detection_test::singleMarker(-1, 12.0, 0.0, 1.0, 0.0, 120, 35.0, 20.0);
  const auto& truth = scene.truth[0];
  EllipseFitOptimizer optimizer(scene.image);
  // The start lies about 1.44 px off centre (the root of 1.2² + 0.8²) with both axes 10 % too
  // long, so the 0.01 px tolerance below is met only if this single call really refines it.
  const cv::RotatedRect start(truth.dotEllipse.center + cv::Point2f(1.2f, -0.8f),
                              cv::Size2f(truth.dotEllipse.size.width * 1.1f, truth.dotEllipse.size.height * 1.1f),
                              truth.dotEllipse.angle);
  double minGrey = -1, maxGrey = -1;
  const cv::RotatedRect r = optimizer.optimize(start, 0.0, {}, &minGrey, &maxGrey);
  ASSERT_TRUE(optimizer.success());
  EXPECT_NEAR(r.center.x, truth.dotEllipseCentre.x, 0.01);
  EXPECT_NEAR(r.center.y, truth.dotEllipseCentre.y, 0.01);
  // A RotatedRect does not order its axes: swapping width and height and turning by 90 degrees
  // gives the same ellipse. Sorting them first keeps the comparison independent of that choice.
  const float major = std::max(r.size.width, r.size.height), minor = std::min(r.size.width, r.size.height);
  EXPECT_NEAR(major, std::max(truth.dotEllipse.size.width, truth.dotEllipse.size.height), 0.15);
  EXPECT_NEAR(minor, std::min(truth.dotEllipse.size.width, truth.dotEllipse.size.height), 0.15);
  // The used pixels span the dot's dark interior and the bright surround.
  EXPECT_LE(minGrey, 60.0);
  EXPECT_GE(maxGrey, 190.0);
}

TEST(EllipseFitOptimizer, HoldsItsOwnImageHeader) {
  const auto scene = detection_test::singleMarker(-1, 10.0);
  std::unique_ptr<EllipseFitOptimizer> copy;
  {
    // The clone has a pixel buffer of its own, not shared with the scene. After the block ends,
    // only a reference-counted header held inside the copy can keep those pixels alive.
    cv::Mat image = scene.image.clone();
    EllipseFitOptimizer original(image);
    copy = std::make_unique<EllipseFitOptimizer>(original);
  }  // the caller's matrix and the original are gone
  const cv::RotatedRect start(scene.truth[0].dotEllipse.center + cv::Point2f(0.5f, 0.5f), cv::Size2f(21, 21), 0);
  // Both grey-level outputs are optional and may be null.
  const cv::RotatedRect r = copy->optimize(start, 0.0, {}, nullptr, nullptr);
  ASSERT_TRUE(copy->success());
  EXPECT_NEAR(r.center.x, scene.truth[0].dotEllipseCentre.x, 0.01);
}

struct RefusedCase {
  const char* name;
  cv::RotatedRect initial;
  std::vector<std::pair<double, double>> excluded;
};

TEST(EllipseFitOptimizer, RefusedRegionsReturnTheInitialEllipse) {
  cv::Mat image(400, 400, CV_8U, cv::Scalar(200));
  cv::circle(image, cv::Point(200, 200), 40, cv::Scalar(50), -1, cv::LINE_AA);
  // This disc lies wholly inside the image (x from 8 to 32), so its case is about the box alone:
  // 1.15 x 34.7 = 39.9 px wide around x = 20, it begins at 0.05, in column 0.
  cv::circle(image, cv::Point(20, 200), 12, cv::Scalar(50), -1, cv::LINE_AA);
  const RefusedCase cases[] = {
      // 1.15 x 262 = 301.3: a 301 px high box
      {"box over 300 px", cv::RotatedRect(cv::Point2f(200, 200), cv::Size2f(100, 261.5f), 0), {}},
      {"box starting at x = 0", cv::RotatedRect(cv::Point2f(20, 200), cv::Size2f(34.7f, 24), 0), {}},
      {"every angle excluded", cv::RotatedRect(cv::Point2f(200, 200), cv::Size2f(82, 82), 0), {{0.0, 2 * M_PI}}},
      {"negative axes", cv::RotatedRect(cv::Point2f(200.5f, 199.5f), cv::Size2f(-82, -82), 0), {}},
  };
  for (const RefusedCase& c : cases) {
    EllipseFitOptimizer optimizer(image);
    // A successful call first: the flag must drop again.
    optimizer.optimize(cv::RotatedRect(cv::Point2f(200.5f, 199.5f), cv::Size2f(82, 82), 0), 0.0, {});
    ASSERT_TRUE(optimizer.success()) << c.name;
    const cv::RotatedRect r = optimizer.optimize(c.initial, 0.0, c.excluded);
    EXPECT_FALSE(optimizer.success()) << c.name;
    // Compared exactly, because a refused start must come back unaltered, negative axes included.
    EXPECT_EQ(r.center, c.initial.center) << c.name;
    EXPECT_EQ(r.size, c.initial.size) << c.name;
  }
}

TEST(EllipseFitOptimizer, ExcludedAnglesAreTakenModuloTwoPi) {
  const auto scene = detection_test::singleMarker(-1, 12.0);
  EllipseFitOptimizer optimizer(scene.image);
  const cv::RotatedRect start(scene.truth[0].dotEllipse.center + cv::Point2f(0.4f, 0.3f), cv::Size2f(25, 25), 0);
  double lowAll = 0, lowCut = 0, lowShifted = 0, hi = 0;
  const cv::RotatedRect all = optimizer.optimize(start, 0.0, {}, &lowAll, &hi);
  const cv::RotatedRect cut = optimizer.optimize(start, 0.0, {{0.0, M_PI / 2}}, &lowCut, &hi);
  ASSERT_TRUE(optimizer.success());
  // The same quarter one full turn later has to drop the same pixels, hence the exact equality of
  // the centres below.
  const cv::RotatedRect shifted = optimizer.optimize(start, 0.0, {{2 * M_PI, 2 * M_PI + M_PI / 2}}, &lowShifted, &hi);
  ASSERT_TRUE(optimizer.success());
  EXPECT_EQ(cut.center, shifted.center);
  EXPECT_NE(cut.center, all.center);  // the range did remove pixels
  EXPECT_NEAR(cut.center.x, scene.truth[0].dotEllipseCentre.x, 0.1);
  EXPECT_NEAR(cut.center.y, scene.truth[0].dotEllipseCentre.y, 0.1);
}

TEST(EllipseFitOptimizer, NoConicThatIsNotARealEllipseCountsAsSuccess) {
  cv::Mat uniform(200, 200, CV_8U, cv::Scalar(128));
  // Saddle grey levels: the tangent lines of its iso-lines envelop hyperbolas.
  cv::Mat saddle(200, 200, CV_8U);
  // Clipping to 0..255 begins only where the product exceeds about 6350. Within 30 px of the
  // centre, the reach of the start ellipse, it is at most 450, or 9 grey levels, so the saddle is
  // undistorted there.
  for (int y = 0; y < 200; ++y)
    for (int x = 0; x < 200; ++x)
      saddle.at<uint8_t>(y, x) = cv::saturate_cast<uint8_t>(128 + 0.02 * (x - 100) * (y - 100));
  // A straight edge: parallel lines, no conic.
  cv::Mat edge(200, 200, CV_8U, cv::Scalar(50));
  edge.colRange(100, 200).setTo(200);
  for (const cv::Mat& image : {uniform, saddle, edge}) {
    EllipseFitOptimizer optimizer(image);
    const cv::RotatedRect initial(cv::Point2f(100, 100), cv::Size2f(60, 40), 30);
    const cv::RotatedRect r = optimizer.optimize(initial, 0.0, {});
    EXPECT_FALSE(optimizer.success());
    EXPECT_EQ(r.center, initial.center);
  }
}

TEST(EllipseFitOptimizer, SixteenBitImagesGiveTheSameFit) {
  const auto scene = detection_test::singleMarker(-1, 10.0);
  cv::Mat wide;
  // Without a scale factor the conversion keeps the grey values as they are, which is why the
  // minimum and maximum can be compared exactly between the two depths.
  scene.image.convertTo(wide, CV_16U);
  const cv::RotatedRect start(scene.truth[0].dotEllipse.center + cv::Point2f(0.5f, -0.5f), cv::Size2f(21, 21), 0);
  EllipseFitOptimizer narrow(scene.image), deep(wide);
  double lo8 = 0, hi8 = 0, lo16 = 0, hi16 = 0;
  const cv::RotatedRect a = narrow.optimize(start, 0.0, {}, &lo8, &hi8);
  const cv::RotatedRect b = deep.optimize(start, 0.0, {}, &lo16, &hi16);
  ASSERT_TRUE(narrow.success() && deep.success());
  EXPECT_EQ(a.center, b.center);
  EXPECT_EQ(lo8, lo16);
  EXPECT_EQ(hi8, hi16);
}

}  // namespace
