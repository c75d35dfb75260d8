/*
 * Projects 3-D points through a pattern projector whose image depends on the frame: the frame id
 * picks a wavelength scale, which bends each ray before the focal length is applied. projectPoints
 * chooses the pose, projectPointsInternal checks the arguments, finds the scale and brings the
 * pose to double, and projectAll maps the points one by one with bendingFactor. The pose and the
 * scales form one parameter vector, six pose values first and then the scales in map order, while
 * indexMap_ marks fixed entries by -1. The camera operations at the end throw.
 */
#include "TeskMirvane/camera/ProjectorQuasiCamera.h"

#include <cmath>
#include <limits>
#include <opencv2/calib3d.hpp>

#include "OrvoLib/Exceptions.h"
#include "TeskMirvane/camera/CameraAssert.h"

namespace Orvo {

MIRVANE_DEFINE_CLASS(ProjectorQuasiCamera, CameraSensor)

namespace {

constexpr int kPoseSize = 6;

// The bending factor k = tan(theta') / r at the normalised distance r for scale s. At r = 0 the
// quotient is 0 / 0; its limit is 1 / s. Past sin(theta) / s > 1 asin has no real value: NaN.
double bendingFactor(double r, double s) {
  if (r == 0.0) return 1.0 / s;
  // sin(atan(r)) is sin(theta). With r = 0.75 it is 0.6; s = 0.75 gives 0.8, so the tangent is 4/3
  // and k = 16/9, while s = 0.5 gives 1.2 and therefore NaN.
  const double sinBent = std::sin(std::atan(r)) / s;
  // Written as a negated <= so that a NaN coming from the input also ends here.
  if (!(std::abs(sinBent) <= 1.0)) return std::numeric_limits<double>::quiet_NaN();
  return std::tan(std::asin(sinBent)) / r;
}

template <typename T>
void projectAll(const cv::Mat& points, const cv::Matx33d& R, const cv::Vec3d& t, double f, double a, double b, double s,
                cv::Mat& out) {
  const int n = points.rows * points.cols;
  const auto* in = points.ptr<cv::Vec<T, 3>>();
  for (int i = 0; i < n; ++i) {
    const cv::Vec3d p = R * cv::Vec3d(in[i][0], in[i][1], in[i][2]) + t;
    const double u = p[0] / p[2];
    const double v = p[1] / p[2];
    // a and b shift only the distance that picks k; they are not added to the result, so for
    // finite k a point on the optical axis (u = v = 0) maps to (0, 0) whatever the principal
    // point.
    const double k = bendingFactor(std::hypot(u - a, v - b), s);
    const double x = f * k * u;
    const double y = f * k * v;
    if (out.depth() == CV_64F)
      out.at<cv::Vec2d>(i) = cv::Vec2d(x, y);
    else
      out.at<cv::Vec2f>(i) = cv::Vec2f(static_cast<float>(x), static_cast<float>(y));
  }
}

}  // namespace

ProjectorQuasiCamera::ProjectorQuasiCamera(const std::map<int, double>& wavelengthScales,
                                           const cv::Point2d& principalPoint, double focalLength)
    : wavelengthScales_(wavelengthScales), focalLength_(focalLength), principalPoint_(principalPoint) {
  const int size = kPoseSize + static_cast<int>(wavelengthScales_.size());
  indexMap_.resize(size);
  for (int i = 0; i < size; ++i) indexMap_[i] = i;
}

ProjectorQuasiCamera::~ProjectorQuasiCamera() = default;

// ---- parameter vector ----------------------------------------------------------------------

std::vector<double> ProjectorQuasiCamera::getParamsVector(std::vector<int>& indexMap) const {
  cv::Vec3d r;
  cv::Rodrigues(rotationMatrix(), r);
  const cv::Vec3d t = translationVector();
  std::vector<double> params{r[0], r[1], r[2], t[0], t[1], t[2]};
  for (const auto& [frameId, scale] : wavelengthScales_) params.push_back(scale);
  indexMap = indexMap_;
  return params;
}

int ProjectorQuasiCamera::initFromParamsVector(const std::vector<double>& params) {
  // Checked before anything is written, so a wrong length leaves pose and scales as they were.
  if (params.size() != kPoseSize + wavelengthScales_.size())
    ORVO_THROW(L"ProjectorQuasiCamera: Invalid size for params vector.");
  const cv::Vec3d r(params[0], params[1], params[2]);
  cv::Mat R;
  cv::Rodrigues(r, R);
  // A new matrix is assigned rather than written in place, since cv::Mat copies share their data
  // and a copied projector may still hold the old one.
  R_ = R;
  t_ = (cv::Mat_<double>(3, 1) << params[3], params[4], params[5]);
  size_t i = kPoseSize;
  for (auto& [frameId, scale] : wavelengthScales_) scale = params[i++];
  return 0;
}

Tesk_1_1::SmartPtr<CameraSensor> ProjectorQuasiCamera::duplicate() const {
  Tesk_1_1::SmartPtr<ProjectorQuasiCamera> copy(
      new ProjectorQuasiCamera(wavelengthScales_, principalPoint_, focalLength_));
  std::vector<int> indexMap;
  // The vector carries pose and scales; channel id and index map are not part of its values and
  // follow separately. The rotation passes through its Rodrigues vector, so its last digits may
  // differ from the source.
  copy->initFromParamsVector(getParamsVector(indexMap));
  copy->channelId_ = channelId_;
  copy->indexMap_ = indexMap;
  return copy;
}

void ProjectorQuasiCamera::fixExtrinsicParameters(bool fix) {
  for (int i = 0; i < kPoseSize; ++i) indexMap_[i] = fix ? -1 : i;
}

// ---- projection ----------------------------------------------------------------------------

void ProjectorQuasiCamera::projectPoints(cv::InputArray objectPoints, cv::OutputArray imagePoints, bool applyExtrinsics,
                                         bool /*ignoreDepth*/, int frameId) const {
  if (objectPoints.total() == 0) {
    imagePoints.clear();
    return;
  }
  if (applyExtrinsics) {
    // R itself rather than its rotation vector: the round trip through Rodrigues loses digits
    // near half a turn.
    projectPointsInternal(objectPoints, cv::Mat(rotationMatrix(), true), cv::Mat(translationVector(), true),
                          imagePoints, frameId);
  } else {
    projectPointsInternal(objectPoints, cv::Mat::eye(3, 3, CV_64F), cv::Mat::zeros(3, 1, CV_64F), imagePoints, frameId);
  }
}

void ProjectorQuasiCamera::projectPointsInternal(cv::InputArray objectPoints, cv::Mat rotation, cv::Mat translation,
                                                 cv::OutputArray imagePoints, int frameId) const {
  cv::Mat points = objectPoints.getMat();
  const int n = points.checkVector(3, -1, true);
  MIRVANE_CV_ASSERT(n >= 0);
  MIRVANE_CV_ASSERT(points.depth() == CV_32F || points.depth() == CV_64F);
  if (n == 0) {
    imagePoints.clear();
    return;
  }
  MIRVANE_CV_ASSERT(rotation.total() == 9 || rotation.total() == 3);
  MIRVANE_CV_ASSERT(translation.total() == 3);
  const auto scale = wavelengthScales_.find(frameId);
  if (scale == wavelengthScales_.end()) ORVO_THROW(L"Cannot find frame id for projector wavelength scale.");
  // A fixed-type output, such as a std::vector<cv::Point2f>, cannot change its type, so its depth
  // decides; otherwise the points' depth does.
  const int depth = imagePoints.fixedType() ? imagePoints.depth() : points.depth();
  MIRVANE_CV_ASSERT(depth == CV_32F || depth == CV_64F);

  cv::Matx33d R;
  if (rotation.total() == 9) {
    // The Mat header lies over R's own memory (copy flag false) and already has the right size and
    // type, so convertTo writes straight into R.
    rotation.reshape(1, 3).convertTo(cv::Mat(R, false), CV_64F);
  } else {
    cv::Vec3d r;
    rotation.reshape(1, 3).convertTo(cv::Mat(r, false), CV_64F);
    cv::Rodrigues(r, R);
  }
  cv::Vec3d t;
  translation.reshape(1, 3).convertTo(cv::Mat(t, false), CV_64F);

  // Computed aside: the caller's output may share its buffer with the input.
  cv::Mat result(n, 1, CV_MAKETYPE(depth, 2));
  points = points.reshape(3, n);
  const double f = focalLength_;
  // In normalised units like u and v: f = 1000 and cx = 500 give a = 0.5. This needs a focal
  // length other than 0.
  const double a = principalPoint_.x / f;
  const double b = principalPoint_.y / f;
  if (points.depth() == CV_64F)
    projectAll<double>(points, R, t, f, a, b, scale->second, result);
  else
    projectAll<float>(points, R, t, f, a, b, scale->second, result);
  result.copyTo(imagePoints);
}

// ---- refused operations --------------------------------------------------------------------

void ProjectorQuasiCamera::projectPoints(cv::InputArray, cv::OutputArray, bool, bool) const {
  // This signature has no frame id, so no scale can be picked.
  ORVO_THROW(L"ProjectPoints not implemented for quasi projector.");
}

void ProjectorQuasiCamera::undistortPoints(cv::InputArray, cv::OutputArray, cv::InputArray) const {
  ORVO_THROW(L"Undistort points not implemented for quasi projector.");
}

Tesk_1_1::SmartPtr<SingleCalibrationContainer> ProjectorQuasiCamera::getContainer() const {
  ORVO_THROW(L"getContainer not implemented for quasi projector.");
}

void ProjectorQuasiCamera::getSFMCameraParams(Tesk_1_1::Mat4d<double>&, std::vector<double>&) const {
  ORVO_THROW(L"SFMCameraParams not implemented for quasi projector.");
}

}  // namespace Orvo
