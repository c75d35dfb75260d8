/*
 * Checks a detector that is built from a finished list of markers and hands them out as OpenCV key
 * points, in list order and limited to one id if a filter is set. The result is the same through
 * OpenCV's detect() and through detectImpl(), and any old content of the output is dropped.
 */
#include <gtest/gtest.h>

#include "TeskMirvane/detection/DruAmblerDummyBlobDetector.h"

namespace {

// The ellipse is fixed at 12 by 10, so a test with another diameter shows which of the two becomes
// the key point size.
CircularMarker marker(int id, float x, float y, double diameter, cv::Vec2f correction = {0, 0}) {
  CircularMarker m;
  m.id = id;
  m.ellipse = cv::RotatedRect(cv::Point2f(x, y), cv::Size2f(12, 10), 0);
  m.diameter = diameter;
  m.correction = correction;
  return m;
}

TEST(DruAmblerDummyBlobDetector, GivesKeyPointsFilteredById) {
  const std::vector<CircularMarker> markers{marker(1005, 1, 2, 11), marker(10003, 3, 4, 12), marker(1005, 5, 6, 13)};
  cv::Ptr<DruAmblerDummyBlobDetector> detector = cv::makePtr<DruAmblerDummyBlobDetector>(markers);
  const cv::Mat image(10, 10, CV_8U, cv::Scalar(0));
  struct Case {
    int filter;
    std::vector<float> xs;
  };
  // A filter of -1 lets every marker through, and an id that no marker has gives an empty list.
  const Case cases[] = {{1005, {1, 5}}, {-1, {1, 3, 5}}, {7, {}}};
  for (const Case& c : cases) {
    detector->setFilterByID(c.filter);
    std::vector<cv::KeyPoint> viaOpenCv{cv::KeyPoint()}, viaImpl{cv::KeyPoint()};
    detector->detect(image, viaOpenCv);  // OpenCV's detect reaches detectAndCompute
    detector->detectImpl(image, viaImpl);
    ASSERT_EQ(viaOpenCv.size(), c.xs.size()) << c.filter;
    ASSERT_EQ(viaImpl.size(), c.xs.size()) << c.filter;
    for (size_t i = 0; i < c.xs.size(); ++i) {
      EXPECT_EQ(viaOpenCv[i].pt.x, c.xs[i]);
      EXPECT_EQ(viaImpl[i].pt.x, c.xs[i]);
    }
  }
}

TEST(DruAmblerDummyBlobDetector, KeyPointFieldsAndCopies) {
  DruAmblerDummyBlobDetector detector({marker(42, 10, 20, 13.5, {0.5f, -0.25f})});
  DruAmblerDummyBlobDetector copy(detector);
  // The filter belongs to each object: setting it on the copy must leave the original unfiltered.
  copy.setFilterByID(41);
  std::vector<cv::KeyPoint> kp, none;
  detector.detectImpl(cv::Mat(), kp);
  copy.detectImpl(cv::Mat(), none);
  ASSERT_EQ(kp.size(), 1u);
  EXPECT_TRUE(none.empty());
  // The correction is added to the ellipse centre: 10 + 0.5 and 20 - 0.25.
  EXPECT_EQ(kp[0].pt, cv::Point2f(10.5f, 19.75f));
  EXPECT_EQ(kp[0].size, 13.5f);
  EXPECT_EQ(kp[0].angle, -1.0f);
  EXPECT_EQ(kp[0].response, 0.0f);
  EXPECT_EQ(kp[0].octave, 0);
  EXPECT_EQ(kp[0].class_id, 42);

  DruAmblerDummyBlobDetector empty({});
  std::vector<cv::KeyPoint> out{cv::KeyPoint()};
  empty.detectImpl(cv::Mat(5, 5, CV_8U), out);
  EXPECT_TRUE(out.empty());
}

}  // namespace
