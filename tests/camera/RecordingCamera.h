#pragma once
// A minimal camera for the base class's behaviour: an ideal pinhole (focal length f, principal
// point at the origin) that records what it was given. It can claim to handle depth values, and
// then shifts each undistorted point by `depthShift` times the depth of the supplied world point,
// so that a second, depth-aware pass is visible in the results.

#include <opencv2/core.hpp>
#include <vector>

#include "TeskMirvane/camera/CameraSensor.h"

namespace camera_test {

class RecordingCamera : public Orvo::CameraSensor {
 public:
  RecordingCamera() = default;
  RecordingCamera(const cv::Mat& R, const cv::Mat& t) : CameraSensor(R, t, 3) {}

  double f = 800.0;
  bool depthValues = false;
  double depthShift = 0.0;
  mutable int updateCalls = 0;
  // Per undistortPoints call: the world points given (empty when none).
  mutable std::vector<std::vector<cv::Point3d>> undistortWorldPoints;

  int initFromParamsVector(const std::vector<double>& p) override {
    if (p.size() != 1) return -1;
    f = p[0];
    return 0;
  }
  std::vector<double> getParamsVector(std::vector<int>& map) const override {
    map = indexMap_;
    return {f};
  }
  Tesk_1_1::SmartPtr<Orvo::CameraSensor> duplicate() const override {
    auto* copy = new RecordingCamera(R_.clone(), t_.clone());
    copy->f = f;
    copy->depthValues = depthValues;
    copy->depthShift = depthShift;
    return Tesk_1_1::SmartPtr<Orvo::CameraSensor>(copy);
  }
  void projectPoints(cv::InputArray objectPoints, cv::OutputArray imagePoints, bool applyExtrinsics,
                     bool /*ignoreDepth*/) const override {
    std::vector<cv::Point3d> pts;
    objectPoints.getMat().reshape(3, static_cast<int>(objectPoints.total())).convertTo(pts, CV_64F);
    std::vector<cv::Point2d> out;
    for (const auto& p : pts) {
      const cv::Point3d q = applyExtrinsics ? to(p) : p;
      out.emplace_back(f * q.x / q.z, f * q.y / q.z);
    }
    cv::Mat(out).convertTo(imagePoints, imagePoints.fixedType() ? imagePoints.depth() : CV_64F);
  }
  void undistortPoints(cv::InputArray imagePoints, cv::OutputArray normalizedPoints,
                       cv::InputArray objectPoints) const override {
    std::vector<cv::Point2d> in;
    imagePoints.getMat().reshape(2, static_cast<int>(imagePoints.total())).convertTo(in, CV_64F);
    std::vector<cv::Point3d> world;
    if (!objectPoints.empty())
      objectPoints.getMat().reshape(3, static_cast<int>(objectPoints.total())).convertTo(world, CV_64F);
    undistortWorldPoints.push_back(world);
    std::vector<cv::Point2d> out;
    for (size_t i = 0; i < in.size(); ++i) {
      double shift = 0.0;
      if (depthValues && i < world.size()) shift = depthShift * to(world[i]).z;
      out.emplace_back(in[i].x / f + shift, in[i].y / f);
    }
    const int depth = imagePoints.depth();
    cv::Mat(out).convertTo(normalizedPoints, normalizedPoints.fixedType() ? normalizedPoints.depth() : depth);
  }
  bool handlesDepthValues() const override { return depthValues; }
  Tesk_1_1::SmartPtr<Orvo::SingleCalibrationContainer> getContainer() const override { return nullptr; }
  void fixExtrinsicParameters(bool) override {}
  void fixDistortion(bool) override {}
  void fixSameFocalLength(bool) override {}
  void fixFocalLength(bool) override {}
  void getSFMCameraParams(Tesk_1_1::Mat4d<double>&, std::vector<double>&) const override {}
  void toBinary(std::vector<char>&) const override {}

  const cv::Mat& rotation() const { return R_; }
  const cv::Mat& translation() const { return t_; }
  std::vector<double>& storedParams() { return params_; }
  std::vector<int>& map() { return indexMap_; }

 protected:
  void updateInternalData() override { ++updateCalls; }
};

}  // namespace camera_test
