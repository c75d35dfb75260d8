#pragma once
// Several planes in one 3-D point set by random sampling: 2000 point triples are drawn and each
// plane through a triple is scored by its inliers; from the best-scored down, every hypothesis
// that is not a near-copy of a plane already accepted is accepted and refitted by least squares
// through its inliers. A point's inlier tolerance grows with the square of its distance from the
// origin (a depth sensor's noise), so the points are expected in sensor coordinates.
//
// Results do not depend on the number of threads: hypothesis h draws from its own generator,
// seeded by h, and equal scores keep the order of their indices. A value type; one detector is
// not to be used from two threads at once.

#include <Eigen/Core>
#include <cstdint>
#include <opencv2/core.hpp>
#include <random>
#include <vector>

#include "TeskBase/Types.h"

class PlaneDetector {
 public:
  // One plane or hypothesis: the points p with normal · p = offset.
  struct PlaneParams {
    Tesk_1_1::Vec3d<double> normal;    // unit normal, z component <= 0
    Tesk_1_1::Vec3d<double> centroid;  // a point of the plane
    double offset = 0.0;               // normal · centroid
    int support = 0;                   // number of inliers
  };

  static constexpr int kNumHypotheses = 2000;
  static constexpr int kMinSupport = 300;
  static constexpr double kDuplicateAngle = 0.4363323129985824;  // 25 degrees
  static constexpr double kDuplicateOffset = 0.05;               // in the units of the points

  PlaneDetector();
  PlaneDetector(const PlaneDetector& other);
  // Leaves the source empty.
  PlaneDetector(PlaneDetector&& other) noexcept;
  PlaneDetector& operator=(const PlaneDetector& other);
  // Swaps the two detectors' points.
  PlaneDetector& operator=(PlaneDetector&& other) noexcept;
  ~PlaneDetector();

  // Replaces the points; tolerance 0.0015 * |p|^2. More than INT_MAX points raise
  // InternalErrorException (nothing changed).
  void setPoints(const std::vector<cv::Point3f>& points);
  // One point per row: the 32-bit floats at bytes 8, 12 and 16 of the row are x, y, z (the
  // element type is not inspected); tolerance 0.003 * |p|^2. An empty matrix gives no points.
  // Rows shorter than 20 bytes, or a matrix of more than two dimensions, raise
  // InternalErrorException and change nothing.
  void setPointsBySparseMat(const cv::Mat& mat);

  // Appends each plane found and its inliers (ascending point indices) to the lists, in the order
  // of acceptance (largest support first), and returns the size of `planes` afterwards. Neither
  // list is cleared. With fewer than three points nothing is appended. Each returned support is
  // the size of its inlier list; planes of fewer than 300 hypothesis inliers are not returned, nor
  // near-copies of a returned plane (normals within 25 degrees either way round, and one plane's
  // point within 0.05 of the other plane), nor a refit that lands on a returned plane. The
  // minimum support is absolute: among many points, slabs of outliers and strips of other planes
  // reach it too.
  int detectParams(std::vector<PlaneParams>& planes, std::vector<std::vector<int>>& inliers);

  int numPoints() const { return static_cast<int>(points.cols()); }

 private:
  // A small, fast generator that gives well-mixed sequences from consecutive seeds (SplitMix64).
  class Generator {
   public:
    using result_type = uint64_t;
    explicit Generator(uint64_t seed) : state(seed) {}
    static constexpr result_type min() { return 0; }
    static constexpr result_type max() { return ~result_type(0); }
    result_type operator()();

   private:
    uint64_t state;
  };

  // Three distinct point indices; needs at least three points.
  std::vector<int> getRandomTestPoints(Generator& generator) const;
  // The plane through three points; a zero normal when they do not span a plane.
  PlaneParams getFeatureParams(const std::vector<int>& indices) const;
  // Number of inliers (|residual| < tolerance; 0 for a plane without a normal); `list`, when
  // given, receives their indices in ascending order.
  int testParams(PlaneParams plane, std::vector<int>* list) const;
  // testParams of hypotheses [begin, end) without lists, into their support, point block by
  // point block so that each block is read from memory once for all of them.
  void scoreHypotheses(std::vector<PlaneParams>& hypotheses, size_t begin, size_t end) const;
  // Inliers among points [begin, end) of the plane normal · p = offset (a unit normal).
  int countInliers(const PlaneParams& plane, int begin, int end) const;
  // Least-squares plane through the listed points; the list then holds that plane's inliers.
  // Support 0 (list empty) when the points do not span a plane.
  PlaneParams fitModel(std::vector<int>& list) const;

  Eigen::Matrix<double, 4, Eigen::Dynamic> points;  // column i: (x, y, z, 1) of point i
  std::vector<double> tolerances;
};
