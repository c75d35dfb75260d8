#pragma once
// Fixtures of the correction-table and table-camera tests: a smooth radial field over a
// 1280 x 1024 sensor, node values of a field, and a table camera built as a host builds one,
// from a stored calibration of version 1.

#include <opencv2/core.hpp>
#include <vector>

#include "CameraTestSupport.h"
#include "TeskMirvane/camera/SingleCameraCalibration_01.h"
#include "TeskMirvane/camera/TableBasedDistortionCorrection.h"
#include "TeskMirvane/persistence/SingleCalibrationContainer.h"
#include "TeskMirvane/persistence/SingleCalibrationContainer_01.h"

namespace camera_test {

using Orvo::SingleCameraCalibration_01;
using Orvo::TableBasedDistortionCorrection;
using Mesh = TableBasedDistortionCorrection::Mesh;
using Value = TableBasedDistortionCorrection::Value;

inline const Mesh kMesh(1280, 1024, 10);

// 1.5 (r / 800)^2 (p - c) / 800 about c = (640, 512): up to about 1.6 px in the corners.
inline cv::Point2d radialField(const cv::Point2d& p) {
  const cv::Point2d d = p - cv::Point2d(640, 512);
  const double r2 = d.dot(d) / (800.0 * 800.0);
  return 1.5 * r2 * d / 800.0;
}

template <class Field>
std::vector<Value> nodeValues(const Mesh& mesh, Field field) {
  std::vector<Value> values;
  for (const auto& n : TableBasedDistortionCorrection::getInterpolationPts(mesh)) {
    const cv::Point2d v = field(cv::Point2d(n.x, n.y));
    values.emplace_back(v.x, v.y);
  }
  return values;
}

// A stored calibration of version 1 with the pinhole of b and a table of values on mesh.
inline Tesk_1_1::SmartPtr<Orvo::SingleCalibrationContainer> tableCalibration(const Basic& b, const Mesh& mesh,
                                                                             const std::vector<Value>& values,
                                                                             int minorVersion = 0) {
  const Orvo::SingleCameraCalibration pinhole(b);
  cv::Mat K, D, R, t;
  pinhole.getBestFitCVModel(K, D);
  pinhole.getExtrinsicParameters(R, t);
  Tesk_1_1::SmartPtr<Orvo::SingleCalibrationContainer> outer(new Orvo::SingleCalibrationContainer);
  outer->init(0, nullptr);
  outer->majorVersion(1);
  Tesk_1_1::SmartPtr<Orvo::SingleCalibrationContainer_01> calib(new Orvo::SingleCalibrationContainer_01);
  calib->init(0, nullptr);
  calib->setMatDistortionRT(K, D, R, t);
  calib->minorVersion(minorVersion);
  calib->sensorResolution(Tesk_1_1::SVec2d<unsigned int>(mesh.x, mesh.y));
  calib->tableBasedCorrPtsInOneRow(static_cast<int>(mesh.z));
  calib->tableBasedCorrValues(values);
  outer->addField(calib.get(), L"calib_01", Orvo::AttrContainer::kDynamicFieldFlags);
  return outer;
}

inline Tesk_1_1::SmartPtr<SingleCameraCalibration_01> tableCamera(const Basic& b, const Mesh& mesh,
                                                                  const std::vector<Value>& values) {
  return Tesk_1_1::SmartPtr<SingleCameraCalibration_01>(
      new SingleCameraCalibration_01(tableCalibration(b, mesh, values)));
}

// Random points on the 1280 x 1024 sensor.
inline std::vector<cv::Point2f> sensorPoints(int n, uint64_t seed) {
  cv::RNG rng(seed);
  std::vector<cv::Point2f> pts;
  for (int i = 0; i < n; ++i) pts.emplace_back(rng.uniform(0.0f, 1279.0f), rng.uniform(0.0f, 1023.0f));
  return pts;
}

}  // namespace camera_test
