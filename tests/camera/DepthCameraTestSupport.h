#pragma once
// Fixtures of the depth-dependent camera tests: parameter sets, models built from them, and the
// closed-form reference (the pinhole camera matrix and distortion scaled to a depth) that
// OpenCV's routines are called with.

#include <gtest/gtest.h>

#include <cmath>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <vector>

#include "CameraTestSupport.h"
#include "TeskMirvane/camera/CameraSensorDepthDependent.h"
#include "TeskMirvane/persistence/SingleCalibrationContainer.h"

namespace depth_test {

using Orvo::CameraSensorDepthDependent;
using DepthBasic = CameraSensorDepthDependent::BasicRepresentationType;
using Tesk_1_1::SmartPtr;

struct DepthTerms {
  double eF = 0.25, eK1 = 3.0, eK2 = 5.0, d0 = 1.0, c = 0.0;
};

inline DepthBasic depthValues(const camera_test::Basic& b, const DepthTerms& d = {}) {
  return {b.fx, b.fy, b.cx, b.cy, b.k1, b.k2, b.p1,  b.p2,  b.k3, b.t0,
          b.t1, b.t2, b.r0, b.r1, b.r2, d.eF, d.eK1, d.eK2, d.d0, d.c};
}

inline std::vector<double> vectorOf(const DepthBasic& b) {
  std::vector<double> v;
  CameraSensorDepthDependent::basicToParams(b, v);
  return v;
}

inline std::vector<double> paramsOf(const Orvo::CameraSensor& cam) { return camera_test::parameterVector(cam); }
using camera_test::indexMapOf;

// The map the camera-matrix and container constructors leave: the exponents and d0 fixed.
inline std::vector<int> constructedIndexMap() {
  std::vector<int> v(20);
  for (int i = 0; i < 20; ++i) v[i] = (i >= 15 && i <= 18) ? -1 : i;
  return v;
}

inline std::vector<int> allFree() {
  std::vector<int> v(20);
  for (int i = 0; i < 20; ++i) v[i] = i;
  return v;
}

struct PinholeArrays {
  cv::Mat K, D, rvec, tvec;
};

// K, D, rotation vector and translation of the values at the reference depth.
inline PinholeArrays arraysOf(const DepthBasic& b) {
  PinholeArrays a;
  a.K = (cv::Mat_<double>(3, 3) << b.fx, 0, b.cx, 0, b.fy, b.cy, 0, 0, 1);
  a.D = (cv::Mat_<double>(5, 1) << b.k1, b.k2, b.p1, b.p2, b.k3);
  a.rvec = (cv::Mat_<double>(3, 1) << b.r0, b.r1, b.r2);
  a.tvec = (cv::Mat_<double>(3, 1) << b.t0, b.t1, b.t2);
  return a;
}

// The pinhole camera a point at camera-frame depth z sees, in closed form:
// b = ((d0 - c) z) / ((z - c) d0); fx, fy times b^eF, k1 times b^eK1, k2 over b^eK2.
inline PinholeArrays arraysAtDepth(const DepthBasic& b, double z) {
  PinholeArrays a = arraysOf(b);
  const double ratio = ((b.ddReferenceDepth - b.ddDepthConstant) * z) / ((z - b.ddDepthConstant) * b.ddReferenceDepth);
  const double s = std::pow(ratio, b.ddFocalExponent);
  a.K.at<double>(0, 0) *= s;
  a.K.at<double>(1, 1) *= s;
  a.D.at<double>(0) *= std::pow(ratio, b.ddK1Exponent);
  a.D.at<double>(1) /= std::pow(ratio, b.ddK2Exponent);
  return a;
}

// A model of class Model with all twenty values; the index map is the camera-matrix
// constructor's.
template <class Model>
SmartPtr<Model> makeModel(const DepthBasic& b) {
  const PinholeArrays a = arraysOf(b);
  SmartPtr<Model> cam(new Model(a.K, a.D, a.rvec, a.tvec));
  const DepthBasic defaults = depthValues(camera_test::Basic{});
  const bool defaultTerms = b.ddFocalExponent == defaults.ddFocalExponent && b.ddK1Exponent == defaults.ddK1Exponent &&
                            b.ddK2Exponent == defaults.ddK2Exponent &&
                            b.ddReferenceDepth == defaults.ddReferenceDepth &&
                            b.ddDepthConstant == defaults.ddDepthConstant;
  if (!defaultTerms) {
    EXPECT_EQ(cam->initFromParamsVector(vectorOf(b)), 0);
  }
  return cam;
}

// Camera-frame points at several depths, moved into the world of cam.
inline std::vector<cv::Point3d> worldPointsAtDepths(const Orvo::CameraSensor& cam, const std::vector<double>& depths,
                                                    int perDepth = 12) {
  cv::RNG rng(77);
  std::vector<cv::Point3d> pts;
  for (double z : depths)
    for (int i = 0; i < perDepth; ++i)
      pts.push_back(cam.from(cv::Point3d(rng.uniform(-0.3, 0.3) * z, rng.uniform(-0.25, 0.25) * z, z)));
  return pts;
}

// A stored calibration of the given major version holding a copy of child under childName
// (no child when child is null).
inline SmartPtr<Orvo::SingleCalibrationContainer> storedCalibration(int version, const wchar_t* childName,
                                                                    const Orvo::AttrContainer* child) {
  SmartPtr<Orvo::SingleCalibrationContainer> c(new Orvo::SingleCalibrationContainer(0, nullptr));
  c->init(0, nullptr);
  c->majorVersion(version);
  if (child) {
    const SmartPtr<Orvo::AttrContainer> copy(child->duplicate(0));
    c->addField(copy.get(), Tesk_1_1::String(childName), Orvo::AttrContainer::kDynamicFieldFlags);
  }
  return c;
}

// The "calib_02" child of a stored depth-dependent calibration.
inline const Orvo::AttrContainer* depthChildOf(const Orvo::SingleCalibrationContainer& c) {
  return c.getField(Tesk_1_1::String(L"calib_02"));
}

inline double depthInCamera(const Orvo::CameraSensor& cam, const cv::Point3d& world) { return cam.to(world).z; }

}  // namespace depth_test
