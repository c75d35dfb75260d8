// The pinhole model's two-camera tools: stereo calibration, rectification and the pose half-way
// between two cameras.
#include <Eigen/Geometry>
#include <opencv2/calib3d.hpp>
#include <stdexcept>
#include <vector>

#include "TeskMirvane/camera/CameraAssert.h"
#include "TeskMirvane/camera/SingleCameraCalibration.h"

namespace Orvo {

namespace {

using PointLists = std::vector<std::vector<cv::Point2f>>;

// Views come as a vector of point lists or of matrices; anything else would be read as
// something it is not.
bool isListOfViews(cv::InputArray views) {
  const cv::_InputArray::KindFlag kind = views.kind();
  return kind == cv::_InputArray::STD_VECTOR_VECTOR || kind == cv::_InputArray::STD_VECTOR_MAT;
}

// One view: 2-D points in float or double, as a list, an N x 1 two-channel or an N x 2
// one-channel matrix (an empty view is left to OpenCV to refuse).
bool isPointList(const cv::Mat& view) {
  return view.empty() || (view.checkVector(2) >= 0 && (view.depth() == CV_32F || view.depth() == CV_64F));
}

std::vector<cv::Point2f> asFloatPoints(const cv::Mat& view) {
  std::vector<cv::Point2f> points;
  if (view.empty()) return points;
  cv::Mat converted;
  view.convertTo(converted, CV_32F);
  converted.reshape(2, view.checkVector(2)).copyTo(points);
  return points;
}

}  // namespace

double SingleCameraCalibration::stereoCalibrate(cv::InputArray objectPoints, cv::InputArray imagePoints1,
                                                cv::InputArray imagePoints2,
                                                Tesk_1_1::SmartPtr<SingleCameraCalibration> other, cv::Size imageSize,
                                                cv::OutputArray R, cv::OutputArray T, cv::OutputArray E,
                                                cv::OutputArray F, cv::TermCriteria criteria, int flags) {
  MIRVANE_CV_ASSERT(other.get() != nullptr);
  // OpenCV writes 14 coefficients back for these, even with the intrinsics fixed; the model keeps five.
  MIRVANE_CV_ASSERT((flags & (cv::CALIB_RATIONAL_MODEL | cv::CALIB_THIN_PRISM_MODEL | cv::CALIB_TILTED_MODEL)) == 0);
  MIRVANE_CV_ASSERT(isListOfViews(imagePoints1) && isListOfViews(imagePoints2));
  const int views = static_cast<int>(imagePoints1.total());
  if (static_cast<int>(imagePoints2.total()) < views) throw std::out_of_range("invalid vector subscript");

  PointLists pinhole1(views);
  PointLists pinhole2(views);
  for (int i = 0; i < views; ++i) {
    const cv::Mat view1 = imagePoints1.getMat(i), view2 = imagePoints2.getMat(i);
    MIRVANE_CV_ASSERT(isPointList(view1) && isPointList(view2));
    undistortToBaseModel(asFloatPoints(view1), pinhole1[i]);
    other->undistortToBaseModel(asFloatPoints(view2), pinhole2[i]);
  }

  // OpenCV refines copies; the cameras take them only once it has answered.
  cv::Mat K1 = K_.clone(), D1 = D_.clone();
  cv::Mat K2 = other->K_.clone(), D2 = other->D_.clone();
  const double rms =
      cv::stereoCalibrate(objectPoints, pinhole1, pinhole2, K1, D1, K2, D2, imageSize, R, T, E, F, flags, criteria);
  K1.copyTo(K_);
  D1.copyTo(D_);
  K2.copyTo(other->K_);
  D2.copyTo(other->D_);
  return rms;
}

void SingleCameraCalibration::stereoRectify(const Tesk_1_1::SmartPtr<const SingleCameraCalibration>& other,
                                            cv::Size imageSize, cv::InputArray R, cv::InputArray T, cv::OutputArray R1,
                                            cv::OutputArray R2, cv::OutputArray P1, cv::OutputArray P2,
                                            cv::OutputArray Q, int flags, double alpha, cv::Size newImageSize,
                                            cv::Rect* validRoi1, cv::Rect* validRoi2) const {
  MIRVANE_CV_ASSERT(other.get() != nullptr);
  cv::stereoRectify(K_, D_, other->K_, other->D_, imageSize, R, T, R1, R2, P1, P2, Q, flags, alpha, newImageSize,
                    validRoi1, validRoi2);
}

void SingleCameraCalibration::getInterpolatedRT(cv::Mat& R, cv::Mat& t, SingleCameraCalibration& other) const {
  // Translations as three values each, so a row and a column average too; the result keeps
  // this camera's shape.
  const cv::Vec3d mid = (translationVector() + other.translationVector()) * 0.5;
  const bool row = t_.total() == 3 && t_.rows == 1;
  const cv::Mat midT = cv::Mat(mid).reshape(1, row ? 1 : 3);

  // Angle-axis with the angle in [0, pi], hence quaternions with a non-negative real part;
  // Eigen's slerp takes the shorter arc.
  const auto quaternionOf = [](const cv::Matx33d& m) {
    Eigen::Matrix3d e;
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) e(r, c) = m(r, c);
    return Eigen::Quaterniond(Eigen::AngleAxisd(e));
  };
  const Eigen::Quaterniond q1 = quaternionOf(rotationMatrix());
  const Eigen::Quaterniond q2 = quaternionOf(other.rotationMatrix());
  const Eigen::Matrix3d half = q1.slerp(0.5, q2).toRotationMatrix();
  cv::Matx33d midR;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) midR(r, c) = half(r, c);

  cv::Mat(midR).copyTo(R);
  midT.copyTo(t);
}

}  // namespace Orvo
