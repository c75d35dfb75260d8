/*
 * Holds a camera's world-to-camera extrinsics and builds on them the coordinate conversions, pose
 * estimation and the ray, plane and stereo calculations shared by the camera models.
 * undistortPoints supplies normalised points, raysFromNormalized turns them into world rays, and
 * these feed planeIntersections and stereoIntersect. For models that handle depth values, an
 * earlier result can supply the object points of a second pass. The calculations read the pose
 * through rotationMatrix and translationVector, which take empty matrices as identity and zero.
 * The two factories at the end choose the model by container version or record type.
 */
#include "TeskMirvane/camera/CameraSensor.h"

#include <cmath>
#include <opencv2/calib3d.hpp>

#include "TeskMirvane/camera/CameraAssert.h"
#include "TeskMirvane/camera/CameraBinaryRecord.h"
#include "TeskMirvane/camera/CameraSensorDepthDependent.h"
#include "TeskMirvane/camera/CameraSensorFisheyeCV.h"
#include "TeskMirvane/camera/CameraSensorLUT.h"
#include "TeskMirvane/camera/CameraSensorSimpleCV.h"
#include "TeskMirvane/camera/SingleCameraCalibration.h"
#include "TeskMirvane/camera/SingleCameraCalibration_01.h"
#include "TeskMirvane/persistence/CameraSensorContainer_02.h"
#include "TeskMirvane/persistence/CameraSensorFisheyeCont.h"
#include "TeskMirvane/persistence/SingleCalibrationContainer.h"
#include "TeskMirvane/persistence/SingleCalibrationContainer_00.h"
#include "TeskMirvane/persistence/SingleCalibrationContainer_01.h"

