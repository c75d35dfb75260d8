/*
 * Builds rigid 4x4 transforms from matrix, vector and camera forms, converts them back, and maps
 * seven-value quaternion poses to matrices and back. The two cv::Mat constructors check their
 * input and hand matrix forms to affineFrom; the camera constructor passes the extrinsics on to
 * the rotation and translation constructor. Composing and inverting return new values, while
 * setToCalib writes into the camera it is given. The Trafo code indexes Mat4d column-major,
 * whereas getPose and initPoseVariables store the rotation row by row, so a matrix handed from one
 * to the other shows its rotation transposed.
 */
#include "TeskMirvane/calibration/Trafo.h"

#include <cmath>
#include <opencv2/calib3d.hpp>

#include "OrvoLib/Exceptions.h"
#include "TeskMirvane/camera/CameraSensor.h"

namespace Orvo {

namespace {

// OpenCV's assertion error, carrying the condition; every check here belongs to a constructor.
#define TRAFO_ASSERT(cond, text)                                                                  \
  do {                                                                                            \
    if (!(cond)) cv::error(cv::Error::StsAssert, text, "Orvo::Trafo::Trafo", __FILE__, __LINE__); \
  } while (false)

cv::Vec3d translationFrom(const cv::Mat& translation) {
  TRAFO_ASSERT(
      translation.channels() == 1 && (translation.rows == 1 || translation.cols == 1) && translation.total() == 3,
      "translation.channels() == 1 && (translation.rows == 1 || translation.cols == 1) && "
      "translation.total() == 3");
  cv::Mat t;
  translation.convertTo(t, CV_64F);
  return cv::Vec3d(t.at<double>(0), t.at<double>(1), t.at<double>(2));
}

// 4x4 whole, 3x4 rotation and translation, 3x3 rotation with t; rotation already CV_64F.
cv::Affine3d affineFrom(const cv::Mat& m, const cv::Vec3d& t) {
  cv::Affine3d a = cv::Affine3d::Identity();
  if (m.rows == 4 && m.cols == 4) {
    m.copyTo(a.matrix);
    return a;
  }
  if (m.rows == 3 && m.cols == 4) {
    a.rotation(cv::Matx33d(m(cv::Rect(0, 0, 3, 3)).clone()));
    a.translation(cv::Vec3d(m.at<double>(0, 3), m.at<double>(1, 3), m.at<double>(2, 3)));
    return a;
  }
  TRAFO_ASSERT(m.rows == 3 && m.cols == 3, "Input marix can be 3x3, 1x3 or 3x1");
  a.rotation(cv::Matx33d(m.clone()));
  a.translation(t);
  return a;
}

}  // namespace

Trafo::Trafo(const cv::Affine3d& affine) : affine_(affine) {}

Trafo::Trafo(const Tesk_1_1::Mat4d<double>& m) {
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) affine_.matrix(r, c) = m.m[4 * c + r];
}

Trafo::Trafo(const std::vector<double>& v) {
  if (v.size() < 6) ORVO_THROW(L"Not enough parameters.");
  affine_ = cv::Affine3d(cv::Vec3d(v[0], v[1], v[2]), cv::Vec3d(v[3], v[4], v[5]));
}

Trafo::Trafo(const cv::Mat& rotation, const cv::Mat& translation) {
  cv::Mat rot = rotation.clone();
  // Rodrigues keeps the depth of its input, so a CV_32F vector becomes a CV_32F matrix and is
  // refused by the type check below.
  if (rot.rows == 1 || rot.cols == 1) cv::Rodrigues(rotation, rot);
  const cv::Vec3d t = translationFrom(translation);
  TRAFO_ASSERT(rot.type() == CV_64F, "data.type() == cv::DataType<T>::type");
  affine_ = affineFrom(rot, t);
}

Trafo::Trafo(cv::Mat m) {
  TRAFO_ASSERT(m.type() == CV_64F, "data.type() == cv::DataType<T>::type");
  if ((m.rows == 1 && m.cols == 3) || (m.rows == 3 && m.cols == 1)) {
    affine_ = cv::Affine3d(cv::Vec3d(m.at<double>(0), m.at<double>(1), m.at<double>(2)), cv::Vec3d());
    return;
  }
  TRAFO_ASSERT((m.rows == 4 && m.cols == 4) || (m.rows == 3 && (m.cols == 4 || m.cols == 3)),
               "Input marix can be 3x3, 1x3 or 3x1");
  affine_ = affineFrom(m, cv::Vec3d());
}

Trafo::Trafo(Tesk_1_1::SmartPtr<const CameraSensor> camera) {
  if (!camera) ORVO_THROW(L"No camera given.");
  cv::Mat R, t;
  camera->getExtrinsicParameters(R, t);
  *this = Trafo(R, t);
}

Tesk_1_1::Mat4d<double> Trafo::getMat4dd() const {
  Tesk_1_1::Mat4d<double> m;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) m.m[4 * c + r] = affine_.matrix(r, c);
  return m;
}

