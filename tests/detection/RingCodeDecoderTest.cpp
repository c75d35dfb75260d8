#include <gtest/gtest.h>

#include <cmath>
#include <opencv2/imgproc.hpp>

#include "DetectionFixtures.h"
#include "TeskMirvane/detection/RingCodeDecoder.h"

class RingCodeDecoderTestAccess {
 public:
  static int decode(const RingCodeDecoder& d, cv::Mat polar) {
    return d.decodeCodeImg(polar, nullptr, nullptr, nullptr);
  }
};

namespace {

double angleDiff(double a, double b) {
  double d = std::fmod(a - b, 2 * M_PI);
  if (d > M_PI) d -= 2 * M_PI;
  if (d < -M_PI) d += 2 * M_PI;
  return std::abs(d);
}

TEST(RingCodeDecoder, ReadsRenderedCodesAndTheirStartDirection) {
  struct Case {
    int code;
    double angleDeg;
  };
  // 6: cells 8 and 10 dark; 1: every code cell light; 1023: all but the last code cell dark.
  const Case cases[] = {{6, 0.0}, {1, 90.0}, {1023, -135.0}, {512, 179.0}, {341, 359.5}, {682, 17.0}};
  for (const Case& c : cases) {
    const auto scene = detection_test::singleMarker(c.code, 9.0, c.angleDeg);
    const RingCodeDecoder decoder(scene.image, 6.0f, 12, false);
    double radiusFactor = 0, angle = 0, middle = 0;
    const int code = decoder.getId(scene.truth[0].dotEllipse, &radiusFactor, &angle, &middle);
    EXPECT_EQ(code, c.code) << c.code;
    EXPECT_LT(angleDiff(angle, scene.truth[0].codeAngle), 2.0 * M_PI / 180.0) << c.code;
    // The outer edge is the outer ring's edge (4.2 dot radii, read in rows of 0.12); the middle
    // factor is halfway through the bright run over the start cell, from the code band's
    // outer edge (3.0) through the notch to 4.2.
    EXPECT_NEAR(radiusFactor, 4.2, 0.25) << c.code;
    EXPECT_NEAR(middle, 3.6, 0.2) << c.code;
  }
}

TEST(RingCodeDecoder, AllDarkCellsAndUnreadableMarkersGiveMinusOneAndLeaveOutputs) {
  const auto allDark = detection_test::singleMarker(1024, 9.0);  // code cells all dark: 1024 is out of range
  const auto plain = detection_test::singleMarker(-1, 9.0);
  for (const auto* scene : {&allDark, &plain}) {
    const RingCodeDecoder decoder(scene->image, 6.0f, 12, false);
    double radiusFactor = -7, angle = -7, middle = -7;
    EXPECT_EQ(decoder.getId(scene->truth[0].dotEllipse, &radiusFactor, &angle, &middle), -1);
    EXPECT_EQ(radiusFactor, -7);
    EXPECT_EQ(angle, -7);
    EXPECT_EQ(middle, -7);
  }
}

TEST(RingCodeDecoder, RefusesTinyAndElongatedEllipses) {
  const auto scene = detection_test::singleMarker(77, 9.0);
  const RingCodeDecoder decoder(scene.image, 6.0f, 12, false);
  const cv::Point2f c = scene.truth[0].dotEllipse.center;
  EXPECT_EQ(decoder.getId(cv::RotatedRect(c, cv::Size2f(0.6f, 0.6f), 0)), -1);                  // 6x window < 25 px
  EXPECT_EQ(decoder.getId(cv::RotatedRect(c, cv::Size2f(18.0f, 4.0f), 0)), -1);                 // axis ratio 4.5
  EXPECT_EQ(decoder.getId(cv::RotatedRect(c, cv::Size2f(18.0f, 0.0f), 0)), -1);                 // degenerate
  EXPECT_EQ(decoder.getId(cv::RotatedRect(cv::Point2f(-500, 40), cv::Size2f(18, 18), 0)), -1);  // off the image
  EXPECT_NO_THROW(decoder.getId(cv::RotatedRect(c, cv::Size2f(-18.0f, -18.0f), 0)));            // negative axes
  EXPECT_EQ(decoder.getId(scene.truth[0].dotEllipse), 77);
}

TEST(RingCodeDecoder, ReverseReadsAMirroredMarker) {
  const auto scene = detection_test::singleMarker(300, 9.0, 40.0);
  cv::Mat mirrored;
  cv::flip(scene.image, mirrored, 1);
  cv::RotatedRect e = scene.truth[0].dotEllipse;
  e.center.x = static_cast<float>(mirrored.cols - 1) - e.center.x;
  e.angle = -e.angle;
  EXPECT_EQ(RingCodeDecoder(mirrored, 6.0f, 12, true).getId(e), 300);
  EXPECT_NE(RingCodeDecoder(mirrored, 6.0f, 12, false).getId(e), 300);
}

TEST(RingCodeDecoder, ColourImagesAreConvertedAndOtherTypesRefused) {
  const auto scene = detection_test::singleMarker(99, 9.0);
  cv::Mat colour;
  cv::cvtColor(scene.image, colour, cv::COLOR_GRAY2BGR);
  EXPECT_EQ(RingCodeDecoder(colour, 6.0f, 12, false).getId(scene.truth[0].dotEllipse), 99);
  cv::Mat wide;
  scene.image.convertTo(wide, CV_16U);
  EXPECT_THROW(RingCodeDecoder(wide, 6.0f, 12, false), std::exception);
  cv::Mat twoChannels(20, 20, CV_8UC2, cv::Scalar(0, 0));
  EXPECT_THROW(RingCodeDecoder(twoChannels, 6.0f, 12, false), std::exception);
  EXPECT_EQ(RingCodeDecoder(cv::Mat(), 6.0f, 12, false).getId(scene.truth[0].dotEllipse), -1);
}

// A binarised polar image of a 12-cell marker drawn directly: dot rows 0..9, code band rows
// 15..21, outer ring rows 28..33 with a notch of `notchWidth` columns centred on column `start`.
cv::Mat polarImage(int code, int start, int notchWidth, int cellWidth = 20) {
  cv::Mat P(50, 240, CV_8U, cv::Scalar(255));
  P.rowRange(0, 10).setTo(0);
  for (int col = 0; col < 240; ++col) {
    const int offset = ((col - start) % 240 + 240 + cellWidth / 2) % 240;
    const int cell = offset / cellWidth;
    const bool dark = cell == 0 || (cell < 11 && (((code - 1) >> (10 - cell)) & 1));
    if (dark) P.col(col).rowRange(15, 22).setTo(0);
    const int fromStart = ((col - start) % 240 + 240 + 120) % 240 - 120;
    if (!(fromStart >= -notchWidth / 2 && fromStart < notchWidth / 2)) P.col(col).rowRange(28, 34).setTo(0);
  }
  return P;
}

TEST(RingCodeDecoder, PolarDecodingFollowsTheStartRun) {
  const RingCodeDecoder decoder(cv::Mat(10, 10, CV_8U, cv::Scalar(0)), 6.0f, 12, false);
  struct Case {
    int code, start, notch, expected;
  };
  const Case cases[] = {
      {6, 60, 20, 6},       {1, 10, 20, 1}, {1000, 0, 20, 1000},  // start run wraps over column 0
      {513, 233, 20, 513},  {6, 60, 12, 6}, {6, 60, 30, -1},      // notch 30 > 20 + 8 columns
      {1024, 60, 20, 1024},  // decodeCodeImg itself gives code + 1 up to 1024; getId rejects it
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RingCodeDecoderTestAccess::decode(decoder, polarImage(c.code, c.start, c.notch)), c.expected)
        << c.code << " " << c.start << " " << c.notch;
  }
  // Two start runs, or a bright centre, fail.
  cv::Mat twoRuns = polarImage(6, 60, 20);
  twoRuns.col(180).rowRange(28, 34).setTo(255);
  twoRuns.col(181).rowRange(28, 34).setTo(255);
  EXPECT_EQ(RingCodeDecoderTestAccess::decode(decoder, twoRuns), -1);
  cv::Mat brightCentre = polarImage(6, 60, 20);
  brightCentre.row(0).setTo(255);
  EXPECT_EQ(RingCodeDecoderTestAccess::decode(decoder, brightCentre), -1);
}

TEST(RingCodeDecoder, EllipsePixelOffset) {
  RingCodeDecoder decoder(cv::Mat(), 6.0f, 12, false);
  const cv::RotatedRect e(cv::Point2f(50, 50), cv::Size2f(20, 10), 90.0f);
  // phi 0 points along the ellipse's +y axis (half height 5, scaled by 2), turned by 90 degrees.
  const cv::Point2f p = decoder.getEllipsePixelOffset(0.0f, e, 2.0f);
  EXPECT_NEAR(p.x, -10.0f, 1e-4);
  EXPECT_NEAR(p.y, 0.0f, 1e-4);
  const cv::Point2f q = decoder.getEllipsePixelOffset(90.0f, e, 1.0f);
  EXPECT_NEAR(q.x, 0.0f, 1e-4);
  EXPECT_NEAR(q.y, 10.0f, 1e-4);
}

}  // namespace