namespace Orvo {

MIRVANE_DEFINE_CLASS(CameraSensor, Tesk_1_1::BaseNode)

namespace {

bool isVectorShape(const cv::Mat& m) { return m.dims <= 2 && (m.rows == 1 || m.cols == 1); }

bool isThreeValues(const cv::Mat& m) { return m.total() == 3 && m.channels() == 1 && isVectorShape(m); }

// Three values of a checked 3-element matrix, row or column.
cv::Vec3d threeValues(const cv::Mat& m) {
  // A column cut from a wider matrix is not continuous: its three values do not lie side by side,
  // and reading v[1] and v[2] would pick up neighbouring columns. Such input takes the converting
  // path below.
  if (m.depth() == CV_64F && m.isContinuous()) {  // the usual case: no temporary matrix
    const double* v = m.ptr<double>();
    return {v[0], v[1], v[2]};
  }
  cv::Mat d;
  m.convertTo(d, CV_64F);
  d = d.reshape(1, 3);
  return {d.at<double>(0), d.at<double>(1), d.at<double>(2)};
}

// A checked rotation vector (3 values, row or column) or 3x3 matrix, as a 3x3 matrix.
cv::Matx33d rotationFrom(const cv::Mat& rotation) {
  if (isVectorShape(rotation)) {
    const cv::Vec3d r = threeValues(rotation);
    cv::Matx33d R;
    cv::Rodrigues(r, R);
    return R;
  }
  cv::Matx33d R;
  rotation.convertTo(cv::Mat(R, false), CV_64F);
  return R;
}

// Points of a checked list, single row or single column of 3-D points, as doubles.
std::vector<cv::Point3d> pointList3d(const cv::Mat& points) {
  std::vector<cv::Point3d> list;
  if (!points.empty()) points.reshape(3, static_cast<int>(points.total())).convertTo(list, CV_64F);
  return list;
}

}  // namespace

// Applies q = R p + T to each point. An empty list returns before the pose is checked, so the
// shapes of rotation and translation do not matter then.
std::vector<cv::Point3d> transformPoints(const cv::Mat& rotation, const cv::Mat& translation,
                                         const std::vector<cv::Point3d>& points) {
  std::vector<cv::Point3d> out;
  if (points.empty()) return out;
  MIRVANE_CV_ASSERT(isThreeValues(rotation) || (rotation.rows == 3 && rotation.cols == 3 && rotation.channels() == 1));
  MIRVANE_CV_ASSERT(isThreeValues(translation));
  const cv::Matx33d R = rotationFrom(rotation);
  const cv::Vec3d T = threeValues(translation);
  out.reserve(points.size());
  for (const cv::Point3d& p : points) {
    const cv::Vec3d q = R * cv::Vec3d(p.x, p.y, p.z) + T;
    out.emplace_back(q[0], q[1], q[2]);
  }
  return out;
}

// The translation starts as a row, while a caller may set a column; translationVector and
// fromTrafo therefore handle both.
CameraSensor::CameraSensor() : R_(cv::Mat::eye(3, 3, CV_64F)), t_(cv::Mat::zeros(1, 3, CV_64F)) {}

// The clones keep later changes to the caller's matrices out of this camera. Shapes are not
// checked here but when rotationMatrix and translationVector read them.
CameraSensor::CameraSensor(const cv::Mat& R, const cv::Mat& t, int channelId)
    : R_(R.clone()), t_(t.clone()), channelId_(channelId) {}

// Copying a cv::Mat copies its header, so both cameras share the extrinsic buffers. While their
// shape and type fit, fromTrafo on one is seen by the other, whereas setExtrinsicParameters gives
// the camera new buffers and ends the sharing.
CameraSensor::CameraSensor(const CameraSensor& other) = default;
// The matrices are shared headers in a move as in a copy (the source keeps its extrinsics);
// only the vectors are moved.
CameraSensor::CameraSensor(CameraSensor&& other) noexcept
    : Tesk_1_1::BaseNode(other),
      R_(other.R_),
      t_(other.t_),
      channelId_(other.channelId_),
      params_(std::move(other.params_)),
      indexMap_(std::move(other.indexMap_)) {}

// Shares the matrices as the copy constructor does and leaves the BaseNode part of the target as
// it was.
CameraSensor& CameraSensor::operator=(const CameraSensor& other) {
  if (this == &other) return *this;
  R_ = other.R_;
  t_ = other.t_;
  channelId_ = other.channelId_;
  params_ = other.params_;
  indexMap_ = other.indexMap_;
  return *this;
}

CameraSensor& CameraSensor::operator=(CameraSensor&& other) noexcept {
  // The test matters for the vectors: moving one onto itself leaves its contents unspecified.
  if (this == &other) return *this;
  R_ = other.R_;
  t_ = other.t_;
  channelId_ = other.channelId_;
  params_ = std::move(other.params_);
  indexMap_ = std::move(other.indexMap_);
  return *this;
}

CameraSensor::~CameraSensor() = default;

bool CameraSensor::getBestFitCVModel(cv::Mat& /*cameraMatrix*/, cv::Mat& /*distortion*/) const { return false; }

// ---- extrinsics ----------------------------------------------------------------------------

void CameraSensor::setExtrinsicParameters(const cv::Mat& r, const cv::Mat& t) {
  // These headers keep the old buffers alive. The lines below bind R_ and t_ to new buffers
  // instead of writing into the old ones, so putting the headers back restores the pose.
  const cv::Mat oldR = R_, oldT = t_;
  // A rotation vector is turned into a matrix, the form that rotationMatrix requires; an empty
  // rotation stays empty and later reads as the identity.
  if (!r.empty() && isVectorShape(r)) {
    cv::Mat R;
    cv::Rodrigues(r, R);
    R_ = R;
  } else {
    R_ = r.clone();
  }
  t_ = t.clone();
  // A model that refuses the new pose in updateInternalData keeps its old one.
  try {
    updateInternalData();
  } catch (...) {
    R_ = oldR;
    t_ = oldT;
    throw;
  }
}

// Clones go out, so writing to the results does not change the camera. A stored matrix keeps its
// type and shape, so t can arrive as 1x3 or 3x1.
void CameraSensor::getExtrinsicParameters(cv::Mat& R, cv::Mat& t) const {
  R = R_.empty() ? cv::Mat::eye(3, 3, CV_64F) : R_.clone();
  t = t_.empty() ? cv::Mat::zeros(3, 1, CV_64F) : t_.clone();
}

cv::Matx33d CameraSensor::rotationMatrix() const {
  if (R_.empty()) return cv::Matx33d::eye();
  MIRVANE_CV_ASSERT(R_.rows == 3 && R_.cols == 3 && R_.channels() == 1);
  if (R_.type() == CV_64F) {
    cv::Matx33d R;
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) R(r, c) = R_.at<double>(r, c);
    return R;
  }
  cv::Matx33d R;
  R_.convertTo(cv::Mat(R, false), CV_64F);
  return R;
}

