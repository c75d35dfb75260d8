/*
 * Converts between the arrays a camera model is built from, its flat parameter vector and the
 * matrices it stores. The reading functions check the shape, convert to double and return plain
 * values; vectorOf joins these in the stored order and matricesOfVector splits them again.
 * vectorOfArrays takes empty distortion, rotation and translation as zeros, whereas
 * vectorOfMatrices first applies stricter checks to D and t. sfmCameraParams and
 * storePinholeMatrices hand the matrices on, as a 4x4 array with a value list and to a calibration
 * child.
 */
#include "TeskMirvane/camera/CameraModelSupport.h"

#include <opencv2/calib3d.hpp>

#include "OrvoLib/Exceptions.h"
#include "TeskMirvane/camera/CameraAssert.h"
#include "TeskMirvane/persistence/MatrixContainer.h"

namespace Orvo::camera_model {

namespace {

bool isVectorShape(const cv::Mat& m) { return m.dims <= 2 && (m.rows == 1 || m.cols == 1); }

void storeMatrix(MatrixContainer* target, const cv::Mat& m) {
  if (!target) ORVO_THROW(L"Calibration child without its matrix containers");
  target->fromCVMat(m, Tesk_1_1::String::NIL);
}

}  // namespace

cv::Vec4d intrinsicsOf(const cv::Mat& cameraMatrix) {
  MIRVANE_CV_ASSERT(cameraMatrix.dims == 2 && cameraMatrix.rows == 3 && cameraMatrix.cols == 3 &&
                    cameraMatrix.channels() == 1);
  cv::Matx33d K;
  // cv::Mat(K, false) is a header over K's own nine doubles; size and type already match, so
  // convertTo writes straight into K.
  cameraMatrix.convertTo(cv::Mat(K, false), CV_64F);
  // K(0, 1) is not read, so a skew term is dropped.
  return {K(0, 0), K(1, 1), K(0, 2), K(1, 2)};
}

std::vector<double> distortionOf(const cv::Mat& distortion, int count) {
  std::vector<double> values(static_cast<size_t>(count), 0.0);
  if (distortion.empty()) return values;
  MIRVANE_CV_ASSERT(distortion.dims == 2 && distortion.rows == count && distortion.cols == 1 &&
                    distortion.channels() == 1 && (distortion.depth() == CV_32F || distortion.depth() == CV_64F));
  cv::Mat d;
  distortion.convertTo(d, CV_64F);
  for (int k = 0; k < count; ++k) values[static_cast<size_t>(k)] = d.at<double>(k, 0);
  return values;
}

cv::Vec3d rotationVectorOf(const cv::Mat& rotation) {
  if (rotation.empty()) return {0, 0, 0};
  MIRVANE_CV_ASSERT(rotation.channels() == 1 && ((rotation.total() == 3 && isVectorShape(rotation)) ||
                                                 (rotation.dims == 2 && rotation.rows == 3 && rotation.cols == 3)));
  cv::Mat r;
  rotation.convertTo(r, CV_64F);
  if (r.total() == 3) {
    // A row and a column both become three rows here. The values are taken as they are, even for
    // an angle above pi, while the matrix branch below returns an angle of at most pi.
    r = r.reshape(1, 3);
    return {r.at<double>(0), r.at<double>(1), r.at<double>(2)};
  }
  cv::Vec3d v;
  cv::Rodrigues(r, v);
  return v;
}

cv::Vec3d translationOf(const cv::Mat& translation) {
  if (translation.empty()) return {0, 0, 0};
  MIRVANE_CV_ASSERT(translation.dims == 2 && translation.rows == 3 && translation.cols == 1 &&
                    translation.channels() == 1);
  cv::Mat t;
  translation.convertTo(t, CV_64F);
  return {t.at<double>(0), t.at<double>(1), t.at<double>(2)};
}

cv::Mat cameraMatrixOf(double fx, double fy, double cx, double cy) {
  cv::Mat K = cv::Mat::eye(3, 3, CV_64F);
  K.at<double>(0, 0) = fx;
  K.at<double>(1, 1) = fy;
  K.at<double>(0, 2) = cx;
  K.at<double>(1, 2) = cy;
  return K;
}

namespace {

std::vector<double> vectorOf(const cv::Vec4d& k, const std::vector<double>& d, const cv::Vec3d& t, const cv::Vec3d& r) {
  std::vector<double> p{k[0], k[1], k[2], k[3]};
  p.insert(p.end(), d.begin(), d.end());
  p.insert(p.end(), {t[0], t[1], t[2], r[0], r[1], r[2]});
  return p;
}

}  // namespace

VectorMatrices matricesOfVector(const std::vector<double>& p, int count) {
  // The 10 are four intrinsics, three translation and three rotation values. With count = 5 the
  // vector has 15 entries: distortion at 4 to 8, t at 9 to 11 and r at 12 to 14.
  MIRVANE_CV_ASSERT(p.size() == static_cast<size_t>(count) + 10);
  VectorMatrices m;
  const size_t n = static_cast<size_t>(count);
  m.K = cameraMatrixOf(p[0], p[1], p[2], p[3]);
  m.D = cv::Mat(count, 1, CV_64F);
  for (int k = 0; k < count; ++k) m.D.at<double>(k) = p[4 + static_cast<size_t>(k)];
  m.t = (cv::Mat_<double>(3, 1) << p[4 + n], p[5 + n], p[6 + n]);
  cv::Rodrigues(cv::Vec3d(p[7 + n], p[8 + n], p[9 + n]), m.R);
  return m;
}

std::vector<double> vectorOfMatrices(const cv::Mat& K, const cv::Mat& D, const cv::Mat& R, const cv::Mat& t,
                                     int count) {
  // distortionOf would read an empty D as zeros, so the column shape is required here before it is
  // called.
  MIRVANE_CV_ASSERT(D.dims == 2 && D.rows == count && D.cols == 1 && D.channels() == 1);
  // The model's own translation is a column: an empty one is refused, not read as zeros.
  MIRVANE_CV_ASSERT(!t.empty());
  return vectorOf(intrinsicsOf(K), distortionOf(D, count), translationOf(t), rotationVectorOf(R));
}

std::vector<double> vectorOfArrays(const cv::Mat& cameraMatrix, const cv::Mat& distortion, const cv::Mat& rotation,
                                   const cv::Mat& translation, int count) {
  return vectorOf(intrinsicsOf(cameraMatrix), distortionOf(distortion, count), translationOf(translation),
                  rotationVectorOf(rotation));
}

void sfmCameraParams(const cv::Mat& K, const cv::Mat& D, int count, Tesk_1_1::Mat4d<double>& m,
                     std::vector<double>& d) {
  MIRVANE_CV_ASSERT(K.rows == 3 && K.cols == 3 && K.type() == CV_64F);
  MIRVANE_CV_ASSERT(D.total() == static_cast<size_t>(count) && D.type() == CV_64F);
  m = Tesk_1_1::Mat4d<double>::identity();
  // Row i of K goes to elements 4i to 4i + 2, so cx lands in element 2 and cy in element 6.
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) m.m[4 * i + j] = K.at<double>(i, j);
  // D may be a row or a column, since the check above looks at its total; the reshape makes it a
  // column of count rows.
  const cv::Mat column = D.reshape(1, count);
  d.resize(static_cast<size_t>(count));
  for (int k = 0; k < count; ++k) d[static_cast<size_t>(k)] = column.at<double>(k);
}

void storePinholeMatrices(SingleCalibrationContainer_00& child, const cv::Mat& K, const cv::Mat& R, const cv::Mat& t,
                          const cv::Mat& D) {
  storeMatrix(child.cameraMatrix(), K);
  storeMatrix(child.r(), R);
  storeMatrix(child.t(), t);
  storeMatrix(child.distortion(), D);
}

}  // namespace Orvo::camera_model
