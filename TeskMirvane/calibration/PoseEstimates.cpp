/*
 * Helpers that turn marker observations into start poses. The two centre functions flatten a
 * view's markers into image points in marker order, which estimateViewPose pairs by index with the
 * object points, so both lists must keep that order. meanTrafo condenses several poses into one.
 * They hold no state between calls.
 */
#include "TeskMirvane/calibration/PoseEstimates.h"

#include <opencv2/core.hpp>

#include "OrvoLib/Exceptions.h"
#include "TeskMirvane/calibration/CameraCalibration.h"
#include "TeskMirvane/camera/CameraSensor.h"

namespace Orvo {

bool estimateViewPose(const CameraSensor& camera, const std::vector<cv::Point3d>& objectPoints,
                      const std::vector<cv::Point2d>& imagePoints, Trafo& cameraFromObject) {
  // A length mismatch is refused as well, since points are paired by index.
  if (objectPoints.size() < 4 || objectPoints.size() != imagePoints.size()) return false;
  cv::Mat rvec, tvec;
  try {
    // OpenCV and internal errors count as a failed view; other exceptions still reach the caller.
    if (!camera.solvePnP(objectPoints, imagePoints, rvec, tvec, false, 0)) return false;
  } catch (const cv::Exception&) {
    return false;
  } catch (const InternalErrorException&) {
    return false;
  }
  // Accepts row or column vectors. The output is written only after this check, so a false return
  // leaves the caller's pose as it was.
  if (rvec.total() != 3 || tvec.total() != 3) return false;
  cv::Mat r, t;
  rvec.convertTo(r, CV_64F);
  tvec.convertTo(t, CV_64F);
  cameraFromObject = Trafo(r, t);
  return true;
}

Trafo meanTrafo(const std::vector<Trafo>& trafos) {
  if (trafos.empty()) return Trafo();
  cv::Matx33d rotationSum = cv::Matx33d::zeros();
  cv::Vec3d translationSum(0, 0, 0);
  for (const Trafo& t : trafos) {
    // A mean of rotation matrices is generally no rotation: 0° and 90° about z average to a matrix
    // of determinant 0.5, which the SVD step turns into the 45° rotation.
    rotationSum += t.getMat4().rotation();
    translationSum += t.getMat4().translation();
  }
  const double scale = 1.0 / static_cast<double>(trafos.size());
  const cv::Matx33d mean = rotationSum * scale;
  // Nearest rotation: U·Vᵀ of the SVD, with the sign of the last axis chosen so det = +1.
  cv::Matx33d u, vt;
  cv::Matx31d w;
  cv::SVD::compute(mean, w, u, vt);
  cv::Matx33d rotation = u * vt;
  // A determinant of -1 means a reflection. Singular values come in descending order, so flipping
  // the last column of u changes the fit least.
  if (cv::determinant(rotation) < 0) {
    for (int r = 0; r < 3; ++r) u(r, 2) = -u(r, 2);
    rotation = u * vt;
  }
  cv::Affine3d affine(rotation, translationSum * scale);
  return Trafo(affine);
}

std::vector<cv::Point2d> getRawEllipseCenters(const BoardMeasurementType& leaf) {
  std::vector<cv::Point2d> centres;
  centres.reserve(leaf.markers.size());
  for (const CircularMarker& m : leaf.markers) centres.emplace_back(m.ellipse.center.x, m.ellipse.center.y);
  return centres;
}

std::vector<cv::Point2d> getCorrectedCenters(const BoardMeasurementType& leaf) {
  std::vector<cv::Point2d> centres;
  centres.reserve(leaf.markers.size());
  for (const CircularMarker& m : leaf.markers) {
    const cv::Point2f c = m.correctedCenter();
    centres.emplace_back(c.x, c.y);
  }
  return centres;
}

}  // namespace Orvo
