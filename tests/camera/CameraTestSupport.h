#pragma once
// Shared fixtures of the camera tests: the module loaded as a host loads it, a few reference
// pinhole cameras, and point sets in front of them.

#include <gtest/gtest.h>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <vector>

#include "TeskMirvane/camera/SingleCameraCalibration.h"

namespace camera_test {

using Orvo::SingleCameraCalibration;
using Basic = SingleCameraCalibration::BasicRepresentationType;

inline const cv::Size kImageSize(1280, 1024);

// Pinhole values with no, mild or strong distortion and a general pose.
inline Basic pinholeValues(double k1 = 0, double k2 = 0, double p1 = 0, double p2 = 0, double k3 = 0) {
  Basic b;
  b.fx = 1210.5;
  b.fy = 1195.25;
  b.cx = 645.3;
  b.cy = 507.9;
  b.k1 = k1;
  b.k2 = k2;
  b.p1 = p1;
  b.p2 = p2;
  b.k3 = k3;
  b.t0 = 0.12;
  b.t1 = -0.05;
  b.t2 = 0.3;
  b.r0 = 0.05;
  b.r1 = -0.12;
  b.r2 = 0.2;
  return b;
}
inline Basic mildDistortion() { return pinholeValues(-0.08, 0.03, 0.0007, -0.0004, -0.004); }
inline Basic strongDistortion() { return pinholeValues(-0.38, 0.17, 0.0015, -0.0011, -0.04); }

// A grid of image points over the central part of the image (fraction of width and height).
inline std::vector<cv::Point2d> imageGrid(double fraction, int steps = 15) {
  std::vector<cv::Point2d> pts;
  const double w = kImageSize.width, h = kImageSize.height;
  for (int i = 0; i < steps; ++i)
    for (int j = 0; j < steps; ++j)
      pts.emplace_back(w * (0.5 + fraction * (i / double(steps - 1) - 0.5)),
                       h * (0.5 + fraction * (j / double(steps - 1) - 0.5)));
  return pts;
}

// World points seen by a camera with the given extrinsics: camera-frame points on a few depths,
// moved back into the world.
inline std::vector<cv::Point3d> pointsInFront(const Orvo::CameraSensor& cam, int n = 60) {
  cv::RNG rng(1234);
  std::vector<cv::Point3d> pts;
  for (int i = 0; i < n; ++i) {
    const double z = rng.uniform(0.8, 4.0);
    const cv::Point3d pc(rng.uniform(-0.35, 0.35) * z, rng.uniform(-0.3, 0.3) * z, z);
    pts.push_back(cam.from(pc));
  }
  return pts;
}

// Values that differ from b in every parameter.
inline Basic differentValues(Basic b) {
  b.fx += 30;
  b.fy -= 25;
  b.cx += 4;
  b.cy -= 3;
  b.k1 *= 0.5;
  b.k2 *= 0.7;
  b.p1 *= -1;
  b.p2 *= -1;
  b.k3 *= 0.3;
  b.t0 += 0.1;
  b.t1 += 0.2;
  b.t2 -= 0.1;
  b.r0 += 0.01;
  b.r1 -= 0.02;
  b.r2 += 0.03;
  return b;
}

// A camera's parameter vector and index map.
inline std::vector<double> parameterVector(const Orvo::CameraSensor& cam) {
  std::vector<int> map;
  return cam.getParamsVector(map);
}
inline std::vector<int> indexMapOf(const Orvo::CameraSensor& cam) {
  std::vector<int> map;
  cam.getParamsVector(map);
  return map;
}

inline double maxDistance(const std::vector<cv::Point2d>& a, const std::vector<cv::Point2d>& b) {
  EXPECT_EQ(a.size(), b.size());
  double m = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) m = std::max(m, cv::norm(a[i] - b[i]));
  return m;
}

}  // namespace camera_test
