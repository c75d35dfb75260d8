#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "OrvoLib/Exceptions.h"
#include "PlaneScene.h"
#include "TeskMirvane/detection/PlaneDetector.h"

namespace {

using Planes = std::vector<PlaneDetector::PlaneParams>;
using Inliers = std::vector<std::vector<int>>;

cv::Vec3d vec(const Tesk_1_1::Vec3d<double>& v) { return {v.x, v.y, v.z}; }

double angleDeg(const cv::Vec3d& a, const cv::Vec3d& b) {
  return std::acos(std::min(1.0, std::abs(a.dot(b)) / (cv::norm(a) * cv::norm(b)))) * 180.0 / CV_PI;
}

int detect(const std::vector<cv::Point3f>& points, Planes& planes, Inliers& inliers) {
  PlaneDetector detector;
  detector.setPoints(points);
  return detector.detectParams(planes, inliers);
}

// The returned lists keep their promises: one ascending inlier list per plane, as long as its
// support, normals of unit length with z <= 0.
void expectConsistent(const Planes& planes, const Inliers& inliers) {
  ASSERT_EQ(planes.size(), inliers.size());
  for (size_t k = 0; k < planes.size(); ++k) {
    EXPECT_EQ(planes[k].support, static_cast<int>(inliers[k].size()));
    EXPECT_TRUE(std::is_sorted(inliers[k].begin(), inliers[k].end()));
    EXPECT_LE(planes[k].normal.z, 0.0);
    EXPECT_NEAR(cv::norm(vec(planes[k].normal)), 1.0, 1e-12);
    EXPECT_NEAR(planes[k].offset, vec(planes[k].normal).dot(vec(planes[k].centroid)), 1e-12);
  }
}

TEST(PlaneDetector, FindsEachPlaneOnceAtTheLeastSquaresFitOfItsTrueInliers) {
  // Noise 0.2 mm along the normals; the tolerances are 1.5 mm at 1 m to 13.5 mm at 3 m.
  const plane_scene::Scene scene = plane_scene::makeScene(2000, 0.3, 0.0002);
  Planes planes[2];
  Inliers inliers[2];
  for (int run = 0; run < 2; ++run) {
    std::optional<tbb::global_control> oneThread;
    if (run == 0) oneThread.emplace(tbb::global_control::max_allowed_parallelism, 1);
    EXPECT_EQ(detect(scene.points, planes[run], inliers[run]), 3);
  }
  // The same at one thread and at all threads.
  ASSERT_EQ(planes[0].size(), planes[1].size());
  for (size_t k = 0; k < planes[0].size(); ++k) {
    EXPECT_EQ(vec(planes[0][k].normal), vec(planes[1][k].normal));
    EXPECT_EQ(planes[0][k].offset, planes[1][k].offset);
    EXPECT_EQ(inliers[0][k], inliers[1][k]);
  }

  expectConsistent(planes[1], inliers[1]);
  std::map<int, int> found;  // true plane -> times returned
  for (size_t k = 0; k < planes[1].size(); ++k) {
    const PlaneDetector::PlaneParams& p = planes[1][k];
    std::map<int, int> votes;
    for (int i : inliers[1][k]) ++votes[scene.label[i]];
    int label = -1, most = 0;
    for (const auto& [l, n] : votes)
      if (n > most) label = l, most = n;
    ASSERT_GE(label, 0) << "plane " << k << " is made of outliers";
    ++found[label];
    cv::Vec3d normal;
    double offset = 0.0;
    plane_scene::leastSquaresPlane(scene, label, normal, offset);
    if (normal.dot(vec(p.normal)) < 0) normal = -normal, offset = -offset;
    const double angle = angleDeg(normal, vec(p.normal)), offsetMm = std::abs(offset - p.offset) * 1000.0;
    const double atCentroidMm = std::abs(normal.dot(vec(p.centroid)) - offset) * 1000.0;
    std::printf(
        "[ ransac ] plane %d (support %d, %d true inliers) against the least-squares fit of its true "
        "inliers: normal %.4f deg, offset %.4f mm (%.4f mm at the centroid)\n",
        label, p.support, votes[label], angle, offsetMm, atCentroidMm);
    EXPECT_LT(angle, 0.05);
    EXPECT_LT(offsetMm, 0.5);
  }
  EXPECT_EQ(found, (std::map<int, int>{{0, 1}, {1, 1}, {2, 1}}));

  // A second call appends behind the first.
  PlaneDetector detector;
  detector.setPoints(scene.points);
  EXPECT_EQ(detector.detectParams(planes[1], inliers[1]), 6);
  EXPECT_EQ(inliers[1][3], inliers[1][0]);
}

// Through two points of an accepted plane and an outlier, a hypothesis can pass the near-copy test
// (the triple's mean lies off the plane) with a strip of that plane as its inliers, which puts
// its refit on the accepted plane: this scene gave the wall twice.
TEST(PlaneDetector, ARefitOntoAnAcceptedPlaneIsNoNewPlane) {
  const plane_scene::Scene scene = plane_scene::makeScene(2000, 0.3, 0.0002, 1);
  Planes planes;
  Inliers inliers;
  ASSERT_EQ(detect(scene.points, planes, inliers), 3);
  std::set<int> labels;
  for (const auto& list : inliers) {
    std::map<int, int> votes;
    for (int i : list) ++votes[scene.label[i]];
    labels.insert(
        std::max_element(votes.begin(), votes.end(), [](auto& a, auto& b) { return a.second < b.second; })->first);
  }
  EXPECT_EQ(labels, (std::set<int>{0, 1, 2}));
}

// Two parallel planes and one whose normal lies in the xy-plane, noise-free: such a normal has no
// preferred sign (the triples give both), yet the plane is one plane; parallel planes are two.
TEST(PlaneDetector, DistinctParallelPlanesAndAnUnorientedPlaneEachComeBackOnce) {
  std::vector<cv::Point3f> points;
  cv::RNG rng(3);
  for (int i = 0; i < 500; ++i) {
    points.emplace_back(rng.uniform(-0.5f, 0.5f), rng.uniform(-0.5f, 0.5f), 1.0f);
    points.emplace_back(rng.uniform(-0.5f, 0.5f), rng.uniform(-0.5f, 0.5f), 2.0f);
    points.emplace_back(1.5f, rng.uniform(-0.5f, 0.5f), rng.uniform(1.0f, 2.0f));
  }
  Planes planes;
  Inliers inliers;
  ASSERT_EQ(detect(points, planes, inliers), 3);
  expectConsistent(planes, inliers);
  // Points of the wall within the tolerance of the upper plane (z near 2) join its inliers.
  std::vector<std::pair<double, double>> found;  // |offset|, |normal.z|
  for (const auto& p : planes) {
    found.emplace_back(std::abs(p.offset), std::abs(p.normal.z));
    EXPECT_GE(p.support, 500);
  }
  std::sort(found.begin(), found.end());
  EXPECT_NEAR(found[0].first, 1.0, 1e-4);
  EXPECT_NEAR(found[0].second, 1.0, 1e-6);
  EXPECT_NEAR(found[1].first, 1.5, 1e-4);
  EXPECT_NEAR(found[1].second, 0.0, 1e-4);
  EXPECT_NEAR(found[2].first, 2.0, 1e-4);
  EXPECT_NEAR(found[2].second, 1.0, 1e-6);
}

// Samples that span no plane would otherwise count every point as an inlier and win: 250
// coincident or collinear points beside a plane of 400 leave the plane alone.
TEST(PlaneDetector, SamplesThatSpanNoPlaneHaveNoSupport) {
  std::vector<cv::Point3f> coincident(250, cv::Point3f(0.3f, -0.2f, 1.2f)), collinear;
  for (int i = 0; i < 250; ++i) {
    const float t = static_cast<float>(i) / 2048.0f;  // exactly collinear in single precision
    collinear.emplace_back(-0.375f + t, -0.25f + 2.0f * t, 1.0f + 3.0f * t);
  }
  for (const auto& [name, extra] : {std::pair{"coincident", coincident}, std::pair{"collinear", collinear}}) {
    cv::RNG rng(9);
    std::vector<cv::Point3f> points;
    std::vector<int> onPlane;
    for (int i = 0; i < 650; ++i) {
      if (i % 13 < 5) {
        points.push_back(extra[points.size() - onPlane.size()]);
      } else {
        onPlane.push_back(i);
        points.emplace_back(rng.uniform(-0.5f, 0.5f), rng.uniform(-0.5f, 0.5f), 1.5f);
      }
    }
    Planes planes(1);
    Inliers inliers(1);
    ASSERT_EQ(detect(points, planes, inliers), 2) << name;
    EXPECT_EQ(inliers[1], onPlane) << name;
    EXPECT_NEAR(planes[1].offset, -1.5, 1e-6) << name;
  }
}

TEST(PlaneDetector, PointsWithoutCoordinatesAreNoInliers) {
  std::vector<cv::Point3f> points;
  cv::RNG rng(5);
  std::vector<int> onPlane;
  for (int i = 0; i < 900; ++i) {
    if (i % 3 == 2) {
      points.emplace_back(i % 2 ? NAN : 0.2f, NAN, 1.5f);
    } else {
      onPlane.push_back(i);
      points.emplace_back(rng.uniform(-0.5f, 0.5f), rng.uniform(-0.5f, 0.5f), 1.5f);
    }
  }
  points.emplace_back(0.0f, 0.0f, 0.0f);  // tolerance 0: never an inlier
  Planes planes;
  Inliers inliers;
  ASSERT_EQ(detect(points, planes, inliers), 1);
  EXPECT_EQ(inliers[0], onPlane);
  EXPECT_NEAR(planes[0].offset, -1.5, 1e-6);
}

TEST(PlaneDetector, FewerThanThreePointsAppendNothing) {
  for (size_t n : {0u, 1u, 2u}) {
    Planes planes(2);
    Inliers inliers(2);
    EXPECT_EQ(detect(std::vector<cv::Point3f>(n, cv::Point3f(0.1f, 0.2f, 1.0f)), planes, inliers), 2) << n;
    EXPECT_EQ(inliers.size(), 2u);
  }
  // Under the minimum support nothing is accepted either.
  std::vector<cv::Point3f> few;
  for (int i = 0; i < 299; ++i) few.emplace_back(0.001f * i, 0.002f * (i % 17), 1.0f);
  Planes planes;
  Inliers inliers;
  EXPECT_EQ(detect(few, planes, inliers), 0);
}

TEST(PlaneDetector, SparseMatrixRowsGiveTheCoordinatesAtBytes8To16) {
  // Rows of seven floats (two leading values, x y z, two more) in a wider matrix: a view with
  // gaps between its rows.
  cv::Mat wide(600, 9, CV_32F, cv::Scalar(7.0f));
  cv::RNG rng(11);
  for (int r = 0; r < wide.rows; ++r) {
    wide.at<float>(r, 2) = rng.uniform(-0.5f, 0.5f);
    wide.at<float>(r, 3) = rng.uniform(-0.5f, 0.5f);
    wide.at<float>(r, 4) = 2.0f - 0.5f * wide.at<float>(r, 2);
  }
  PlaneDetector detector;
  detector.setPointsBySparseMat(wide.colRange(0, 7));
  EXPECT_EQ(detector.numPoints(), 600);
  Planes planes;
  Inliers inliers;
  ASSERT_EQ(detector.detectParams(planes, inliers), 1);
  EXPECT_EQ(planes[0].support, 600);
  EXPECT_LT(angleDeg(vec(planes[0].normal), cv::Vec3d(0.5, 0, 1)), 1e-4);

  // The element type is not read: 20 bytes of any type will do.
  cv::Mat bytes(1, 20, CV_8U, cv::Scalar(0));
  const float xyz[3] = {1.0f, 2.0f, 3.0f};
  std::memcpy(bytes.ptr(0) + 8, xyz, sizeof(xyz));
  detector.setPointsBySparseMat(bytes);
  EXPECT_EQ(detector.numPoints(), 1);
  detector.setPointsBySparseMat(cv::Mat());
  EXPECT_EQ(detector.numPoints(), 0);

  // Too short rows or a matrix of more dimensions: refused, the points stay.
  detector.setPointsBySparseMat(bytes);
  const int sizes[3] = {2, 5, 2};
  for (const cv::Mat& bad : {cv::Mat(10, 4, CV_32F, cv::Scalar(1)), cv::Mat(10, 19, CV_8U, cv::Scalar(1)),
                             cv::Mat(3, sizes, CV_32F, cv::Scalar(1))}) {
    EXPECT_THROW(detector.setPointsBySparseMat(bad), Orvo::InternalErrorException);
    EXPECT_EQ(detector.numPoints(), 1);
  }
}

TEST(PlaneDetector, MovesTakeOrSwapThePoints) {
  PlaneDetector a, b;
  a.setPoints(std::vector<cv::Point3f>(5));
  b.setPoints(std::vector<cv::Point3f>(3));
  PlaneDetector c(std::move(a));
  EXPECT_EQ(c.numPoints(), 5);
  EXPECT_EQ(a.numPoints(), 0);  // NOLINT(bugprone-use-after-move): the source is left empty
  c = std::move(b);
  EXPECT_EQ(c.numPoints(), 3);
  EXPECT_EQ(b.numPoints(), 5);  // NOLINT(bugprone-use-after-move): assignment swaps
  const PlaneDetector d(c);
  EXPECT_EQ(d.numPoints(), 3);
}

}  // namespace