cv::Vec3d CameraSensor::translationVector() const {
  if (t_.empty()) return cv::Vec3d(0, 0, 0);
  MIRVANE_CV_ASSERT(isThreeValues(t_));
  return threeValues(t_);
}

// The centre C satisfies R C + t = 0, hence C = -R^T t for an orthonormal R; with R the identity
// and t = (0, 0, 5) it is (0, 0, -5).
cv::Vec3d CameraSensor::cameraCentre() const { return -(rotationMatrix().t() * translationVector()); }

Tesk_1_1::Mat4d<double> CameraSensor::getTrafo() const {
  const cv::Matx33d R = rotationMatrix();
  const cv::Vec3d t = translationVector();
  Tesk_1_1::Mat4d<double> m;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) m(r, c) = R(r, c);
  m(0, 3) = t[0];
  m(1, 3) = t[1];
  m(2, 3) = t[2];
  m(3, 3) = 1.0;
  return m;
}

void CameraSensor::fromTrafo(const Tesk_1_1::Mat4d<double>& m) {
  // Written in place, so that copies sharing the buffers follow; a stored calibration may have
  // left R or t empty, and those get their own buffers first.
  if (R_.rows != 3 || R_.cols != 3 || R_.type() != CV_64F) R_ = cv::Mat(3, 3, CV_64F);
  if (t_.total() != 3 || t_.type() != CV_64F || !isVectorShape(t_)) t_ = cv::Mat(3, 1, CV_64F);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) R_.at<double>(r, c) = m(r, c);
  for (int i = 0; i < 3; ++i) {
    // t_ keeps its row or column shape, so the two-index access has to follow it: element i is (0,
    // i) in a row and (i, 0) in a column.
    if (t_.rows == 1)
      t_.at<double>(0, i) = m(i, 3);
    else
      t_.at<double>(i, 0) = m(i, 3);
  }
}

// ---- coordinate conversions ----------------------------------------------------------------

cv::Point3d CameraSensor::to(const cv::Point3d& p) const {
  // World to camera is q = R p + t. With R the identity and t = (0, 0, 5), the point (1, 2, 3)
  // becomes (1, 2, 8), and from() takes it back.
  const cv::Vec3d q = rotationMatrix() * cv::Vec3d(p.x, p.y, p.z) + translationVector();
  return {q[0], q[1], q[2]};
}
// The explicit cv::Point3d selects the double overload; passing p itself would call this function
// again.
cv::Point3f CameraSensor::to(const cv::Point3f& p) const { return cv::Point3f(to(cv::Point3d(p))); }
Eigen::Vector3d CameraSensor::to(const Eigen::Vector3d& p) const {
  const cv::Point3d q = to(cv::Point3d(p.x(), p.y(), p.z()));
  return {q.x, q.y, q.z};
}
Eigen::Vector3f CameraSensor::to(const Eigen::Vector3f& p) const {
  return to(Eigen::Vector3d(p.cast<double>())).cast<float>();
}
// The columns are treated as directions: they are rotated and the translation is left out. Copying
// element by element avoids depending on the storage order, which is row-major in cv::Matx and
// column-major by default in Eigen.
Eigen::Matrix3d CameraSensor::to(const Eigen::Matrix3d& M) const {
  const cv::Matx33d R = rotationMatrix();
  Eigen::Matrix3d Re;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) Re(r, c) = R(r, c);
  return Re * M;
}
Eigen::Matrix3f CameraSensor::to(const Eigen::Matrix3f& M) const {
  return to(Eigen::Matrix3d(M.cast<double>())).cast<float>();
}

// Inverts to(): the translation is subtracted before the rotation is undone. The transpose serves
// as the inverse, which requires an orthonormal R.
cv::Point3d CameraSensor::from(const cv::Point3d& p) const {
  const cv::Vec3d q = rotationMatrix().t() * (cv::Vec3d(p.x, p.y, p.z) - translationVector());
  return {q[0], q[1], q[2]};
}
cv::Point3f CameraSensor::from(const cv::Point3f& p) const { return cv::Point3f(from(cv::Point3d(p))); }
Eigen::Vector3d CameraSensor::from(const Eigen::Vector3d& p) const {
  const cv::Point3d q = from(cv::Point3d(p.x(), p.y(), p.z()));
  return {q.x, q.y, q.z};
}
Eigen::Vector3f CameraSensor::from(const Eigen::Vector3f& p) const {
  return from(Eigen::Vector3d(p.cast<double>())).cast<float>();
}
Eigen::Matrix3d CameraSensor::from(const Eigen::Matrix3d& M) const {
  const cv::Matx33d R = rotationMatrix();
  Eigen::Matrix3d Rt;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) Rt(r, c) = R(c, r);
  return Rt * M;
}
Eigen::Matrix3f CameraSensor::from(const Eigen::Matrix3f& M) const {
  return from(Eigen::Matrix3d(M.cast<double>())).cast<float>();
}

