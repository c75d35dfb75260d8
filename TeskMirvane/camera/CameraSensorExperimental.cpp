/*
 * Undistorts and projects points for a camera whose lens varies with depth, using the lens helpers
 * and stored parameters of the base class. Undistortion builds one lens from the matrices it is
 * handed and applies it to the whole array, so a point's depth never enters. Projection takes only
 * the pose from its arguments; the lens and the depth terms come from the members, and the lens is
 * rescaled for each point.
 */
#include "TeskMirvane/camera/CameraSensorExperimental.h"

#include <opencv2/calib3d.hpp>

#include "TeskMirvane/camera/CameraAssert.h"

namespace Orvo {

MIRVANE_DEFINE_CLASS(CameraSensorExperimental, CameraSensorDepthDependent)

CameraSensorExperimental::CameraSensorExperimental(cv::InputArray cameraMatrix, cv::InputArray distortion,
                                                   cv::InputArray rotation, cv::InputArray translation)
    : CameraSensorDepthDependent(cameraMatrix, distortion, rotation, translation) {}

CameraSensorExperimental::CameraSensorExperimental(Tesk_1_1::SmartPtr<const CameraSensorExperimental> source)
    : CameraSensorDepthDependent(Tesk_1_1::SmartPtr<const CameraSensorDepthDependent>(source)) {}

CameraSensorExperimental::CameraSensorExperimental(Tesk_1_1::SmartPtr<const SingleCalibrationContainer> container)
    : CameraSensorDepthDependent(container) {}

CameraSensorExperimental::CameraSensorExperimental() = default;

CameraSensorExperimental::~CameraSensorExperimental() = default;

Tesk_1_1::SmartPtr<CameraSensor> CameraSensorExperimental::duplicate() const {
  // Creating this class and not the base keeps the overrides below active in the duplicate.
  Tesk_1_1::SmartPtr<CameraSensorExperimental> copy(new CameraSensorExperimental());
  copy->copyFrom(*this);
  return copy;
}

void CameraSensorExperimental::undistortPointsDistDependInternal(const cv::Mat& src, const cv::Mat& /*objectPoints*/,
                                                                 cv::Mat& dst, const cv::Mat& cameraMatrix,
                                                                 const cv::Mat& distortion) const {
  checkUndistortArrays(__PRETTY_FUNCTION__, src, dst, cameraMatrix, distortion);
  const Lens lens = lensOf(cameraMatrix, distortion);
  // With no distortion there is nothing to refine, so one iteration is requested instead of five.
  const int iterations = distortion.empty() ? 1 : 5;
  // The count fits a single row or column: 1x5 and 5x1 both give 5.
  undistortAtLens(src, dst, src.rows + src.cols - 1, lens, iterations, false);
}

void CameraSensorExperimental::projectPointsInternal(cv::InputArray objectPoints, cv::Mat rotation, cv::Mat translation,
                                                     cv::OutputArray imagePoints, bool /*flag*/) const {
  if (objectPoints.total() == 0) {
    imagePoints.clear();
    return;
  }
  // Every check before the output is touched.
  const cv::Mat points = objectPoints.getMat();
  MIRVANE_CV_ASSERT(points.depth() == CV_32F || points.depth() == CV_64F);
  MIRVANE_CV_ASSERT(points.checkVector(3, -1, true) >= 0);
  const int depth = projectionOutputDepth(points, imagePoints);
  MIRVANE_CV_ASSERT((depth == CV_32F || depth == CV_64F) && (!imagePoints.fixedType() || imagePoints.channels() == 2));
  const bool rotationMatrix3x3 = rotation.dims == 2 && rotation.rows == 3 && rotation.cols == 3;
  // Channels count too, so 3x1, 1x3 and a single three-channel element all pass as a rotation
  // vector.
  const bool rotationVector =
      rotation.dims == 2 && (rotation.rows == 1 || rotation.cols == 1) && rotation.total() * rotation.channels() == 3;
  MIRVANE_CV_ASSERT((rotationMatrix3x3 && rotation.channels() == 1) || rotationVector);
  MIRVANE_CV_ASSERT(translation.dims == 2 && (translation.rows == 1 || translation.cols == 1) &&
                    translation.total() * translation.channels() == 3);
  MIRVANE_CV_ASSERT(hasLens());
  const int n = points.checkVector(3, -1, true);

  cv::Matx33d R;
  if (rotationMatrix3x3) {
    // The temporary header points at R's storage. Size and type already match, so convertTo writes
    // straight into R instead of allocating.
    rotation.convertTo(cv::Mat(R, false), CV_64F);
  } else {
    cv::Mat r;
    rotation.reshape(1, 3).convertTo(r, CV_64F);
    cv::Rodrigues(r, R);
  }
  cv::Mat tm;
  translation.reshape(1, 3).convertTo(tm, CV_64F);
  const cv::Vec3d t(tm.at<double>(0), tm.at<double>(1), tm.at<double>(2));
  const Lens lens = lensOf(cameraMatrix_, distortion_);
  const double d0 = params_[18], c = params_[19], eF = params_[15];

  // The last argument lets an existing continuous 1 x n output of the right type stay as it is.
  imagePoints.create(n, 1, CV_MAKETYPE(depth, 2), -1, true);
  cv::Mat out = imagePoints.getMat();
  projectEach(points, out, n, [&](const cv::Vec3d& p) {
    const cv::Vec3d q = R * p + t;
    const double x = q[0] / q[2], y = q[1] / q[2];
    // At q[2] == d0 the ratio is 1 and the lens stays unscaled. With d0 = 1000, c = 50 and q[2] =
    // 2000 it is 1900000 / 1950000, about 0.974, so k1 is multiplied by about 0.925.
    const double b = ((d0 - c) * q[2]) / ((q[2] - c) * d0);
    const double s = ratioPower(b, eF);
    const double b3 = b * b * b, b5 = b3 * b * b, b7 = b5 * b * b;
    return distortToPixel(x, y, lens.fx * s, lens.fy * s, lens.k1 * b3, lens.k2 * b5, lens.k3 * b7, lens);
  });
}

}  // namespace Orvo
