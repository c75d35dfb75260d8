/*
 * Exercises a blob detector on two levels. Single steps (blob search at one threshold, outer ring
 * test, merging of eroded and plain blobs) are called through an access class on small hand-drawn
 * images whose geometry is known to the pixel. The complete detect() call then runs on rendered
 * boards and is compared with the renderer's truth list: centres, ids and code angles. The later
 * tests vary thread count, threshold range, mask, colour and bad parameters. Output lists often
 * start with one stale record, so a call that does not clear them is noticed.
 */
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstdio>
#include <opencv2/imgproc.hpp>

#include "DetectionFixtures.h"
#include "OrvoLib/Exceptions.h"
#include "TeskMirvane/detection/DruAmblerBlobDetector.h"

// Stays outside the unnamed namespace below: in there it would be a distinct type local to this
// file, which a friend declaration in another header could not name.
class DruAmblerBlobDetectorTestAccess {
 public:
  // An empty source means that the blobs are searched in the image itself. With a scaled copy as
  // source, the results are still expected in the coordinates of the full-size image.
  static std::vector<CircularMarker> findBlobs(const DruAmblerBlobDetector& d, const cv::Mat& image, int threshold,
                                               const cv::Mat& source = cv::Mat()) {
    std::vector<CircularMarker> blobs{CircularMarker()};  // must be cleared
    d.findBlobs(image, source, threshold, blobs);
    return blobs;
  }
  static bool outerRing(const DruAmblerBlobDetector& d, const cv::RotatedRect& e, const std::vector<cv::Point>& contour,
                        const cv::Mat& binarised) {
    return d.detectOuterRing(e, contour, binarised);
  }
  // Both lists are taken by non-const reference because the merge may change them; the merge test
  // relies on seeing the eroded list altered.
  static std::vector<CircularMarker> removeRepeated(std::vector<CircularMarker>& eroded,
                                                    std::vector<CircularMarker>& plain, float minDist) {
    return DruAmblerBlobDetector::removeRepeatedBlobsInEroded(eroded, plain, minDist);
  }
};