// Suits directions and differences of points, which a translation must not shift.
cv::Point3d CameraSensor::rotateTo(const cv::Point3d& p) const {
  const cv::Vec3d q = rotationMatrix() * cv::Vec3d(p.x, p.y, p.z);
  return {q[0], q[1], q[2]};
}
cv::Point3f CameraSensor::rotateTo(const cv::Point3f& p) const { return cv::Point3f(rotateTo(cv::Point3d(p))); }
cv::Point3d CameraSensor::rotateFrom(const cv::Point3d& p) const {
  const cv::Vec3d q = rotationMatrix().t() * cv::Vec3d(p.x, p.y, p.z);
  return {q[0], q[1], q[2]};
}
cv::Point3f CameraSensor::rotateFrom(const cv::Point3f& p) const { return cv::Point3f(rotateFrom(cv::Point3d(p))); }
Eigen::Vector3d CameraSensor::rotateFrom(const Eigen::Vector3d& p) const {
  const cv::Point3d q = rotateFrom(cv::Point3d(p.x(), p.y(), p.z()));
  return {q.x, q.y, q.z};
}
Eigen::Vector3f CameraSensor::rotateFrom(const Eigen::Vector3f& p) const {
  return rotateFrom(Eigen::Vector3d(p.cast<double>())).cast<float>();
}

// ---- single points -------------------------------------------------------------------------

Tesk_1_1::SVec2d<double> CameraSensor::projectPoint(const Tesk_1_1::Vec3d<double>& p, bool applyExtrinsics) const {
  cv::Vec3d in(p.x, p.y, p.z);
  cv::Mat inMat(1, 1, CV_64FC3, in.val);
  cv::Mat_<cv::Vec2d> result(1, 1, cv::Vec2d(0, 0));
  projectPoints(inMat, result, applyExtrinsics, false);
  MIRVANE_CV_ASSERT(result.total() == 1);
  const cv::Vec2d q = result(0, 0);
  return {q[0], q[1]};
}

Tesk_1_1::SVec2d<double> CameraSensor::undistortPoint(const Tesk_1_1::SVec2d<double>& p,
                                                      Tesk_1_1::Vec3d<double> worldPoint) const {
  const std::vector<cv::Point2d> in{cv::Point2d(p.x, p.y)};
  std::vector<cv::Point2d> out;
  // A world point of exactly (0, 0, 0) stands for none given, and the image point is then
  // undistorted without a depth reference.
  if (worldPoint.x != 0.0 || worldPoint.y != 0.0 || worldPoint.z != 0.0) {
    const std::vector<cv::Point3d> w{cv::Point3d(worldPoint.x, worldPoint.y, worldPoint.z)};
    undistortPoints(in, out, w);
  } else {
    undistortPoints(in, out, cv::noArray());
  }
  MIRVANE_CV_ASSERT(out.size() == 1);
  return {out[0].x, out[0].y};
}

// ---- fixing --------------------------------------------------------------------------------

void CameraSensor::setFixedAllParams() {
  // -1 marks a fixed parameter, and an entry equal to its own index a free one: from {0, 1, 2},
  // setFixedParameter(1) gives {0, -1, 2} and setFreeParameter(1) puts the 1 back.
  for (int& e : indexMap_) e = -1;
}

void CameraSensor::setFixedParameter(int i) {
  if (i >= 0 && i < static_cast<int>(indexMap_.size())) indexMap_[i] = -1;
}

void CameraSensor::setFreeParameter(int i) {
  if (i >= 0 && i < static_cast<int>(indexMap_.size())) indexMap_[i] = i;
}

// ---- output handling -----------------------------------------------------------------------

