#pragma once
// A synthetic depth-sensor scene for the plane detector (metres, sensor at the origin): two
// parallel planes 0.3 apart, a third plane whose normal lies in the xy-plane, Gaussian noise along
// each plane's normal and a share of outliers spread through the volume, all between 1 and 3 m
// from the sensor. Shared by the plane detector's test and benchmark.

#include <cmath>
#include <cstdint>
#include <opencv2/core.hpp>
#include <vector>

namespace plane_scene {

struct Plane {
  cv::Vec3d normal;     // unit
  cv::Vec3d centre;     // centre of the sampled patch
  cv::Vec3d u, v;       // orthonormal directions in the plane
  double halfU, halfV;  // the patch: centre + [-halfU, halfU] u + [-halfV, halfV] v
};

struct Scene {
  std::vector<Plane> planes;
  std::vector<cv::Point3f> points;
  std::vector<int> label;  // plane index of each point, -1 for an outlier
};

inline std::vector<Plane> threePlanes() {
  auto plane = [](cv::Vec3d normal, cv::Vec3d centre, double halfU, double halfV) {
    normal = cv::normalize(normal);
    const cv::Vec3d u = cv::normalize(normal.cross(cv::Vec3d(0, 1, 0)));
    return Plane{normal, centre, u, normal.cross(u), halfU, halfV};
  };
  // A pair facing the sensor, tilted by 20 degrees, and a side wall in front of them (the wall's
  // patch stays clear of the others' planes, so no plane's points lie within another's tolerance).
  const cv::Vec3d n(0.0, std::sin(0.35), -std::cos(0.35));
  return {plane(n, {-0.2, 0.1, 1.2}, 0.7, 0.7), plane(n, cv::Vec3d(-0.2, 0.1, 1.2) - 0.3 * n, 0.7, 0.7),
          plane({std::cos(0.5), std::sin(0.5), 0.0}, {1.0, 0.3, 2.4}, 0.5, 0.7)};
}

// perPlane points on each plane's patch, outlierShare of all points outliers.
inline Scene makeScene(int perPlane, double outlierShare, double noiseSigma, uint64_t seed = 7) {
  Scene s;
  s.planes = threePlanes();
  cv::RNG rng(seed);
  auto inRange = [](const cv::Vec3d& p) {
    const double d = cv::norm(p);
    return d >= 1.0 && d <= 3.0;
  };
  for (int k = 0; k < static_cast<int>(s.planes.size()); ++k) {
    const Plane& plane = s.planes[k];
    for (int i = 0; i < perPlane;) {
      const double a = rng.uniform(-plane.halfU, plane.halfU), b = rng.uniform(-plane.halfV, plane.halfV);
      const cv::Vec3d p = plane.centre + a * plane.u + b * plane.v + rng.gaussian(noiseSigma) * plane.normal;
      if (!inRange(p)) continue;
      s.points.emplace_back(static_cast<float>(p[0]), static_cast<float>(p[1]), static_cast<float>(p[2]));
      s.label.push_back(k);
      ++i;
    }
  }
  const int outliers = static_cast<int>(
      std::lround(outlierShare / (1.0 - outlierShare) * perPlane * static_cast<double>(s.planes.size())));
  for (int i = 0; i < outliers;) {
    const cv::Vec3d p(rng.uniform(-1.2, 1.6), rng.uniform(-1.0, 1.4), rng.uniform(0.9, 2.9));
    if (!inRange(p)) continue;
    s.points.emplace_back(static_cast<float>(p[0]), static_cast<float>(p[1]), static_cast<float>(p[2]));
    s.label.push_back(-1);
    ++i;
  }
  // Interleave, as a sensor's scan would: the detector must not rely on the order.
  std::vector<int> order(s.points.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
  cv::randShuffle(order, 1.0, &rng);
  Scene shuffled{s.planes, {}, {}};
  for (int i : order) {
    shuffled.points.push_back(s.points[i]);
    shuffled.label.push_back(s.label[i]);
  }
  return shuffled;
}

// Least-squares plane (unit normal n, offset o = n · centroid) of the points of one label, by
// OpenCV's PCA in double precision.
inline void leastSquaresPlane(const Scene& s, int label, cv::Vec3d& normal, double& offset) {
  std::vector<cv::Vec3d> selected;
  for (size_t i = 0; i < s.points.size(); ++i)
    if (s.label[i] == label) selected.emplace_back(s.points[i].x, s.points[i].y, s.points[i].z);
  const cv::Mat data = cv::Mat(selected).reshape(1);
  const cv::PCA pca(data, cv::noArray(), cv::PCA::DATA_AS_ROW);
  normal = cv::Vec3d(pca.eigenvectors.row(2));
  const cv::Vec3d mean(pca.mean);
  offset = normal.dot(mean);
}

}  // namespace plane_scene