namespace {

using Access = DruAmblerBlobDetectorTestAccess;
using Params = DruAmblerBlobDetector::Params;

// The axes are full lengths, so {24, 24} draws a disc of radius 12. LINE_8 draws without
// smoothing, which leaves just the grey values 50 and 200, and a threshold of 100 separates them
// cleanly.
cv::Mat discImage(cv::Size size, cv::Point2f centre, cv::Size2f axes, float angle) {
  cv::Mat image(size, CV_8U, cv::Scalar(200));
  cv::ellipse(image, cv::RotatedRect(centre, axes, angle), cv::Scalar(50), -1, cv::LINE_8);
  return image;
}

TEST(DruAmblerBlobDetectorFindBlobs, DarkDiscGivesOneNormalisedDarkRecord) {
  const cv::Mat image = discImage({100, 100}, {50, 50}, {16, 24}, 10);  // taller than wide
  const auto blobs = Access::findBlobs(DruAmblerBlobDetector(), image, 100);
  ASSERT_EQ(blobs.size(), 1u);
  const CircularMarker& b = blobs[0];
  EXPECT_EQ(b.id, 1);
  EXPECT_EQ(b.quality, 1.0);
  EXPECT_GE(b.ellipse.size.width, b.ellipse.size.height);
  EXPECT_GE(b.ellipse.angle, 0.0f);
  EXPECT_LT(b.ellipse.angle, 180.0f);
  // The disc was drawn 16 wide and 24 high at 10 degrees. Making the longer side the width turns
  // the angle by 90 degrees, hence 100.
  EXPECT_NEAR(b.ellipse.angle, 100.0f, 3.0f);
  EXPECT_EQ(b.diameter, b.ellipse.size.width);
  EXPECT_NEAR(b.ellipse.center.x, 50.0f, 0.5f);
  EXPECT_EQ(b.reserved1, 255.0);
  EXPECT_EQ(b.reserved2, 1.0);
}

TEST(DruAmblerBlobDetectorFindBlobs, ShapeTests) {
  struct Case {
    const char* name;
    cv::Mat image;
    size_t expected;
  };
  cv::Mat withHole = discImage({100, 100}, {50, 50}, {30, 30}, 0);
  cv::circle(withHole, {50, 50}, 5, cv::Scalar(200), -1);  // the hole contour has a child
  // The first disc reaches x = 88.5 + 12 = 100.5, past the last column 99, while the second ends
  // at 92. A circle tilted by t degrees has axis ratio cos t: 18/60 = 0.3 means about 72.5 degrees
  // and is refused, 21/60 = 0.35 means about 69.5 and passes.
  const Case cases[] = {
      {"box touching the right border", discImage({100, 100}, {88.5f, 50}, {24, 24}, 0), 0},
      {"box inside", discImage({100, 100}, {80, 50}, {24, 24}, 0), 1},
      {"axis ratio 0.3 (beyond 70 degrees)", discImage({120, 120}, {60, 60}, {60, 18}, 0), 0},
      {"axis ratio 0.35", discImage({120, 120}, {60, 60}, {60, 21}, 0), 1},
      {"ring with a child contour", withHole, 0},
  };
  Params p;
  p.filterByInertia = false;  // let the tilt test decide
  p.minArea = 50;
  for (const Case& c : cases)
    EXPECT_EQ(Access::findBlobs(DruAmblerBlobDetector(p), c.image, 100).size(), c.expected) << c.name;
}

TEST(DruAmblerBlobDetectorFindBlobs, EllipseOverlapAndCentroidTests) {
  // A disc with a bump: its contour leaves the fitted ellipse's band, and its centroid moves.
  cv::Mat bumped = discImage({120, 120}, {60, 60}, {30, 30}, 0);
  // The disc ends at x = 75 and the bump covers columns 72 to 79, so it sticks out by about 4
  // pixels on one side only.
  cv::rectangle(bumped, cv::Rect(72, 57, 8, 6), cv::Scalar(50), -1);
  Params strict;
  // The notches beside the bump make the outline concave. With the convexity filter off, that
  // alone cannot reject the blob, and the two parameter sets differ only in the overlap they
  // demand.
  strict.filterByConvexity = false;
  Params loose = strict;
  loose.minEllipseOverlap = 0.8;
  EXPECT_TRUE(Access::findBlobs(DruAmblerBlobDetector(strict), bumped, 100).empty());
  EXPECT_EQ(Access::findBlobs(DruAmblerBlobDetector(loose), bumped, 100).size(), 1u);
}

TEST(DruAmblerBlobDetectorFindBlobs, AdaptivePassGivesBrightIdsAndScaledContours) {
  const cv::Mat image = discImage({120, 120}, {60, 60}, {24, 24}, 0);
  const auto adaptive = Access::findBlobs(DruAmblerBlobDetector(), image, 0);
  ASSERT_EQ(adaptive.size(), 1u);
  EXPECT_EQ(adaptive[0].id, 0);  // no grey value is below a threshold <= 0

  Params half;
  half.imageScale = 0.5;
  // At half size the disc has radius 6 and an area of only about 113 pixels, a quarter of the
  // original, so the limit is set well below that.
  half.minArea = 50;
  cv::Mat small;
  cv::resize(image, small, cv::Size(), 0.5, 0.5, cv::INTER_AREA);
  const auto scaled = Access::findBlobs(DruAmblerBlobDetector(half), image, 100, small);
  ASSERT_EQ(scaled.size(), 1u);
  // Found near (30, 30) in the small image, the centre must come back doubled. One small pixel
  // spans two full ones, which is why the tolerances are wide.
  EXPECT_NEAR(scaled[0].ellipse.center.x, 60.0f, 1.0f);
  EXPECT_NEAR(scaled[0].diameter, 24.0, 3.0);
}

TEST(DruAmblerBlobDetectorOuterRing, RaysThroughTheRing) {
  // Binarised scene: dark dot r 6, bright to 10, dark ring to 14, bright beyond.
  cv::Mat bin(80, 80, CV_8U, cv::Scalar(1));
  // Painted from the largest disc to the smallest, since each one covers the middle of the one
  // before; another order would wipe out the inner circles.
  cv::circle(bin, {40, 40}, 14, cv::Scalar(0), -1);
  cv::circle(bin, {40, 40}, 10, cv::Scalar(1), -1);
  cv::circle(bin, {40, 40}, 6, cv::Scalar(0), -1);
  std::vector<cv::Point> contour;
  cv::ellipse2Poly(cv::Point(40, 40), cv::Size(6, 6), 0, 0, 360, 5, contour);
  // The polygon runs from 0 to 360 degrees inclusive, so its last point repeats the first and
  // would count one ray twice.
  contour.pop_back();
  const cv::RotatedRect e(cv::Point2f(40, 40), cv::Size2f(12, 12), 0);
  const DruAmblerBlobDetector d;
  EXPECT_TRUE(Access::outerRing(d, e, contour, bin));

  cv::Mat broken = bin.clone();  // two gaps in the ring: the flagged rays form two arcs
  // The gaps lie on opposite sides, at x 50 to 55 and x 24 to 30, and cut the ring into an upper
  // and a lower arc.
  cv::rectangle(broken, cv::Rect(50, 36, 6, 9), cv::Scalar(1), -1);
  cv::rectangle(broken, cv::Rect(24, 36, 7, 9), cv::Scalar(1), -1);
  EXPECT_FALSE(Access::outerRing(d, e, contour, broken));

  // A contour point at the rounded centre gives a zero ray: it must end (flag 0), not hang.
  std::vector<cv::Point> withCentre = contour;
  withCentre.push_back(cv::Point(40, 40));
  EXPECT_TRUE(Access::outerRing(d, e, withCentre, bin));  // all but one ray see the ring
  withCentre.push_back(cv::Point(40, 40));
  // The two centre points at the end are neighbours and form one gap in the closed sequence of
  // rays. This one, at index 20, opens a second gap elsewhere, as in the broken ring.
  withCentre.insert(withCentre.begin() + 20, cv::Point(40, 40));
  EXPECT_FALSE(Access::outerRing(d, e, withCentre, bin));

  // Around a centre on the left border, an ellipse of half-width 6 would reach x = -6, outside the
  // image. The answer must be a plain no.
  EXPECT_FALSE(Access::outerRing(d, cv::RotatedRect(cv::Point2f(0, 40), cv::Size2f(12, 12), 0), contour, bin));
}

TEST(DruAmblerBlobDetectorMerge, RemoveRepeatedBlobsInEroded) {
  auto blob = [](float x, float y) {
    CircularMarker m;
    m.ellipse = cv::RotatedRect(cv::Point2f(x, y), cv::Size2f(20, 18), 0);
    m.diameter = 20;
    return m;
  };
  std::vector<CircularMarker> plain{blob(100, 100)};
  std::vector<CircularMarker> eroded{blob(110, 100), blob(110.5f, 100), blob(100, 106)};
  // Distances to the plain blob are 10, 10.5 and 6. With minDist 10 only the second survives, so a
  // distance equal to the limit still counts as a repeat.
  const auto result = Access::removeRepeated(eroded, plain, 10.0f);
  ASSERT_EQ(result.size(), 2u);
  EXPECT_EQ(result[0].ellipse.center.x, 110.5f);  // eroded-only blobs first, shrunk by 2
  EXPECT_EQ(result[0].ellipse.size.width, 18.0f);
  EXPECT_EQ(result[0].ellipse.size.height, 16.0f);
  // Only the ellipse shrinks; the diameter field keeps its old value.
  EXPECT_EQ(result[0].diameter, 20.0);
  EXPECT_EQ(result[1].ellipse.center.x, 100.0f);
  // This blob was dropped as a repeat, yet it has been shrunk as well: the shrinking applies
  // before or regardless of the choice.
  EXPECT_EQ(eroded[0].ellipse.size.width, 18.0f);  // the input list is changed too
}

// The camera distance is 1000 / radiusPx, so a larger radius brings the board nearer: 8 gives 125
// units, 10 gives 100. The principal point lies off the pixel grid and a mild radial distortion is
// applied.
mirvane_sim::Rendered smallBoard(bool coded, double radiusPx = 8.0, double tilt = 30.0, double noise = 2.0) {
  mirvane_sim::Camera camera;
  camera.width = 600;
  camera.height = 480;
  camera.cx = 299.7;
  camera.cy = 239.6;
  camera.k1 = -0.05;
  const auto board = mirvane_sim::gridBoard(3, 4, 1.0, 12.0, coded, 11, 5.0, 83.0);
  mirvane_sim::RenderOptions options;
  options.blurSigma = 1.0;
  options.noiseSigma = noise;
  return mirvane_sim::render(camera, mirvane_sim::lookAtBoard(1000.0 / radiusPx, tilt, 30.0, 12.0), board, options);
}

// Returns null when no marker is closer than 3 pixels, so callers must check first. The pointer
// refers into the given vector and is valid only while that stays unchanged.
const CircularMarker* nearest(const std::vector<CircularMarker>& markers, cv::Point2d p) {
  const CircularMarker* best = nullptr;
  double bestD = 3.0;
  for (const CircularMarker& m : markers) {
    const double d = cv::norm(cv::Point2d(m.ellipse.center) - p);
    if (d < bestD) bestD = d, best = &m;
  }
  return best;
}

TEST(DruAmblerBlobDetectorDetect, FindsRefinesAndDecodesEveryMarkerOfABoard) {
  // Several refinement passes, each starting from the last one's ellipse.
  const auto scene = smallBoard(true, 10.0, 30.0, 2.0);
  Params p;
  p.decodeRingCodes = true;
  p.numRefinementPasses = 3;
  std::vector<CircularMarker> markers;
  DruAmblerBlobDetector(p).detect(scene.image, markers);
  for (const auto& t : scene.truth) {
    const CircularMarker* m = nearest(markers, t.dotEllipseCentre);
    ASSERT_NE(m, nullptr) << t.id;
    EXPECT_EQ(m->id, t.id);
    EXPECT_EQ(m->quality, 1.0);
    EXPECT_NEAR(m->ellipse.center.x, t.dotEllipseCentre.x, 0.05);
    EXPECT_NEAR(m->ellipse.center.y, t.dotEllipseCentre.y, 0.05);
    EXPECT_NEAR(m->codeRadiusFactor, 4.2, 0.3);  // the outer ring's edge, in dot radii
    // remainder() folds the difference into -pi to pi, so angles of 359 and 1 degrees count as 2
    // apart, not 358.
    EXPECT_LT(std::abs(std::remainder(m->codeAngle - t.codeAngle, 2 * M_PI)), 4.0 * M_PI / 180.0);
  }
  // Code cells may pass as blobs too, but no code is read anywhere but on a dot.
  for (const CircularMarker& m : markers) {
    if (m.id < 1000) continue;
    bool onDot = false;
    for (const auto& t : scene.truth) onDot |= cv::norm(cv::Point2d(m.ellipse.center) - t.dotEllipseCentre) < 1.0;
    EXPECT_TRUE(onDot) << m.id;
  }
}

TEST(DruAmblerBlobDetectorDetect, PlainDotsKeepTheDarkBlobIdByMajority) {
  const auto scene = smallBoard(false);
  Params p;
  p.minArea = 50;
  std::vector<CircularMarker> markers;
  DruAmblerBlobDetector(p).detect(scene.image, markers);
  ASSERT_EQ(markers.size(), scene.truth.size());
  // Fixed thresholds label a dark blob 1 and the adaptive pass labels it 0, so the merged group
  // must follow the larger number of votes.
  for (const CircularMarker& m : markers) EXPECT_EQ(m.id, 1);
}

TEST(DruAmblerBlobDetectorDetect, ResultDoesNotDependOnTheThreadCount) {
  const auto scene = smallBoard(true, 7.0, 45.0, 5.0);
  Params p;
  p.decodeRingCodes = true;
  p.minArea = 40;
  const DruAmblerBlobDetector detector(p);
  std::vector<CircularMarker> one, all;
  // The OpenMP setting outlives this test, so it is saved here and put back before the assertions,
  // which can leave the function early.
  const int threads = omp_get_max_threads();
  omp_set_num_threads(1);
  detector.detect(scene.image, one);
  // Asks for at least 4 threads, so that the sweep is also split on a machine with fewer cores.
  omp_set_num_threads(std::max(threads, 4));
  detector.detect(scene.image, all);
  omp_set_num_threads(threads);
  std::printf("[accuracy] 1 thread: %zu markers, %d threads: %zu markers\n", one.size(), std::max(threads, 4),
              all.size());
  ASSERT_EQ(one.size(), all.size());
  ASSERT_FALSE(one.empty());
  for (size_t i = 0; i < one.size(); ++i) {
    EXPECT_EQ(one[i].id, all[i].id);
    // Compared exactly and index by index: neither the order of the markers nor the last bit of a
    // sum may depend on which thread finished first.
    EXPECT_EQ(one[i].ellipse.center, all[i].ellipse.center);
    EXPECT_EQ(one[i].ellipse.size, all[i].ellipse.size);
  }
}

TEST(DruAmblerBlobDetectorDetect, SinglePassBranchAndRepeatability) {
  const auto scene = smallBoard(false, 8.0, 20.0, 0.0);
  struct Case {
    int minT, maxT;
    size_t repeatability;
    bool expectMarkers;
  };
  // One adaptive pass: every group holds one blob (eroded copies are merged away).
  const Case cases[] = {{0, 1, 1, true}, {0, 1, 2, false}, {220, 30, 1, true}};
  for (const Case& c : cases) {
    Params p;
    p.minArea = 50;
    p.minThreshold = c.minT;
    p.maxThreshold = c.maxT;
    p.minRepeatability = c.repeatability;
    std::vector<CircularMarker> markers;
    DruAmblerBlobDetector(p).detect(scene.image, markers);
    EXPECT_EQ(markers.size(), c.expectMarkers ? scene.truth.size() : 0u) << c.minT << " " << c.repeatability;
  }
}

TEST(DruAmblerBlobDetectorDetect, MaskLimitsTheSearch) {
  const auto scene = smallBoard(false, 8.0, 20.0, 0.0);
  Params p;
  p.minArea = 50;
  cv::Mat mask = cv::Mat::zeros(scene.image.size(), CV_8U);
  mask.colRange(0, scene.image.cols / 2).setTo(255);
  std::vector<CircularMarker> markers;
  DruAmblerBlobDetector(p).detect(scene.image, markers, mask);
  size_t leftHalf = 0;
  // Dots within 30 pixels of the cut at x = 300 may be found or lost, so only those left of 270
  // are counted, as a lower bound.
  for (const auto& t : scene.truth) leftHalf += t.centre.x < scene.image.cols / 2.0 - 30 ? 1 : 0;
  EXPECT_GE(markers.size(), leftHalf);
  EXPECT_LT(markers.size(), scene.truth.size());
  for (const CircularMarker& m : markers) EXPECT_LT(m.ellipse.center.x, scene.image.cols / 2.0);
}

TEST(DruAmblerBlobDetectorDetect, ColourImagesUseTheGreenChannel) {
  const auto scene = smallBoard(true, 8.0, 20.0, 0.0);
  cv::Mat colour;
  cv::Mat zeros = cv::Mat::zeros(scene.image.size(), CV_8U);
  // The scene goes into channel 1, green in OpenCV's BGR order, and the others stay black. A
  // weighted grey conversion would darken the image, and the exact comparison of centres could
  // then fail.
  cv::merge(std::vector<cv::Mat>{zeros, scene.image, zeros}, colour);
  Params p;
  p.minArea = 50;
  std::vector<CircularMarker> grey, fromColour;
  DruAmblerBlobDetector(p).detect(scene.image, grey);
  DruAmblerBlobDetector(p).detect(colour, fromColour);
  ASSERT_EQ(grey.size(), fromColour.size());
  for (size_t i = 0; i < grey.size(); ++i) EXPECT_EQ(grey[i].ellipse.center, fromColour[i].ellipse.center);
}

TEST(DruAmblerBlobDetectorDetect, BadInputGivesAClearErrorOrNothing) {
  const cv::Mat good = discImage({100, 100}, {50, 50}, {24, 24}, 0);
  struct Case {
    const char* name;
    Params params;
    cv::Mat image;
    cv::Mat mask;
  };
  // Returns default parameters with one change applied, so each case below differs from a valid
  // setup in a single respect.
  auto with = [](auto change) {
    Params p;
    change(p);
    return p;
  };
  const Case cases[] = {
      {"zero step", with([](Params& p) { p.thresholdStep = 0; }), good, {}},
      {"negative step", with([](Params& p) { p.thresholdStep = -10; }), good, {}},
      {"threshold below 0", with([](Params& p) { p.minThreshold = -5; }), good, {}},
      {"threshold above 255", with([](Params& p) { p.maxThreshold = 300; }), good, {}},
      {"image scale 0", with([](Params& p) { p.imageScale = 0.0; }), good, {}},
      {"16-bit image", Params(), cv::Mat(100, 100, CV_16U, cv::Scalar(0)), {}},
      {"two channels", Params(), cv::Mat(100, 100, CV_8UC2, cv::Scalar(0, 0)), {}},
      {"mask of another size", Params(), good, cv::Mat(50, 50, CV_8U, cv::Scalar(255))},
      {"mask of another type", Params(), good, cv::Mat(100, 100, CV_32F, cv::Scalar(1))},
  };
  for (const Case& c : cases) {
    std::vector<CircularMarker> markers{CircularMarker()};
    EXPECT_THROW(DruAmblerBlobDetector(c.params).detect(c.image, markers, c.mask), Orvo::InternalErrorException)
        << c.name;
    // The list held one record before the call, so this shows that it is cleared even when
    // detect() throws.
    EXPECT_TRUE(markers.empty()) << c.name;
  }
  // An OpenCV error inside the parallel sweep reaches the caller instead of ending the process.
  {
    Params p;
    p.ellipseCheckThickness = 40000;  // beyond OpenCV's drawing limit
    std::vector<CircularMarker> markers{CircularMarker()};
    // An exception may not leave an OpenMP region, or the program terminates; it has to be caught
    // inside and thrown again after the region for this check to pass.
    EXPECT_THROW(DruAmblerBlobDetector(p).detect(good, markers), cv::Exception);
    EXPECT_TRUE(markers.empty());
  }
  // Empty and tiny images give no markers.
  Params decoding;
  // Decoding is switched on so that these sizes are also tried with the ring code option set.
  decoding.decodeRingCodes = true;
  for (const cv::Mat& image : {cv::Mat(), cv::Mat(1, 1, CV_8U, cv::Scalar(0)), cv::Mat(2, 3, CV_8UC3, cv::Scalar(9)),
                               cv::Mat(1, 200, CV_8U, cv::Scalar(100))}) {
    std::vector<CircularMarker> markers{CircularMarker()};
    DruAmblerBlobDetector(decoding).detect(image, markers);
    EXPECT_TRUE(markers.empty());
  }
}

}  // namespace