int CameraSensor::pointOutputDepth(cv::OutputArray out) {
  // A default-constructed cv::Mat reports CV_8UC1 although nobody chose that type, so it is given
  // doubles. A std::vector of float points has a fixed type and keeps CV_32F.
  const bool untyped = !out.fixedType() && out.empty() && out.type() == CV_8UC1 &&
                       (out.kind() == cv::_InputArray::MAT || out.kind() == cv::_InputArray::UMAT);
  return untyped ? CV_64F : out.depth();
}

// ---- pose ----------------------------------------------------------------------------------

bool CameraSensor::solvePnP(cv::InputArray objectPoints, cv::InputArray imagePoints, cv::Mat& rvec, cv::Mat& tvec,
                            bool useExtrinsicGuess, int flags) const {
  if (useExtrinsicGuess && (rvec.total() != 3 || tvec.total() != 3)) return false;
  const cv::Matx33d identity = cv::Matx33d::eye();
  cv::Mat n;
  // undistortPoints gives normalised image coordinates, so solvePnP below runs with an identity
  // camera matrix and no distortion.
  undistortPoints(imagePoints, n, cv::noArray());
  bool ok = cv::solvePnP(objectPoints, n, identity, cv::Mat(), rvec, tvec, useExtrinsicGuess, flags);
  if (ok && handlesDepthValues()) {
    // Second pass: undistort each image point at the depth of its object point in the first pose.
    cv::Mat object = objectPoints.getMat();
    // Brings an Nx3 single-channel list to three channels: a 4x3 matrix of doubles has a total of
    // 12 and becomes four points.
    if (object.channels() != 3 && object.total() % 3 == 0) object = object.reshape(3);
    MIRVANE_CV_ASSERT(object.channels() == 3 && (object.depth() == CV_32F || object.depth() == CV_64F));
    const std::vector<cv::Point3d> inPose = transformPoints(rvec, tvec, pointList3d(object));
    n = cv::Mat();
    undistortPoints(imagePoints, n, inPose);
    // rvec and tvec hold the first pose by now, so it is offered as the starting guess whatever
    // the caller chose.
    ok = cv::solvePnP(objectPoints, n, identity, cv::Mat(), rvec, tvec, true, flags);
  }
  return ok;
}

// ---- rays, planes, triangulation -----------------------------------------------------------

void CameraSensor::raysFromNormalized(cv::InputArray imagePoints, const cv::Mat& normalized, cv::OutputArray rays,
                                      int depth, bool normalize) const {
  const size_t count = imagePoints.total();
  if (count == 0) {
    rays.create(0, 1, CV_MAKETYPE(depth, 3));
    return;
  }
  MIRVANE_CV_ASSERT(normalized.total() == count && normalized.channels() == 2 &&
                    (normalized.depth() == CV_32F || normalized.depth() == CV_64F));
  cv::Mat n;
  normalized.reshape(2, static_cast<int>(count)).convertTo(n, CV_64F);
  const cv::Matx33d Rt = rotationMatrix().t();
  cv::Mat work(static_cast<int>(count), 1, CV_64FC3);
  for (int i = 0; i < static_cast<int>(count); ++i) {
    const cv::Vec2d& p = n.at<cv::Vec2d>(i);
    // R^T * (x, y, 1) directly: differencing two world points loses precision far from the origin.
    cv::Vec3d d = Rt * cv::Vec3d(p[0], p[1], 1.0);
    // Left unnormalised, a ray has depth 1 in camera coordinates, so the camera centre plus k
    // times the ray is the point at depth k.
    if (normalize) d /= std::sqrt(d.dot(d));
    work.at<cv::Vec3d>(i) = d;
  }
  const cv::Size size = imagePoints.size();
  // The last argument accepts an existing output that is transposed, such as 5x1 for 1x5 image
  // points; reshaping to out.rows below then fits either layout.
  rays.create(size, CV_MAKETYPE(depth, 3), -1, true);
  cv::Mat out = rays.getMat();
  work.reshape(3, out.rows).convertTo(out, CV_MAKETYPE(depth, 3));
}

void CameraSensor::rayReconstruction(cv::InputArray imagePoints, cv::OutputArray rays, bool normalize,
                                     cv::InputArray objectPoints) const {
  const int depth = pointOutputDepth(rays);
  MIRVANE_CV_ASSERT(depth == CV_32F || depth == CV_64F);
  cv::Mat n;
  // The object points are passed through for models whose undistortion depends on depth. Without
  // image points nothing is undistorted, and raysFromNormalized creates an empty output.
  if (imagePoints.total() > 0) undistortPoints(imagePoints, n, objectPoints);
  raysFromNormalized(imagePoints, n, rays, depth, normalize);
}