// rotation() returns a temporary, so the values must be copied; a header over them would dangle
// once this returns.
cv::Mat Trafo::getRot() const { return cv::Mat(affine_.rotation(), true); }

cv::Mat Trafo::getTrans() const { return cv::Mat(affine_.translation(), true); }

Trafo Trafo::mult(const Trafo& other) const { return Trafo(cv::Affine3d(affine_.matrix * other.affine_.matrix)); }

Trafo Trafo::getRelTrafo(const Trafo& other) const { return getInverse().mult(other); }

Trafo Trafo::getInverse() const { return Trafo(getInverseAffine()); }

cv::Affine3d Trafo::getInverseAffine() const { return affine_.inv(cv::DECOMP_SVD); }

// The order matches the vector constructor, which can rebuild the transform from it; a pure
// translation by (1, 2, 3) gives {0, 0, 0, 1, 2, 3}.
std::vector<double> Trafo::serialized() const {
  const cv::Vec3d r = affine_.rvec();
  const cv::Vec3d t = affine_.translation();
  return {r[0], r[1], r[2], t[0], t[1], t[2]};
}

void Trafo::setToCalib(Tesk_1_1::SmartPtr<CameraSensor> camera) const {
  if (!camera) ORVO_THROW(L"No camera given.");
  camera->setExtrinsicParameters(getRot(), getTrans());
}

// With a last row of 0 0 0 1 the determinant equals that of the rotation block: diag(1, 1, -1)
// gives -1 and therefore true.
bool Trafo::queryMirrorMat() const { return cv::determinant(affine_.matrix) < 0.0; }

}  // namespace Orvo

namespace Mirvane {

Tesk_1_1::Mat4d<double> getPose(std::array<double, 7>& pose) {
  static const Tesk_1_1::Mat4d<double> identity = Tesk_1_1::Mat4d<double>::identity();
  const double a = pose[0], b = pose[1], c = pose[2], d = pose[3];
  const double n = a * a + b * b + c * c + d * d;
  if (n == 0.0) ORVO_THROW(L"Quaternion of zero length.");
  Tesk_1_1::Mat4d<double> m = identity;
  const double rot[3][3] = {{a * a + b * b - c * c - d * d, 2 * (b * c - a * d), 2 * (a * c + b * d)},
                            {2 * (a * d + b * c), a * a - b * b + c * c - d * d, 2 * (c * d - a * b)},
                            {2 * (b * d - a * c), 2 * (a * b + c * d), a * a - b * b - c * c + d * d}};
  // Dividing by the squared length n cancels the quaternion's scale: (2, 0, 0, 2) has n = 8,
  // rot[0][1] = -8 and rot[1][0] = 8, which gives -1 and 1, a quarter turn about z.
  for (int r = 0; r < 3; ++r)
    for (int col = 0; col < 3; ++col) m.m[4 * r + col] = rot[r][col] / n;
  m.m[12] = pose[4];
  m.m[13] = pose[5];
  m.m[14] = pose[6];
  m.m[15] = 1.0;
  return m;
}

// The 3x3 block must be a rotation. The resulting quaternion has unit length, and its sign may
// differ from the one given to getPose: (-2, 0, 0, 0) comes back as (1, 0, 0, 0).
void initPoseVariables(std::array<double, 7>& pose, const Tesk_1_1::Mat4d<double>& m) {
  const auto M = [&m](int r, int c) { return m.m[4 * r + c]; };
  const double trace = M(0, 0) + M(1, 1) + M(2, 2);
  // Here s is twice the scalar part and at least 1, so dividing by it is well defined; the
  // identity has trace 3 and s = 2 and gives 1, 0, 0, 0.
  if (trace >= 0.0) {
    const double s = std::sqrt(trace + 1.0);
    const double f = 0.5 / s;
    pose[0] = s / 2.0;
    pose[1] = (M(2, 1) - M(1, 2)) * f;
    pose[2] = (M(0, 2) - M(2, 0)) * f;
    pose[3] = (M(1, 0) - M(0, 1)) * f;
  } else {
    // With a negative trace the scalar part may be near zero, so the largest diagonal element
    // picks the component to divide by. diag(-1, -1, 1) gives i = 2, s = 2 and pose[3] = 1, a half
    // turn about z.
    int i = 0;
    if (M(1, 1) > M(0, 0)) i = 1;
    if (M(2, 2) > M(i, i)) i = 2;
    const int j = (i + 1) % 3;
    const int k = (j + 1) % 3;
    const double s = std::sqrt(M(i, i) - M(j, j) - M(k, k) + 1.0);
    const double f = 0.5 / s;
    pose[i + 1] = s / 2.0;
    pose[0] = (M(k, j) - M(j, k)) * f;
    pose[j + 1] = (M(j, i) + M(i, j)) * f;
    pose[k + 1] = (M(k, i) + M(i, k)) * f;
  }
  pose[4] = m.m[12];
  pose[5] = m.m[13];
  pose[6] = m.m[14];
}

}  // namespace Mirvane
