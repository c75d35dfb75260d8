#pragma once
// Pieces shared by the camera models that keep their parameters as a stored vector (the simple
// pinhole and the fisheye): reading the constructor arrays, rebuilding the vector's pose values
// from the matrices, and writing the pinhole-style matrices of a calibration child.

#include <opencv2/core.hpp>
#include <vector>

#include "TeskBase/Types.h"
#include "TeskMirvane/persistence/SingleCalibrationContainer_00.h"

namespace Orvo::camera_model {

// fx, fy, cx, cy of a 3x3 single-channel camera matrix (any depth); other shapes raise
// cv::Exception (StsAssert).
cv::Vec4d intrinsicsOf(const cv::Mat& cameraMatrix);
// `count` distortion values of an empty array (zeros) or a count x 1 single-channel column of
// CV_32F / CV_64F; other shapes raise.
std::vector<double> distortionOf(const cv::Mat& distortion, int count);
// The rotation vector of an empty array (zero), a 3-value vector (row or column, as is) or a 3x3
// matrix (Rodrigues); other shapes raise.
cv::Vec3d rotationVectorOf(const cv::Mat& rotation);
// An empty translation (zeros) or a 3x1 single-channel column; other shapes raise.
cv::Vec3d translationOf(const cv::Mat& translation);

// The 3x3 identity with fx, fy, cx, cy, as CV_64F.
cv::Mat cameraMatrixOf(double fx, double fy, double cx, double cy);

// A stored parameter vector is fx, fy, cx, cy, `count` distortion values, t0, t1, t2, r0, r1, r2
// (r the Rodrigues vector of R). The matrices it describes, all CV_64F: K, D (count x 1),
// R = Rodrigues(r) and t (3x1).
struct VectorMatrices {
  cv::Mat K, D, R, t;
};
VectorMatrices matricesOfVector(const std::vector<double>& p, int count);
// The vector of a model's matrices; raises cv::Exception (StsAssert) when K is not 3x3, D not a
// count x 1 column or t not a 3x1 column (an empty R reads as none; an empty t is refused).
std::vector<double> vectorOfMatrices(const cv::Mat& K, const cv::Mat& D, const cv::Mat& R, const cv::Mat& t, int count);
// The vector of a model's four constructor arrays, read as the functions above read them.
std::vector<double> vectorOfArrays(const cv::Mat& cameraMatrix, const cv::Mat& distortion, const cv::Mat& rotation,
                                   const cv::Mat& translation, int count);

// Storage element 4i + j = K(i, j) of an identity 4x4, and the distortion values.
void sfmCameraParams(const cv::Mat& K, const cv::Mat& D, int count, Tesk_1_1::Mat4d<double>& m, std::vector<double>& d);

// Stores K, R, t and D (in this order) in the declared matrix children of an initialised child.
void storePinholeMatrices(SingleCalibrationContainer_00& child, const cv::Mat& K, const cv::Mat& R, const cv::Mat& t,
                          const cv::Mat& D);

}  // namespace Orvo::camera_model