// Finds the point with the least sum of squared distances to two lines. I - d d^T removes the part
// along d and needs a unit direction; a zero gradient gives (P1 + P2) x = P1 c1 + P2 c2. For the z
// axis and a line through (1, 0, 0) along y, A = diag(2, 1, 1), b = (1, 0, 0) and x = (0.5, 0, 0),
// halfway between them.
cv::Vec3d CameraSensor::closestPointOfRays(const cv::Vec3d& c1, const cv::Vec3d& d1, const cv::Vec3d& c2,
                                           const cv::Vec3d& d2) {
  const cv::Matx33d I = cv::Matx33d::eye();
  const cv::Matx33d P1 = I - d1 * d1.t();
  const cv::Matx33d P2 = I - d2 * d2.t();
  const cv::Matx33d A = P1 + P2;
  const cv::Vec3d b = P1 * c1 + P2 * c2;
  // Explicit inverse by cofactors: parallel rays make A singular and give inf/NaN, not an error.
  cv::Matx33d C;
  // C is the transposed cofactor matrix, so C(0, 1) belongs to A(1, 0), and C divided by the
  // determinant is the inverse.
  C(0, 0) = A(1, 1) * A(2, 2) - A(1, 2) * A(2, 1);
  C(0, 1) = A(0, 2) * A(2, 1) - A(0, 1) * A(2, 2);
  C(0, 2) = A(0, 1) * A(1, 2) - A(0, 2) * A(1, 1);
  C(1, 0) = A(1, 2) * A(2, 0) - A(1, 0) * A(2, 2);
  C(1, 1) = A(0, 0) * A(2, 2) - A(0, 2) * A(2, 0);
  C(1, 2) = A(0, 2) * A(1, 0) - A(0, 0) * A(1, 2);
  C(2, 0) = A(1, 0) * A(2, 1) - A(1, 1) * A(2, 0);
  C(2, 1) = A(0, 1) * A(2, 0) - A(0, 0) * A(2, 1);
  C(2, 2) = A(0, 0) * A(1, 1) - A(0, 1) * A(1, 0);
  const double det = A(0, 0) * C(0, 0) + A(0, 1) * C(1, 0) + A(0, 2) * C(2, 0);
  return (C * b) * (1.0 / det);
}

void CameraSensor::planeIntersections(cv::InputArray imagePoints, const Tesk_1_1::Vec3d<double>& planePoint,
                                      const Tesk_1_1::Vec3d<double>& planeNormal, cv::OutputArray points,
                                      bool depthPass) const {
  const cv::Vec3d c = cameraCentre();
  const cv::Vec3d normal(planeNormal.x, planeNormal.y, planeNormal.z);
  const double d0 = cv::Vec3d(planePoint.x, planePoint.y, planePoint.z).dot(normal);
  const size_t count = imagePoints.total();
  if (count == 0) {
    points.create(imagePoints.size(), CV_32FC3, -1, true);
    return;
  }

  // Every pass before the output is touched: a refused input leaves the caller's array alone.
  std::vector<cv::Point3d> rays;
  std::vector<cv::Point3d> hits(count);
  auto intersect = [&] {
    for (size_t i = 0; i < count; ++i) {
      const cv::Vec3d r(rays[i].x, rays[i].y, rays[i].z);
      // Solves normal.dot(c + lambda * r) = d0, where the length of the normal cancels. With c at
      // the origin, planePoint (0, 0, 4), normal (0, 0, 2) and r = (0, 0.6, 0.8), lambda is 8 /
      // 1.6 = 5 and X is (0, 3, 4). A ray parallel to the plane divides by zero and yields inf or
      // NaN.
      const double lambda = (d0 - normal.dot(c)) / normal.dot(r);
      const cv::Vec3d X = c + lambda * r;
      hits[i] = cv::Point3d(X[0], X[1], X[2]);
    }
  };
  rayReconstruction(imagePoints, rays, true, cv::noArray());
  intersect();
  if (depthPass && handlesDepthValues()) {
    // The first hits serve as object points, so each image point is undistorted again at the depth
    // where its ray met the plane.
    rayReconstruction(imagePoints, rays, true, hits);
    intersect();
  }
  points.create(imagePoints.size(), CV_32FC3, -1, true);
  cv::Mat out = points.getMat().reshape(3, static_cast<int>(count));
  for (size_t i = 0; i < count; ++i)
    out.at<cv::Vec3f>(static_cast<int>(i)) =
        cv::Vec3f(static_cast<float>(hits[i].x), static_cast<float>(hits[i].y), static_cast<float>(hits[i].z));
}

