/*
 * Projects and undistorts points with a lens whose focal lengths and first two radial terms change
 * with each point's depth. The model is held twice: as the parameter vector, and as matrices plus
 * named depth terms. initFromParamsVector fills the members from the vector, the container
 * constructor builds the vector from the members, and updateInternalData carries new extrinsics
 * into the vector. Projection reads its depth terms from the members and undistortion from the
 * vector, so the two must change together. Both directions scale by the same depth ratio, which is
 * 1 at the reference depth.
 */
#include "TeskMirvane/camera/CameraSensorDepthDependent.h"

#include <algorithm>
#include <array>
#include <opencv2/calib3d.hpp>

#include "OrvoLib/Exceptions.h"
#include "TeskMirvane/camera/CameraAssert.h"
#include "TeskMirvane/camera/CameraBinaryRecord.h"
#include "TeskMirvane/persistence/CameraSensorContainer_02.h"
#include "TeskMirvane/persistence/MatrixContainer.h"
#include "TeskMirvane/persistence/SingleCalibrationContainer.h"

namespace Orvo {

MIRVANE_DEFINE_CLASS(CameraSensorDepthDependent, CameraSensor)

namespace {

using Basic = CameraSensorDepthDependent::BasicRepresentationType;
// The layout indices 0 to 19 are written as literals further down, so this size and those literals
// have to change together.
constexpr int kParams = Basic::kSize;

bool isVectorShape(const cv::Mat& m) { return m.dims <= 2 && (m.rows == 1 || m.cols == 1); }
// Stricter than isVectorOf: a 1x3 row passes there but not here.
bool isColumnOf(const cv::Mat& m, int n) { return m.dims <= 2 && m.rows == n && m.cols == 1 && m.channels() == 1; }
bool isVectorOf(const cv::Mat& m, size_t n) { return isVectorShape(m) && m.channels() == 1 && m.total() == n; }

// Values of a single-channel matrix, row by row, as doubles.
std::vector<double> valuesOf(const cv::Mat& m) {
  // Converting first lets the loop read float and double sources alike, and walking rows then
  // columns gives the same list for a 1x5 row and a 5x1 column.
  cv::Mat d;
  m.convertTo(d, CV_64F);
  std::vector<double> v;
  v.reserve(d.total());
  for (int r = 0; r < d.rows; ++r)
    for (int c = 0; c < d.cols; ++c) v.push_back(d.at<double>(r, c));
  return v;
}

// The twenty values from K (doubles), the five distortion values, t, the rotation vector and the
// five depth terms (eF, eK1, eK2, d0, c).
std::vector<double> parameterVector(const cv::Mat& K, const std::vector<double>& d, const std::vector<double>& t,
                                    const cv::Vec3d& r, const std::array<double, 5>& depthTerms) {
  // Fixes the layout: 0-3 fx, fy, cx, cy; 4-8 k1, k2, p1, p2, k3; 9-11 t; 12-14 rotation vector;
  // 15-17 the exponents eF, eK1, eK2; 18 d0; 19 c. Lengths are not checked here, so d needs five
  // values, t three, and K must be CV_64F.
  std::vector<double> v{K.at<double>(0, 0), K.at<double>(1, 1), K.at<double>(0, 2), K.at<double>(1, 2)};
  v.insert(v.end(), d.begin(), d.begin() + 5);
  v.insert(v.end(), t.begin(), t.begin() + 3);
  v.insert(v.end(), {r[0], r[1], r[2]});
  v.insert(v.end(), depthTerms.begin(), depthTerms.end());
  return v;
}

// The child's name follows the container's major version: version 2 looks for "calib_02", the name
// getContainer writes. The calling constructor turns a null result into an exception.
const AttrContainer* storedChild(const SingleCalibrationContainer& c) {
  const Tesk_1_1::String name = Tesk_1_1::String::format(L"calib_%02d", c.majorVersion());
  return containerCast<CameraSensorContainer_02>(c.getField(name));
}

cv::Mat storedMatrix(const MatrixContainer* m) { return m ? m->toCVMat() : cv::Mat(); }

void storeMatrix(MatrixContainer* target, const cv::Mat& m) {
  if (!target) ORVO_THROW(L"Calibration child without its matrix containers");
  target->fromCVMat(m, Tesk_1_1::String::NIL);
}

}  // namespace

// ---- construction --------------------------------------------------------------------------

CameraSensorDepthDependent::CameraSensorDepthDependent() {
  // Sets the vector and the index map but not the lens matrices; the delegating constructors,
  // duplicate() and fromBinary() fill those afterwards. The map starts with each parameter free,
  // unlike after initParameterFixations.
  params_.assign(kParams, 0.0);
  indexMap_.resize(kParams);
  for (int i = 0; i < kParams; ++i) indexMap_[i] = i;
}

// Checks the four inputs before any member is set. Distortion, rotation and translation may be
// empty, which means zeros; vectors must be columns, and the rotation may also be a 3x3 matrix.
CameraSensorDepthDependent::CameraSensorDepthDependent(cv::InputArray cameraMatrix, cv::InputArray distortion,
                                                       cv::InputArray rotation, cv::InputArray translation) {
  const cv::Mat K = cameraMatrix.getMat();
  MIRVANE_CV_ASSERT(K.dims == 2 && K.rows == 3 && K.cols == 3 && (K.type() == CV_32F || K.type() == CV_64F));
  const cv::Mat D = distortion.getMat();
  MIRVANE_CV_ASSERT(D.empty() || isColumnOf(D, 5));
  const cv::Mat r = rotation.getMat();
  MIRVANE_CV_ASSERT(r.empty() || isColumnOf(r, 3) || (r.dims == 2 && r.rows == 3 && r.cols == 3 && r.channels() == 1));
  const cv::Mat t = translation.getMat();
  MIRVANE_CV_ASSERT(t.empty() || isColumnOf(t, 3));

  cv::Mat Kd;
  K.convertTo(Kd, CV_64F);
  cv::Vec3d rvec(0, 0, 0);
  // Either form ends as a rotation vector, because that is what entries 12 to 14 hold.
  if (r.rows == 3 && r.cols == 3) {
    cv::Mat Rd;
    r.convertTo(Rd, CV_64F);
    cv::Rodrigues(Rd, rvec);
  } else if (!r.empty()) {
    const std::vector<double> v = valuesOf(r);
    rvec = cv::Vec3d(v[0], v[1], v[2]);
  }
  const std::vector<double> d = D.empty() ? std::vector<double>(5, 0.0) : valuesOf(D);
  const std::vector<double> tv = t.empty() ? std::vector<double>(3, 0.0) : valuesOf(t);
  // The depth terms start at eF = 0.25, eK1 = 3, eK2 = 5, d0 = 1 and c = 0. With c = 0
  // handlesDepthValues() is false, so the camera acts as a fixed lens until c is changed.
  const std::vector<double> values = parameterVector(Kd, d, tv, rvec, {0.25, 3.0, 5.0, 1.0, 0.0});
  CameraSensorDepthDependent::initFromParamsVector(values);
  initParameterFixations();
  // Recomputes the rotation vector from R, which brings its length down to at most pi: an input of
  // (0, 0, 4) is stored as about (0, 0, -2.283), the same rotation.
  CameraSensorDepthDependent::updateInternalData();
}

CameraSensorDepthDependent::CameraSensorDepthDependent(Tesk_1_1::SmartPtr<const CameraSensorDepthDependent> source)
    : CameraSensorDepthDependent() {
  if (!source) ORVO_THROW(L"No source camera");
  copyFrom(*source);
}

CameraSensorDepthDependent::CameraSensorDepthDependent(Tesk_1_1::SmartPtr<const SingleCalibrationContainer> container)
    : CameraSensorDepthDependent() {
  if (!container) ORVO_THROW(L"No calibration container");
  const auto* calib = static_cast<const CameraSensorContainer_02*>(storedChild(*container));
  if (!calib) ORVO_THROW(L"Stored calibration without its depth-dependent child \"calib_%02d\"");

  // Every stored matrix is checked before anything is taken over.
  const cv::Mat K = storedMatrix(calib->cameraMatrix());
  const cv::Mat D = storedMatrix(calib->distortion());
  const cv::Mat r = storedMatrix(calib->r());
  const cv::Mat t = storedMatrix(calib->t());
  MIRVANE_CV_ASSERT(K.rows == 3 && K.cols == 3);
  MIRVANE_CV_ASSERT(D.empty() || isVectorOf(D, 5));
  MIRVANE_CV_ASSERT(r.empty() || isVectorOf(r, 3) || (r.rows == 3 && r.cols == 3));
  MIRVANE_CV_ASSERT(t.empty() || isVectorOf(t, 3));

  // Has to follow the checks, since it already changes R_ and t_ and, through
  // updateInternalData(), the vector and hasPose.
  setExtrinsicParameters(r, t);
  cameraMatrix_ = K;
  // Five stored values become a 5x1 column whichever way they lay. Missing distortion becomes five
  // zeros, not an empty matrix, because hasLens() requires five values.
  distortion_ = D.empty() ? cv::Mat::zeros(5, 1, CV_64F) : D.reshape(1, 5);
  const Tesk_1_1::Vec3d<double> exponents = calib->ddParamExp();
  const Tesk_1_1::SVec2d<double> depthTerms = calib->ddParamSC();
  ddFocalExponent = exponents.x;
  ddK1Exponent = exponents.y;
  ddK2Exponent = exponents.z;
  ddReferenceDepth = depthTerms.x;
  ddDepthConstant = depthTerms.y;

  cv::Vec3d rvec;
  cv::Rodrigues(rotationMatrix(), rvec);
  const cv::Vec3d tv = translationVector();
  // Here the members come first and the vector is built from them, the reverse of
  // initFromParamsVector. The pose is read back through rotationMatrix() and translationVector(),
  // so the stored form (vector or matrix, row or column) no longer matters.
  params_ = parameterVector(cameraMatrix_, valuesOf(distortion_), {tv[0], tv[1], tv[2]}, rvec,
                            {ddFocalExponent, ddK1Exponent, ddK2Exponent, ddReferenceDepth, ddDepthConstant});
  initParameterFixations();
  hasPose = computeHasPose();
}

// The base constructor takes over only the base part, so the members of this class can still be
// read from other afterwards. The two matrices are copied as headers: both cameras then refer to
// the same elements.
CameraSensorDepthDependent::CameraSensorDepthDependent(CameraSensorDepthDependent&& other) noexcept
    : CameraSensor(std::move(other)),
      cameraMatrix_(other.cameraMatrix_),
      distortion_(other.distortion_),
      ddReferenceDepth(other.ddReferenceDepth),
      ddDepthConstant(other.ddDepthConstant),
      ddFocalExponent(other.ddFocalExponent),
      ddK1Exponent(other.ddK1Exponent),
      ddK2Exponent(other.ddK2Exponent),
      hasPose(other.hasPose) {}

CameraSensorDepthDependent& CameraSensorDepthDependent::operator=(CameraSensorDepthDependent&& other) noexcept {
  // Self-assignment has to leave before the base part is moved from. As in the move constructor,
  // cameraMatrix_ and distortion_ end up sharing their elements with other.
  if (this == &other) return *this;
  CameraSensor::operator=(std::move(other));
  cameraMatrix_ = other.cameraMatrix_;
  distortion_ = other.distortion_;
  ddReferenceDepth = other.ddReferenceDepth;
  ddDepthConstant = other.ddDepthConstant;
  ddFocalExponent = other.ddFocalExponent;
  ddK1Exponent = other.ddK1Exponent;
  ddK2Exponent = other.ddK2Exponent;
  hasPose = other.hasPose;
  return *this;
}

CameraSensorDepthDependent::~CameraSensorDepthDependent() = default;

void CameraSensorDepthDependent::initParameterFixations() {
  indexMap_.resize(kParams);
  // Fixes the three exponents and the reference depth (15 to 18) and leaves c at 19 free, along
  // with the lens and the pose.
  for (int i = 0; i < kParams; ++i) indexMap_[i] = (i >= 15 && i <= 18) ? -1 : i;
}

// Makes an independent copy by rebuilding from the source's parameter vector, which creates new
// matrices. The index map and channel id are set last because initFromParamsVector touches
// neither.
void CameraSensorDepthDependent::copyFrom(const CameraSensorDepthDependent& source) {
  std::vector<int> map;
  const std::vector<double> values = source.getParamsVector(map);
  // A source without a usable lens is cloned member by member instead. Rebuilding it from the
  // vector would give the copy a camera matrix that the source does not have, and hasLens() would
  // then differ between the two.
  if (!source.hasLens() || CameraSensorDepthDependent::initFromParamsVector(values) != 0) {
    params_ = values;
    R_ = source.R_.clone();
    t_ = source.t_.clone();
    cameraMatrix_ = source.cameraMatrix_.clone();
    distortion_ = source.distortion_.clone();
    ddReferenceDepth = source.ddReferenceDepth;
    ddDepthConstant = source.ddDepthConstant;
    ddFocalExponent = source.ddFocalExponent;
    ddK1Exponent = source.ddK1Exponent;
    ddK2Exponent = source.ddK2Exponent;
    hasPose = source.hasPose;
  }
  indexMap_ = map;
  channelId_ = source.channelId_;
}

Tesk_1_1::SmartPtr<CameraSensor> CameraSensorDepthDependent::duplicate() const {
  // Goes through copyFrom rather than the copy constructor so that the two cameras share no matrix
  // elements.
  Tesk_1_1::SmartPtr<CameraSensorDepthDependent> copy(new CameraSensorDepthDependent());
  copy->copyFrom(*this);
  return copy;
}

// ---- parameter vector ----------------------------------------------------------------------

bool CameraSensorDepthDependent::paramsToBasic(const std::vector<double>& params, BasicRepresentationType& out) {
  if (params.size() != static_cast<size_t>(kParams)) return false;
  const double* v = params.data();
  // The list fills the struct by position, so the order of its fields must stay that of the
  // vector; basicToParams writes the fields back in the same order.
  out = {v[0],  v[1],  v[2],  v[3],  v[4],  v[5],  v[6],  v[7],  v[8],  v[9],
         v[10], v[11], v[12], v[13], v[14], v[15], v[16], v[17], v[18], v[19]};
  return true;
}

bool CameraSensorDepthDependent::basicToParams(const BasicRepresentationType& b, std::vector<double>& params) {
  params = {b.fx, b.fy, b.cx, b.cy, b.k1, b.k2, b.p1, b.p2, b.k3};
  params.insert(params.end(), {b.t0, b.t1, b.t2, b.r0, b.r1, b.r2});
  params.insert(params.end(),
                {b.ddFocalExponent, b.ddK1Exponent, b.ddK2Exponent, b.ddReferenceDepth, b.ddDepthConstant});
  return true;
}

CameraSensorDepthDependent::BasicRepresentationType CameraSensorDepthDependent::getBasicRepresentation() const {
  BasicRepresentationType b;
  paramsToBasic(params_, b);
  return b;
}

int CameraSensorDepthDependent::initFromParamsVector(const std::vector<double>& params) {
  if (params.size() != static_cast<size_t>(kParams)) return -1;
  const double* v = params.data();
  // R and K are built completely before the first member changes, so an exception from Rodrigues
  // leaves the camera as it was. The new matrices are assigned, not written into the old buffers,
  // so a copy that shares those buffers keeps its pose and lens.
  cv::Mat R;
  cv::Rodrigues(cv::Vec3d(v[12], v[13], v[14]), R);
  cv::Mat K = cv::Mat::eye(3, 3, CV_64F);
  K.at<double>(0, 0) = v[0];
  K.at<double>(1, 1) = v[1];
  K.at<double>(0, 2) = v[2];
  K.at<double>(1, 2) = v[3];
  params_ = params;
  R_ = R;
  t_ = (cv::Mat_<double>(3, 1) << v[9], v[10], v[11]);
  cameraMatrix_ = K;
  distortion_ = (cv::Mat_<double>(5, 1) << v[4], v[5], v[6], v[7], v[8]);
  ddFocalExponent = v[15];
  ddK1Exponent = v[16];
  ddK2Exponent = v[17];
  ddReferenceDepth = v[18];
  ddDepthConstant = v[19];
  // Needs the new R_ and t_, so it comes after both assignments. The index map stays as it was:
  // setting values does not free or fix parameters.
  hasPose = computeHasPose();
  return 0;
}

std::vector<double> CameraSensorDepthDependent::getParamsVector(std::vector<int>& indexMap) const {
  indexMap = indexMap_;
  return params_;
}

bool CameraSensorDepthDependent::handlesDepthValues() const {
  // With c = 0 the depth ratio ((d0 - c) * z) / ((z - c) * d0) shrinks to (d0 * z) / (z * d0) = 1
  // at any usable depth, so scaling would change nothing and is skipped. A NaN c or a vector of
  // the wrong length also counts as no depth dependence.
  const double c = params_.size() == static_cast<size_t>(kParams) ? params_[19] : 0.0;
  return c != 0.0 && !std::isnan(c);
}

// Compared as numbers: a rotation of 180 degrees about the axis (diag(-1, -1, 1)) is a pose.
bool CameraSensorDepthDependent::computeHasPose() const {
  const cv::Vec3d t = translationVector();
  // The comparisons are written so that a NaN in t or R counts as a pose and shows up in the
  // projected points instead of being dropped with the transform.
  if (t[0] != 0.0 || t[1] != 0.0 || t[2] != 0.0) return true;
  const cv::Matx33d R = rotationMatrix();
  const cv::Matx33d I = cv::Matx33d::eye();
  for (int i = 0; i < 9; ++i)
    if (!(R.val[i] == I.val[i])) return true;
  return false;
}

void CameraSensorDepthDependent::updateInternalData() {
  // Both read (and checked) before the vector changes.
  const cv::Vec3d t = translationVector();
  cv::Vec3d rvec;
  cv::Rodrigues(rotationMatrix(), rvec);
  // Only entries 9 to 14 are rewritten; resize keeps the values already there and pads a shorter
  // vector with zeros.
  params_.resize(kParams, 0.0);
  for (int i = 0; i < 3; ++i) {
    params_[9 + i] = t[i];
    params_[12 + i] = rvec[i];
  }
  hasPose = computeHasPose();
}

// ---- fixing --------------------------------------------------------------------------------

void CameraSensorDepthDependent::fixExtrinsicParameters(bool fix) {
  // Entries 9 to 14 are t and the rotation vector. Unfixing makes each its own free parameter
  // again, which also undoes a coupling. The map must already have its full length, as it does
  // after construction.
  for (int i = 9; i <= 14; ++i) indexMap_[i] = fix ? -1 : i;
}

void CameraSensorDepthDependent::fixDistortion(bool fix) {
  // Covers the depth terms 15 to 19 as well as the five distortion values. Passing false therefore
  // also frees the exponents and d0, which initParameterFixations had fixed.
  for (int i : {4, 5, 6, 7, 8, 15, 16, 17, 18, 19}) indexMap_[i] = fix ? -1 : i;
}

// Entry 1 set to 0 couples fy to fx; set to 1 it is free again, even if it was fixed before.
void CameraSensorDepthDependent::fixSameFocalLength(bool same) { indexMap_[1] = same ? 0 : 1; }

// Fixing replaces a coupling of fy to fx that fixSameFocalLength may have set.
void CameraSensorDepthDependent::fixFocalLength(bool fix) {
  if (fix) {
    indexMap_[0] = -1;
    indexMap_[1] = -1;
  }
}

// ---- lens ----------------------------------------------------------------------------------

bool CameraSensorDepthDependent::hasLens() const {
  // The type tests matter because users of the lens read both matrices with at<double>, which does
  // not convert.
  return cameraMatrix_.rows == 3 && cameraMatrix_.cols == 3 && cameraMatrix_.type() == CV_64F &&
         distortion_.total() == 5 && distortion_.type() == CV_64F;
}

bool CameraSensorDepthDependent::cameraMatrixFits(const cv::Mat& K) {
  return K.dims == 2 && K.data && K.rows == 3 && K.cols == 3 && K.channels() == 1;
}

bool CameraSensorDepthDependent::distortionFits(const cv::Mat& D) {
  // Four, five or eight values are accepted in a row or a column. The depth is left open because
  // lensOf converts to double.
  const int n = D.rows * D.cols;
  return D.dims == 2 && D.data && D.channels() == 1 && (D.rows == 1 || D.cols == 1) && (n == 4 || n == 5 || n == 8);
}

CameraSensorDepthDependent::Lens CameraSensorDepthDependent::lensOf(const cv::Mat& cameraMatrix,
                                                                    const cv::Mat& distortion) {
  cv::Matx33d K;
  // The temporary header points at K's own nine doubles. The conversion writes into them only
  // because size and type already match, so the input must be 3x3 and single-channel.
  cameraMatrix.convertTo(cv::Mat(K, false), CV_64F);
  std::array<double, 8> k{};
  if (!distortion.empty()) {
    const std::vector<double> v = valuesOf(distortion);
    // Values that are not supplied stay zero: with four coefficients k3 is 0, and with an empty
    // distortion all five are.
    for (size_t i = 0; i < v.size() && i < k.size(); ++i) k[i] = v[i];
  }
  return {K(0, 0), K(1, 1), K(0, 2), K(1, 2), k[0], k[1], k[2], k[3], k[4]};
}

// ---- projection ----------------------------------------------------------------------------

int CameraSensorDepthDependent::projectionOutputDepth(const cv::Mat& points, cv::OutputArray imagePoints) {
  // An output with a fixed element type keeps its depth; any other takes the depth of the input
  // points.
  return imagePoints.fixedType() ? imagePoints.depth() : points.depth();
}

void CameraSensorDepthDependent::projectPoints(cv::InputArray objectPoints, cv::OutputArray imagePoints,
                                               bool applyExtrinsics, bool ignoreDepth) const {
  // Answered before the type checks, so an empty input clears the output whatever its type.
  if (objectPoints.total() == 0) {
    imagePoints.clear();
    return;
  }
  projectPointsInternal(objectPoints, imagePoints, applyExtrinsics, ignoreDepth);
}

void CameraSensorDepthDependent::projectPointsInternal(cv::InputArray objectPoints, cv::OutputArray imagePoints,
                                                       bool applyExtrinsics, bool ignoreDepth) const {
  // Every check before the output is touched.
  const cv::Mat points = objectPoints.getMat();
  MIRVANE_CV_ASSERT(points.depth() == CV_32F || points.depth() == CV_64F);
  // The -1 accepts any depth and true demands continuous data; a result of -1 means the array is
  // not a list of 3-D points.
  MIRVANE_CV_ASSERT(points.checkVector(3, -1, true) >= 0);
  const int depth = projectionOutputDepth(points, imagePoints);
  MIRVANE_CV_ASSERT((depth == CV_32F || depth == CV_64F) && (!imagePoints.fixedType() || imagePoints.channels() == 2));
  MIRVANE_CV_ASSERT(hasLens());
  const int n = points.checkVector(3, -1, true);
  if (n == 0) {
    imagePoints.clear();
    return;
  }

  const Lens lens = lensOf(cameraMatrix_, distortion_);
  // hasPose spares the transform when R is the identity and t is zero. It is a stored flag, so
  // code that changes R_ or t_ has to refresh it or the new pose is ignored here.
  const bool pose = applyExtrinsics && hasPose;
  const cv::Matx33d R = pose ? rotationMatrix() : cv::Matx33d::eye();
  const cv::Vec3d t = pose ? translationVector() : cv::Vec3d(0, 0, 0);
  const bool scale = handlesDepthValues() && !ignoreDepth;
  const double d0 = ddReferenceDepth, c = ddDepthConstant;
  const double eF = ddFocalExponent, eK1 = ddK1Exponent, eK2 = ddK2Exponent;

  // The last argument allows a transposed output: a continuous 1xn array of the right type is kept
  // instead of being reallocated as nx1.
  imagePoints.create(n, 1, CV_MAKETYPE(depth, 2), -1, true);
  cv::Mat out = imagePoints.getMat();
  projectEach(points, out, n, [&](cv::Vec3d q) {
    if (pose) q = R * q + t;
    const double x = q[0] / q[2], y = q[1] / q[2];
    double fx = lens.fx, fy = lens.fy, k1 = lens.k1, k2 = lens.k2;
    if (scale) {
      // The ratio is 1 at z = d0. With d0 = 1, c = 0.1 and z = 2 it is (0.9 * 2) / (1.9 * 1) =
      // 0.947, and an exponent eF of 0.25 then gives a focal factor of about 0.987.
      const double b = ((d0 - c) * q[2]) / ((q[2] - c) * d0);
      const double s = ratioPower(b, eF);
      fx *= s;
      fy *= s;
      k1 *= ratioPower(b, eK1);
      // k1 is multiplied while k2 is divided. undistortPointsDistDependInternal does the same, and
      // the two must agree or undistorting a projected point would not lead back to it.
      k2 /= ratioPower(b, eK2);
    }
    return distortToPixel(x, y, fx, fy, k1, k2, lens.k3, lens);
  });
}

// ---- undistortion --------------------------------------------------------------------------

bool CameraSensorDepthDependent::pointArraysFit(const cv::Mat& src, int dstType, cv::Size dstSize) {
  const bool srcIsMatrix = src.dims <= 2 && src.data;
  const bool dstIsMatrix = dstSize.area() > 0;
  const bool pointTypes = (src.type() == CV_32FC2 || src.type() == CV_64FC2) &&
                          (CV_MAT_TYPE(dstType) == CV_32FC2 || CV_MAT_TYPE(dstType) == CV_64FC2);
  // Rows plus columns minus one is the length of a one-row or one-column array: 1x7 and 7x1 both
  // give 7. Source and destination may therefore lie in different directions.
  return srcIsMatrix && dstIsMatrix && (src.rows == 1 || src.cols == 1) &&
         (dstSize.height == 1 || dstSize.width == 1) && src.cols + src.rows - 1 == dstSize.height + dstSize.width - 1 &&
         pointTypes;
}

void CameraSensorDepthDependent::checkUndistortArrays(const char* prettyFunction, const cv::Mat& src,
                                                      const cv::Mat& dst, const cv::Mat& cameraMatrix,
                                                      const cv::Mat& distortion) {
  // The first failing test decides the message: point arrays, then camera matrix, then distortion.
  // An empty distortion is allowed and means none.
  const char* failed = nullptr;
  if (!pointArraysFit(src, dst.data ? dst.type() : -1, dst.size()))
    failed = kPointArraysText;
  else if (!cameraMatrixFits(cameraMatrix))
    failed = kCameraMatrixText;
  else if (!distortion.empty() && !distortionFits(distortion))
    failed = kDistortionText;
  if (failed)
    cv::error(cv::Error::StsAssert, failed, qualifiedFunctionName(prettyFunction).c_str(), __FILE__, __LINE__);
}

void CameraSensorDepthDependent::undistortPoints(cv::InputArray imagePoints, cv::OutputArray normalizedPoints,
                                                 cv::InputArray objectPoints) const {
  // Unlike projectPoints, an empty input leaves the output untouched.
  if (imagePoints.total() == 0) return;
  const cv::Mat src = imagePoints.getMat();
  // An Nx2 single-channel matrix passes this test but not the two-channel type test in
  // pointArraysFit, so it is refused further down with the other message.
  MIRVANE_CV_ASSERT_TEXT(src.isContinuous() && (src.depth() == CV_32F || src.depth() == CV_64F) &&
                             ((src.rows == 1 && src.channels() == 2) || src.cols * src.channels() == 2),
                         "src.isContinuous() && (src.depth() == CV_32F || src.depth() == CV_64F) && ((src.rows == 1 "
                         "&& src.channels() == 2) || src.cols*src.channels() == 2)");
  const int n = src.checkVector(2, -1, true);
  if (n == 0) {
    normalizedPoints.clear();
    return;
  }
  const int dstType = normalizedPoints.fixedType() ? normalizedPoints.type() : src.type();
  const cv::Mat objects = objectPoints.getMat();
  // These are the conditions of checkUndistortArrays and must stay in step with them. If this test
  // alone failed, the results would go into the scratch matrix and the caller would receive
  // nothing.
  const bool checksPass = pointArraysFit(src, dstType, src.size()) && cameraMatrixFits(cameraMatrix_) &&
                          (distortion_.empty() || distortionFits(distortion_));
  if (!checksPass) {
    // Let the core raise its own error on a scratch output: the caller's stays as it was.
    cv::Mat scratch(src.size(), dstType);
    undistortPointsDistDependInternal(src, objects, scratch, cameraMatrix_, distortion_);
    return;
  }
  // Done only after the checks, and again keeps a transposed output that already fits.
  normalizedPoints.create(src.size(), dstType, -1, true);
  cv::Mat dst = normalizedPoints.getMat();
  undistortPointsDistDependInternal(src, objects, dst, cameraMatrix_, distortion_);
}

namespace {

// Depth of object point i in a camera frame: R(2, :) * X + t2. The points are the first row of
// objects when it has n columns, else its first column (n rows).
template <class T>
double depthOf(const cv::Mat& objects, bool alongRow, int i, const cv::Matx33d& R, double t2) {
  // Along a row the points are consecutive triples, so point i starts at 3 * i; in a column each
  // point starts its own matrix row, which also respects row padding.
  const T* p = alongRow ? objects.ptr<T>(0) + 3 * i : objects.ptr<T>(i);
  return R(2, 0) * p[0] + R(2, 1) * p[1] + R(2, 2) * p[2] + t2;
}

}  // namespace

void CameraSensorDepthDependent::undistortPointsDistDependInternal(const cv::Mat& src, const cv::Mat& objectPoints,
                                                                   cv::Mat& dst, const cv::Mat& cameraMatrix,
                                                                   const cv::Mat& distortion) const {
  checkUndistortArrays(__PRETTY_FUNCTION__, src, dst, cameraMatrix, distortion);
  const Lens lens = lensOf(cameraMatrix, distortion);
  // An empty distortion gets one pass, anything else five, even when its coefficients are all
  // zero.
  const int iterations = distortion.empty() ? 1 : 5;
  const int n = src.rows + src.cols - 1;

  // These indices need a vector of full length; lens and distortion come from the arguments, only
  // the depth terms from the vector.
  const double d0 = params_[18], c = params_[19], eF = params_[15], eK1 = params_[16], eK2 = params_[17];
  const int objectType = objectPoints.type();
  // Object points are optional: when they are absent, of another type or not n in number, the
  // points are undistorted with the unscaled lens and no error is raised.
  const bool useDepth = handlesDepthValues() && objectPoints.dims <= 2 && objectPoints.data &&
                        (objectType == CV_32FC3 || objectType == CV_64FC3) &&
                        (objectPoints.rows == n || objectPoints.cols == n);
  if (!useDepth) {
    undistortAtLens(src, dst, n, lens, iterations, true);
    return;
  }
  const cv::Matx33d R = rotationMatrix();
  // Only the third row of R and the third value of t are needed, since the scaling depends on
  // camera-frame depth alone.
  const double t2 = translationVector()[2];
  const bool alongRow = objectPoints.cols == n;

  forEachPoint(src, dst, n, true, [&](int i, double u, double v) {
    // Each point scales its own copy of the lens, because the points may be handled in parallel
    // and must not see each other's depth.
    Lens at = lens;
    const double z = objectType == CV_64FC3 ? depthOf<double>(objectPoints, alongRow, i, R, t2)
                                            : depthOf<float>(objectPoints, alongRow, i, R, t2);
    // At the reference depth the ratio is 1, so the lens is used as it stands; an unknown (NaN)
    // depth is treated the same way.
    if (z != d0 && !std::isnan(z)) {
      // One logarithm serves the three powers, since exp(e * log(b)) equals b to the power e.
      const double logRatio = std::log(((d0 - c) * z) / ((z - c) * d0));
      const double s = std::exp(eF * logRatio);
      at.fx *= s;
      at.fy *= s;
      at.k1 *= std::exp(eK1 * logRatio);
      at.k2 /= std::exp(eK2 * logRatio);
    }
    return undistortOne(u, v, at, iterations);
  });
}

namespace {

// Blocks of points whose independent iterations interleave, each point computed as undistortOne
// computes it (the same operations in the same order, so the same bits).
template <class In, class Out, class Lens>
void undistortBlocks(const cv::Mat& src, cv::Mat& dst, int begin, int end, const Lens& lens, int iterations) {
  constexpr int kBlock = 8;
  double x0[kBlock], y0[kBlock], x[kBlock], y[kBlock];
  for (int first = begin; first < end; first += kBlock) {
    // The last block may be short: 20 points in one range give blocks of 8, 8 and 4.
    const int m = std::min(kBlock, end - first);
    for (int j = 0; j < m; ++j) {
      const int i = first + j;
      const In* p = src.rows == 1 ? src.ptr<In>(0) + 2 * i : src.ptr<In>(i);
      // The starting estimate ignores distortion. x0 and y0 keep that value as the fixed input of
      // each step, while x and y are refined.
      x[j] = x0[j] = (static_cast<double>(p[0]) - lens.cx) / lens.fx;
      y[j] = y0[j] = (static_cast<double>(p[1]) - lens.cy) / lens.fy;
    }
    // Passes are the outer loop, so neighbouring points advance together; a point's result depends
    // only on its own four values, not on its block.
    for (int k = 0; k < iterations; ++k)
      for (int j = 0; j < m; ++j) detail::undistortStep(x0[j], y0[j], x[j], y[j], lens);
    for (int j = 0; j < m; ++j) {
      const int i = first + j;
      Out* o = dst.rows == 1 ? dst.ptr<Out>(0) + 2 * i : dst.ptr<Out>(i);
      o[0] = static_cast<Out>(x[j]);
      o[1] = static_cast<Out>(y[j]);
    }
  }
}

template <class In, class Out, class Lens>
void undistortAtLensOf(const cv::Mat& src, cv::Mat& dst, int n, const Lens& lens, int iterations, bool parallel) {
  if (!parallel) {
    undistortBlocks<In, Out>(src, dst, 0, n, lens, iterations);
    return;
  }
  tbb::task_group_context context;
  // The ranges are disjoint, so each task writes only its own points, and where the scheduler cuts
  // them does not affect the values.
  tbb::parallel_for(
      tbb::blocked_range<int>(0, n, 1),
      [&](const tbb::blocked_range<int>& r) {
        undistortBlocks<In, Out>(src, dst, r.begin(), r.end(), lens, iterations);
      },
      tbb::auto_partitioner(), context);
}

}  // namespace

void CameraSensorDepthDependent::undistortAtLens(const cv::Mat& src, cv::Mat& dst, int n, const Lens& lens,
                                                 int iterations, bool parallel) {
  // Exactly one of the four cases applies. A depth other than CV_64F is taken as float, so callers
  // must have checked both types beforehand.
  const bool inDouble = src.depth() == CV_64F, outDouble = dst.depth() == CV_64F;
  if (inDouble && outDouble) undistortAtLensOf<double, double>(src, dst, n, lens, iterations, parallel);
  if (inDouble && !outDouble) undistortAtLensOf<double, float>(src, dst, n, lens, iterations, parallel);
  if (!inDouble && outDouble) undistortAtLensOf<float, double>(src, dst, n, lens, iterations, parallel);
  if (!inDouble && !outDouble) undistortAtLensOf<float, float>(src, dst, n, lens, iterations, parallel);
}

// ---- storage -------------------------------------------------------------------------------

Tesk_1_1::SmartPtr<SingleCalibrationContainer> CameraSensorDepthDependent::getContainer() const {
  Tesk_1_1::SmartPtr<SingleCalibrationContainer> outer(new SingleCalibrationContainer(0, nullptr));
  outer->init(0, nullptr);
  // Must match the child's name added below, because storedChild derives "calib_02" from this
  // number. The index map and channel id are not stored; a camera read back gets the map of
  // initParameterFixations.
  outer->majorVersion(2);
  Tesk_1_1::SmartPtr<CameraSensorContainer_02> calib(new CameraSensorContainer_02(0, nullptr));
  calib->init(0, nullptr);
  calib->minorVersion(1);
  storeMatrix(calib->cameraMatrix(), cameraMatrix_);
  storeMatrix(calib->r(), R_);
  storeMatrix(calib->t(), t_);
  storeMatrix(calib->distortion(), distortion_);
  calib->ddParamExp(Tesk_1_1::Vec3d<double>(ddFocalExponent, ddK1Exponent, ddK2Exponent));
  calib->ddParamSC(Tesk_1_1::SVec2d<double>(ddReferenceDepth, ddDepthConstant));
  outer->addField(calib.get(), Tesk_1_1::String(L"calib_02"), AttrContainer::kDynamicFieldFlags);
  return outer;
}

void CameraSensorDepthDependent::toBinary(std::vector<char>& out) const {
  // A vector of another length would write a record that fromBinary misreads. The record is put
  // together separately and appended at the end, so out gains nothing if an exception occurs on
  // the way.
  MIRVANE_CV_ASSERT(params_.size() == static_cast<size_t>(kParams));
  std::vector<char> record;
  record.reserve(CameraSensorBinaryHeader::kSize + 8 * kParams);
  BinaryRecordWriter writer(record);
  writer.header(CameraSensorBinaryHeader::kTypeDepthDependent);
  for (double v : params_) writer.f64(v);
  out.insert(out.end(), record.begin(), record.end());
}

Tesk_1_1::SmartPtr<const CameraSensor> CameraSensorDepthDependent::fromBinary(std::vector<char>::const_iterator& it,
                                                                              std::vector<char>::const_iterator end) {
  BinaryRecordReader reader(it, end);
  // The iterator must already stand behind the header: only the parameter values, 8 bytes each
  // (160 for twenty), are read here. A short buffer returns null, and the iterator moves only
  // after the camera is complete.
  if (reader.remaining() < 8u * kParams) return nullptr;
  std::vector<double> values(kParams);
  for (double& v : values) reader.f64(v);
  Tesk_1_1::SmartPtr<CameraSensorDepthDependent> camera(new CameraSensorDepthDependent());
  // Sets values only, so the camera keeps the default constructor's map with each parameter free,
  // unlike one restored from a container.
  camera->initFromParamsVector(values);
  it = reader.position();
  return camera;
}

// ---- other inherited operations ------------------------------------------------------------

void CameraSensorDepthDependent::getSFMCameraParams(Tesk_1_1::Mat4d<double>& cameraMatrix,
                                                    std::vector<double>& distortion) const {
  static const Tesk_1_1::Mat4d<double> kIdentity = Tesk_1_1::Mat4d<double>::identity();
  MIRVANE_CV_ASSERT(hasLens());
  Tesk_1_1::Mat4d<double> m = kIdentity;
  // Fills the upper left 3x3 part, element (i, j) at 4 * i + j, so cx lands at index 2 and cy at
  // 6; the fourth row and column stay those of the identity.
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) m.m[4 * i + j] = cameraMatrix_.at<double>(i, j);
  cameraMatrix = m;
  const cv::Mat D = distortion_.reshape(1, 5);
  distortion.resize(5);
  for (int k = 0; k < 5; ++k) distortion[k] = D.at<double>(k);
}

bool CameraSensorDepthDependent::getBestFitCVModel(cv::Mat& cameraMatrix, cv::Mat& distortion) const {
  // The plain model has no depth terms, so it agrees with this camera at the reference depth, or
  // at any depth when c is 0. The clones keep a caller's changes away from this camera.
  cameraMatrix = cameraMatrix_.clone();
  distortion = distortion_.clone();
  return true;
}

}  // namespace Orvo
