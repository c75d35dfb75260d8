#include "TeskMirvane/detection/PlaneDetector.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <Eigen/Geometry>
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <numeric>

#include "OrvoLib/Exceptions.h"
#include "OrvoLib/PlaneFit.h"

namespace {

double dot(const Tesk_1_1::Vec3d<double>& a, const Tesk_1_1::Vec3d<double>& b) {
  return a.x * b.x + a.y * b.y + a.z * b.z;
}

// A triple whose cross product is this small against its edges (sine of the angle below 1e-6) is
// collinear up to rounding: its "plane" is noise.
constexpr double kCollinearSine2 = 1e-12;

// Hypotheses scored together over each block of points (16 to 32 per task): the points are read
// from memory once per task instead of once per hypothesis.
constexpr size_t kHypothesesPerTask = 32;

// A near-copy has a normal within the duplicate angle of the other's, either way round (a normal
// in the xy-plane has no preferred sign), and lies near it; distinct parallel planes do not.
bool nearCopy(const PlaneDetector::PlaneParams& a, const PlaneDetector::PlaneParams& b) {
  const double angle = std::acos(std::min(1.0, std::abs(dot(a.normal, b.normal))));
  const double bFromA = std::abs(dot(a.normal, b.centroid) - a.offset);
  const double aFromB = std::abs(dot(b.normal, a.centroid) - b.offset);
  return !(angle >= PlaneDetector::kDuplicateAngle) &&
         (bFromA < PlaneDetector::kDuplicateOffset || aFromB < PlaneDetector::kDuplicateOffset);
}

}  // namespace