void CameraSensor::getPlaneIntersetionPts(cv::InputArray imagePoints, Tesk_1_1::Vec3d<double> planePoint,
                                          Tesk_1_1::Vec3d<double> planeNormal, cv::OutputArray points) const {
  planeIntersections(imagePoints, planePoint, planeNormal, points, true);
}

// Intersects the rays of matching image points from two cameras; both sets of rays are in world
// coordinates, so they combine directly. Returns the number of points, or -1 when the lists differ
// in length, and then points3d and residuals are left as they were.
int CameraSensor::stereoIntersect(Tesk_1_1::SmartPtr<const CameraSensor> other, const std::vector<cv::Vec2f>& points1,
                                  const std::vector<cv::Vec2f>& points2, std::vector<Tesk_1_1::Vec3d<double>>& points3d,
                                  std::vector<cv::Vec2f>* residuals, bool ignoreDepth) const {
  if (points1.size() != points2.size()) return -1;
  MIRVANE_CV_ASSERT(other.get() != nullptr);
  const bool useDepth = (handlesDepthValues() || other->handlesDepthValues()) && !ignoreDepth;

  std::vector<cv::Point3d> seeds;
  // On entry points3d may carry approximate positions, which become the seeds when there is one
  // for each image point; otherwise a first triangulation without depth provides them.
  if (useDepth && points3d.size() == points1.size()) {
    for (const auto& p : points3d) seeds.emplace_back(p.x, p.y, p.z);
  }
  const cv::Vec3d c1 = cameraCentre();
  const cv::Vec3d c2 = other->cameraCentre();
  const size_t count = points1.size();

  std::vector<cv::Point3d> d1;
  std::vector<cv::Point3d> d2;
  auto triangulate = [&](std::vector<cv::Point3d>& result) {
    result.resize(count);
    for (size_t i = 0; i < count; ++i) {
      const cv::Vec3d x =
          closestPointOfRays(c1, cv::Vec3d(d1[i].x, d1[i].y, d1[i].z), c2, cv::Vec3d(d2[i].x, d2[i].y, d2[i].z));
      result[i] = cv::Point3d(x[0], x[1], x[2]);
    }
  };
  if (useDepth && seeds.empty() && count > 0) {
    rayReconstruction(points1, d1, true, cv::noArray());
    other->rayReconstruction(points2, d2, true, cv::noArray());
    triangulate(seeds);
  }
  if (count > 0) {
    if (seeds.empty()) {
      rayReconstruction(points1, d1, true, cv::noArray());
      other->rayReconstruction(points2, d2, true, cv::noArray());
    } else {
      rayReconstruction(points1, d1, true, seeds);
      other->rayReconstruction(points2, d2, true, seeds);
    }
  }
  std::vector<cv::Point3d> result;
  if (count > 0) triangulate(result);

  std::vector<cv::Vec2f> res;
  // Residuals are projected minus measured positions in this camera alone: a point projected to x
  // = 101.5 and measured at 100 gives +1.5. The other camera's error is not part of them.
  if (residuals && count > 0) {
    std::vector<cv::Vec2d> projected;
    projectPoints(result, projected, true, false);
    res.reserve(count);
    for (size_t i = 0; i < count; ++i)
      res.emplace_back(static_cast<float>(projected[i][0]) - points1[i][0],
                       static_cast<float>(projected[i][1]) - points1[i][1]);
  }
  // points3d is still an input up to here, so it is overwritten after the seeds, rays and
  // residuals are done; an exception in those steps leaves the caller's points as they were.
  points3d.clear();
  for (const auto& p : result) points3d.emplace_back(p.x, p.y, p.z);
  if (residuals) *residuals = std::move(res);
  return static_cast<int>(points3d.size());
}

// ---- factories -----------------------------------------------------------------------------

namespace {

// The child "calib_%02d" of the container's version exists and derives from T.
template <class T>
bool versionedChildIs(const SingleCalibrationContainer& c) {
  // Version 3, for example, asks for the child calib_03.
  const Tesk_1_1::String name = Tesk_1_1::String::format(L"calib_%02d", c.majorVersion());
  return containerCast<T>(c.getField(name)) != nullptr;
}

template <class Model>
Tesk_1_1::SmartPtr<const CameraSensor> modelFrom(const Tesk_1_1::SmartPtr<const SingleCalibrationContainer>& c) {
  return Tesk_1_1::SmartPtr<const CameraSensor>(new Model(c));
}

}  // namespace

// Versions 1 to 5 need a child of the matching type and otherwise give null; version 0 goes to its
// model without this test. Versions 2 and 5 use the same container type, so the version number
// alone tells their models apart.
Tesk_1_1::SmartPtr<const CameraSensor> CameraSensor::createFromContainer(
    Tesk_1_1::SmartPtr<const SingleCalibrationContainer> c) {
  if (!c) return nullptr;
  switch (c->majorVersion()) {
    case 0:
      return Tesk_1_1::SmartPtr<const CameraSensor>(new SingleCameraCalibration(c));
    case 1:
      return versionedChildIs<SingleCalibrationContainer_01>(*c) ? modelFrom<SingleCameraCalibration_01>(c) : nullptr;
    case 2:
      return versionedChildIs<CameraSensorContainer_02>(*c) ? modelFrom<CameraSensorDepthDependent>(c) : nullptr;
    case 3:
      return versionedChildIs<CameraSensorFisheyeCont>(*c) ? modelFrom<CameraSensorFisheyeCV>(c) : nullptr;
    case 4:
      return versionedChildIs<SingleCalibrationContainer_00>(*c) ? modelFrom<CameraSensorSimpleCV>(c) : nullptr;
    case 5:
      return versionedChildIs<CameraSensorContainer_02>(*c) ? modelFrom<CameraSensorLUT>(c) : nullptr;
    default:
      // Unknown versions.
      return nullptr;
  }
}

Tesk_1_1::SmartPtr<const CameraSensor> CameraSensor::createFromBinary(std::vector<char>::const_iterator& it,
                                                                      std::vector<char>::const_iterator end) {
  if (end - it < 4) return nullptr;
  BinaryRecordReader reader(it, end);
  uint32_t magic = 0;
  reader.u32(magic);
  if (magic != CameraSensorBinaryHeader::kMagic) {
    // A record without header is a bare type-0 payload.
    return SingleCameraCalibration::fromBinary(it, end);
  }
  const std::optional<CameraSensorBinaryHeader> header = peekBinaryHeader(it, end);
  // The stored length may exceed 10 but not the bytes left: a value of 16 puts the payload 16
  // bytes after the record start and passes over six bytes unread.
  if (!header || header->headerLength < CameraSensorBinaryHeader::kSize ||
      header->headerLength > static_cast<uint64_t>(end - it))
    return nullptr;
  std::vector<char>::const_iterator payload = it + static_cast<std::ptrdiff_t>(header->headerLength);
  switch (header->modelType) {
    case CameraSensorBinaryHeader::kTypePinhole: {
      // Parsing works on payload, and the caller's iterator follows only on success; a failed read
      // leaves it at the start of the record.
      Tesk_1_1::SmartPtr<const SingleCameraCalibration> camera = SingleCameraCalibration::fromBinary(payload, end);
      if (!camera) return nullptr;
      it = payload;
      return camera;
    }
    case CameraSensorBinaryHeader::kTypePinholeTable: {
      // Kept for comparison: a null camera with payload moved means the record was read but
      // rejected, while payload still at headerEnd means that it did not fit.
      const std::vector<char>::const_iterator headerEnd = payload;
      Tesk_1_1::SmartPtr<const SingleCameraCalibration_01> camera =
          SingleCameraCalibration_01::fromBinary(payload, end);
      // A record that does not fit leaves the iterator; one whose table does not match its mesh
      // is passed over.
      if (camera || payload != headerEnd) it = payload;
      return camera;
    }
    case CameraSensorBinaryHeader::kTypeDepthDependent: {
      Tesk_1_1::SmartPtr<const CameraSensor> camera = CameraSensorDepthDependent::fromBinary(payload, end);
      if (!camera) return nullptr;
      it = payload;
      return camera;
    }
    default:
      // Unknown here: skip the header only.
      it = payload;
      return nullptr;
  }
}

}  // namespace Orvo