PlaneDetector::Generator::result_type PlaneDetector::Generator::operator()() {
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

PlaneDetector::PlaneDetector() : points(4, 0) {}
PlaneDetector::PlaneDetector(const PlaneDetector& other) = default;
PlaneDetector::PlaneDetector(PlaneDetector&& other) noexcept
    : points(std::move(other.points)), tolerances(std::move(other.tolerances)) {
  other.points.resize(4, 0);
  other.tolerances.clear();
}
PlaneDetector& PlaneDetector::operator=(const PlaneDetector& other) = default;
PlaneDetector& PlaneDetector::operator=(PlaneDetector&& other) noexcept {
  points.swap(other.points);
  tolerances.swap(other.tolerances);
  return *this;
}
PlaneDetector::~PlaneDetector() = default;

void PlaneDetector::setPoints(const std::vector<cv::Point3f>& list) {
  if (list.size() > static_cast<size_t>(INT_MAX)) ORVO_THROW(L"Too many points.");
  const Eigen::Index n = static_cast<Eigen::Index>(list.size());
  Eigen::Matrix<double, 4, Eigen::Dynamic> p(4, n);
  std::vector<double> t(list.size());
  for (Eigen::Index i = 0; i < n; ++i) {
    const cv::Point3f& q = list[static_cast<size_t>(i)];
    p.col(i) << q.x, q.y, q.z, 1.0;
    const float squared = q.x * q.x + q.y * q.y + q.z * q.z;
    t[static_cast<size_t>(i)] = 0.0015 * static_cast<double>(squared);
  }
  points.swap(p);
  tolerances.swap(t);
}

void PlaneDetector::setPointsBySparseMat(const cv::Mat& mat) {
  if (mat.dims > 2) ORVO_THROW(L"A point matrix has two dimensions.");
  const int rows = mat.empty() ? 0 : mat.rows;
  if (rows > 0 && static_cast<size_t>(mat.cols) * mat.elemSize() < 20)
    ORVO_THROW(L"Rows of the point matrix are shorter than 20 bytes.");
  Eigen::Matrix<double, 4, Eigen::Dynamic> p(4, rows);
  std::vector<double> t(static_cast<size_t>(rows));
  for (int r = 0; r < rows; ++r) {
    float xyz[3];
    std::memcpy(xyz, mat.ptr(r) + 8, sizeof(xyz));  // rows need not be aligned for floats
    p.col(r) << xyz[0], xyz[1], xyz[2], 1.0;
    const float squared = xyz[0] * xyz[0] + xyz[1] * xyz[1] + xyz[2] * xyz[2];
    t[static_cast<size_t>(r)] = 0.003 * static_cast<double>(squared);
  }
  points.swap(p);
  tolerances.swap(t);
}

std::vector<int> PlaneDetector::getRandomTestPoints(Generator& generator) const {
  std::uniform_int_distribution<int> draw(0, numPoints() - 1);
  const int i0 = draw(generator);
  int i1 = draw(generator);
  while (i1 == i0) i1 = draw(generator);
  int i2 = draw(generator);
  while (i2 == i0 || i2 == i1) i2 = draw(generator);
  return {i0, i1, i2};
}

PlaneDetector::PlaneParams PlaneDetector::getFeatureParams(const std::vector<int>& indices) const {
  const Eigen::Vector3d p0 = points.col(indices[0]).head<3>(), p1 = points.col(indices[1]).head<3>(),
                        p2 = points.col(indices[2]).head<3>();
  const Eigen::Vector3d a = p0 - p1, b = p0 - p2;
  Eigen::Vector3d n = a.cross(b);
  // Collinear, coincident or non-finite samples keep the zero normal: no plane.
  if (n.squaredNorm() > kCollinearSine2 * a.squaredNorm() * b.squaredNorm())
    n /= n.norm();
  else
    n.setZero();
  if (n.z() > 0.0) n = -n;
  PlaneParams plane;
  plane.normal = {n.x(), n.y(), n.z()};
  const Eigen::Vector3d c = (p1 + p0 + p2) * 0.3333333333333333;
  plane.centroid = {c.x(), c.y(), c.z()};
  plane.offset = dot(plane.centroid, plane.normal);
  return plane;
}

namespace {

// A plane with a unit normal; a triple that spans no plane has the zero normal.
bool hasNormal(const PlaneDetector::PlaneParams& plane) { return dot(plane.normal, plane.normal) > 0.5; }

}  // namespace

int PlaneDetector::countInliers(const PlaneParams& plane, int begin, int end) const {
  const double row[4] = {plane.normal.x, plane.normal.y, plane.normal.z, -plane.offset};
  const double* p = points.data() + 4 * static_cast<ptrdiff_t>(begin);
  const double* tol = tolerances.data();
  int support = 0;
  for (int i = begin; i < end; ++i, p += 4) {
    const double r = row[0] * p[0] + row[1] * p[1] + row[2] * p[2] + row[3] * p[3];
    support += std::abs(r) < tol[i];  // a NaN residual is no inlier
  }
  return support;
}

int PlaneDetector::testParams(PlaneParams plane, std::vector<int>* list) const {
  if (!list) return hasNormal(plane) ? countInliers(plane, 0, numPoints()) : 0;
  list->clear();
  if (!hasNormal(plane)) return 0;
  const double row[4] = {plane.normal.x, plane.normal.y, plane.normal.z, -plane.offset};
  const double* p = points.data();
  for (int i = 0; i < numPoints(); ++i, p += 4) {
    const double r = row[0] * p[0] + row[1] * p[1] + row[2] * p[2] + row[3] * p[3];
    if (std::abs(r) < tolerances[static_cast<size_t>(i)]) list->push_back(i);
  }
  return static_cast<int>(list->size());
}

void PlaneDetector::scoreHypotheses(std::vector<PlaneParams>& hypotheses, size_t begin, size_t end) const {
  constexpr int kBlock = 4096;  // 160 kB of points and tolerances
  for (size_t h = begin; h < end; ++h) hypotheses[h].support = 0;
  for (int b = 0; b < numPoints(); b += kBlock) {
    const int blockEnd = std::min(numPoints(), b + kBlock);
    for (size_t h = begin; h < end; ++h)
      if (hasNormal(hypotheses[h])) hypotheses[h].support += countInliers(hypotheses[h], b, blockEnd);
  }
}

PlaneDetector::PlaneParams PlaneDetector::fitModel(std::vector<int>& list) const {
  std::vector<Tesk_1_1::Vec3d<double>> selected;
  selected.reserve(list.size());
  for (int i : list) selected.emplace_back(points(0, i), points(1, i), points(2, i));
  const Orvo::TeskFitPlane::PlaneParam fit = Orvo::TeskFitPlane::fit(selected, false);
  PlaneParams plane;
  if (!fit.valid) {
    list.clear();
    return plane;
  }
  Tesk_1_1::Vec3d<double> n = fit.normal;
  if (n.z > 0.0) n = {-n.x, -n.y, -n.z};
  plane.normal = n;
  plane.centroid = fit.point;
  plane.offset = dot(plane.centroid, plane.normal);
  plane.support = testParams(plane, &list);
  return plane;
}

int PlaneDetector::detectParams(std::vector<PlaneParams>& planes, std::vector<std::vector<int>>& inliers) {
  if (numPoints() < 3) return static_cast<int>(planes.size());

  std::vector<PlaneParams> hypotheses(kNumHypotheses);
  tbb::parallel_for(
      tbb::blocked_range<size_t>(0, kNumHypotheses, kHypothesesPerTask),
      [&](const tbb::blocked_range<size_t>& range) {
        for (size_t h = range.begin(); h != range.end(); ++h) {
          Generator generator(h);
          hypotheses[h] = getFeatureParams(getRandomTestPoints(generator));
        }
        scoreHypotheses(hypotheses, range.begin(), range.end());
      },
      tbb::auto_partitioner());

  // Largest support first; equal supports in index order.
  std::vector<int> order(kNumHypotheses);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](int a, int b) { return hypotheses[a].support > hypotheses[b].support; });

  std::vector<PlaneParams> accepted;
  auto isNearCopy = [&](const PlaneParams& candidate) {
    return std::any_of(accepted.begin(), accepted.end(),
                       [&](const PlaneParams& plane) { return nearCopy(candidate, plane); });
  };
  std::vector<int> list;
  for (int k : order) {
    const PlaneParams& candidate = hypotheses[k];
    if (candidate.support < kMinSupport) break;
    if (isNearCopy(candidate)) continue;
    testParams(candidate, &list);
    const PlaneParams refitted = fitModel(list);
    if (refitted.support == 0) continue;  // its inliers span no plane
    // A triple of two points of an accepted plane and an outlier can pass the test above (its
    // mean lies off the plane) while its inliers are a strip of that plane: the refit, through the
    // centroid of the inliers, shows it.
    if (isNearCopy(refitted)) continue;
    accepted.push_back(refitted);
    planes.push_back(refitted);
    inliers.push_back(list);
  }
  return static_cast<int>(planes.size());
}
