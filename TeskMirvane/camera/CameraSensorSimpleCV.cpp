/*
 * Keeps a pinhole camera in two forms, the matrices K_, D_, R_ and t_ and the flat vector params_,
 * and computes projection and undistortion from the matrices. initFromParamsVector goes from
 * vector to matrices and updateParameterRepresentation goes back; a change to one form must be
 * followed by the matching call, because getParamsVector, duplicate and toBinary read the vector.
 * The index map is separate state: the fix methods edit it without touching parameter values.
 * Projection and undistortion use the same distortion polynomial in opposite directions, so a
 * change to one formula has to be made in the other.
 */
#include "TeskMirvane/camera/CameraSensorSimpleCV.h"

#include <opencv2/calib3d.hpp>

#include "OrvoLib/Exceptions.h"
#include "TeskMirvane/camera/CameraAssert.h"
#include "TeskMirvane/camera/CameraBinaryRecord.h"
#include "TeskMirvane/camera/CameraModelSupport.h"
#include "TeskMirvane/camera/CameraPointMaps.h"
#include "TeskMirvane/persistence/MatrixContainer.h"
#include "TeskMirvane/persistence/SingleCalibrationContainer.h"
#include "TeskMirvane/persistence/SingleCalibrationContainer_00.h"

namespace Orvo {

MIRVANE_DEFINE_CLASS(CameraSensorSimpleCV, CameraSensor)

namespace {

constexpr int kParams = CameraSensorSimpleCV::BasicRepresentationType::kSize;

// A missing matrix becomes an empty one, so the failure surfaces later, when the vector is rebuilt
// from the matrices.
cv::Mat storedMatrix(const MatrixContainer* m) { return m ? m->toCVMat() : cv::Mat(); }

}  // namespace

// ---- construction --------------------------------------------------------------------------

CameraSensorSimpleCV::CameraSensorSimpleCV() {
  params_.assign(kParams, 0.0);
  setIndexMapCoupled();
  // Inside a constructor this resolves to this class's version, even when the object being built
  // is of a derived class that overrides it.
  initFromParamsVector(std::vector<double>(kParams, 0.0));
  updateParameterRepresentation();
}

CameraSensorSimpleCV::CameraSensorSimpleCV(cv::InputArray cameraMatrix, cv::InputArray distortion,
                                           cv::InputArray rotation, cv::InputArray translation) {
  initFromParamsVector(camera_model::vectorOfArrays(cameraMatrix.getMat(), distortion.getMat(), rotation.getMat(),
                                                    translation.getMat(), 5));
  setIndexMapCoupled();
  // Derives the vector from the matrices once more, so its rotation entries are those belonging to
  // R_ and not simply the values passed in.
  updateParameterRepresentation();
}

CameraSensorSimpleCV::CameraSensorSimpleCV(Tesk_1_1::SmartPtr<const SingleCalibrationContainer> c) {
  if (!c) ORVO_THROW(L"No calibration container");
  // Version 4 gives "calib_04", the name under which getContainer stores the child.
  const Tesk_1_1::String childName = Tesk_1_1::String::format(L"calib_%02d", c->majorVersion());
  const auto* calib = containerCast<SingleCalibrationContainer_00>(c->getField(childName));
  if (!calib) ORVO_THROW(L"Calibration without its pinhole child");
  // K_ and D_ must be in place before the extrinsics are set, since that call rebuilds the whole
  // vector from all four matrices.
  K_ = storedMatrix(calib->cameraMatrix());
  D_ = storedMatrix(calib->distortion());
  setIndexMapCoupled();
  // Rebuilds the vector from the matrices (updateInternalData).
  setExtrinsicParameters(storedMatrix(calib->r()), storedMatrix(calib->t()));
}

CameraSensorSimpleCV::CameraSensorSimpleCV(Tesk_1_1::SmartPtr<const CameraSensorSimpleCV> src) {
  if (!src) ORVO_THROW(L"No source camera");
  indexMap_ = src->indexMap_;
  std::vector<int> map;
  // Builds the matrices from the vector, so K_ and D_ are not shared with src as they are by the
  // copy constructor. The map filled by the call is not used; indexMap_ was copied above.
  initFromParamsVector(src->getParamsVector(map));
  // Couples fy to fx again even if src had released it (1) or fixed it (-1); the other entries
  // keep src's state.
  indexMap_[1] = 0;
  updateParameterRepresentation();
}

// Moving the base part leaves other's K_ and D_ intact, so they can still be read here. Copying a
// cv::Mat copies its header and shares the data.
CameraSensorSimpleCV::CameraSensorSimpleCV(CameraSensorSimpleCV&& other) noexcept
    : CameraSensor(std::move(other)), K_(other.K_), D_(other.D_) {}

CameraSensorSimpleCV& CameraSensorSimpleCV::operator=(CameraSensorSimpleCV&& other) noexcept {
  CameraSensor::operator=(std::move(other));
  K_ = other.K_;
  D_ = other.D_;
  return *this;
}

CameraSensorSimpleCV::~CameraSensorSimpleCV() = default;

// An entry equal to its own index is a free parameter, -1 a fixed one, and another index a
// coupling; entry 1 = 0 ties fy to fx.
void CameraSensorSimpleCV::setIndexMapCoupled() {
  indexMap_.resize(kParams);
  for (int i = 0; i < kParams; ++i) indexMap_[i] = i;
  indexMap_[1] = 0;
}

// ---- parameter vector ----------------------------------------------------------------------

int CameraSensorSimpleCV::initFromParamsVector(const std::vector<double>& p) {
  // Checked before any member is assigned, so a vector of the wrong length leaves the camera as it
  // was. The index map is not changed on success either.
  if (p.size() != static_cast<size_t>(kParams)) return -1;
  const camera_model::VectorMatrices m = camera_model::matricesOfVector(p, 5);
  params_ = p;
  R_ = m.R;
  t_ = m.t;
  // The members are pointed at other matrices, not written through, so a copy still sharing the
  // previous K_ and D_ keeps its values.
  K_ = m.K;
  D_ = m.D;
  return 0;
}

std::vector<double> CameraSensorSimpleCV::getParamsVector(std::vector<int>& indexMap) const {
  indexMap = indexMap_;
  return params_;
}

// Reverse of initFromParamsVector. The base reaches it through updateInternalData when the
// extrinsics change.
void CameraSensorSimpleCV::updateParameterRepresentation() {
  // Everything is read before the vector is replaced: a refused matrix leaves it as it was.
  params_ = camera_model::vectorOfMatrices(K_, D_, R_, t_, 5);
}

CameraSensorSimpleCV::BasicRepresentationType CameraSensorSimpleCV::getBasicRepresentation() const {
  BasicRepresentationType b;
  paramsToBasic(params_, b);
  return b;
}

bool CameraSensorSimpleCV::paramsToBasic(const std::vector<double>& p, BasicRepresentationType& b) {
  if (p.size() != static_cast<size_t>(kParams)) return false;
  // Positional: the order must agree with the struct's members, with basicToParams and with the
  // index ranges in the fix methods (0-3 intrinsics, 4-8 distortion, 9-11 translation, 12-14
  // rotation).
  b = BasicRepresentationType{p[0], p[1], p[2],  p[3],  p[4],  p[5],  p[6], p[7],
                              p[8], p[9], p[10], p[11], p[12], p[13], p[14]};
  return true;
}

bool CameraSensorSimpleCV::basicToParams(const BasicRepresentationType& b, std::vector<double>& p) {
  p = {b.fx, b.fy, b.cx, b.cy, b.k1, b.k2, b.p1, b.p2, b.k3, b.t0, b.t1, b.t2, b.r0, b.r1, b.r2};
  return true;
}

Tesk_1_1::SmartPtr<CameraSensor> CameraSensorSimpleCV::duplicate() const {
  Tesk_1_1::SmartPtr<CameraSensorSimpleCV> copy(new CameraSensorSimpleCV());
  // The matrices are rebuilt from the vector, so the duplicate can change its parameters
  // independently of this camera.
  copy->initFromParamsVector(params_);
  copy->channelId_ = channelId_;
  // Set explicitly because the default constructor installed the coupled map and
  // initFromParamsVector leaves it alone; without this line, fixed or released entries would be
  // lost.
  copy->indexMap_ = indexMap_;
  return copy;
}

// ---- projection ----------------------------------------------------------------------------

void CameraSensorSimpleCV::projectPoints(cv::InputArray objectPoints, cv::OutputArray imagePoints, bool applyExtrinsics,
                                         bool /*ignoreDepth*/) const {
  if (objectPoints.total() == 0) {
    imagePoints.clear();
    return;
  }
  projectPointsInternal(objectPoints, imagePoints, applyExtrinsics);
}

void CameraSensorSimpleCV::projectPointsInternal(cv::InputArray objectPoints, cv::OutputArray imagePoints,
                                                 bool applyExtrinsics) const {
  const cv::Mat points = objectPoints.getMat();
  // Yields -1 for data that is not continuous or not made of 3-D points. The -1 passed in accepts
  // any depth, which is why the depth is tested separately.
  const int count = points.checkVector(3, -1, true);
  // Only 32- and 64-bit floats: any other depth would be read past its buffer.
  MIRVANE_CV_ASSERT(count >= 0 && camera_points::isPointDepth(points.depth()));
  if (count == 0) {
    imagePoints.clear();
    return;
  }
  const int depth = camera_points::outputDepthFor(imagePoints, points.depth());
  // Tested before create(), so a refused output type leaves the caller's output alone.
  MIRVANE_CV_ASSERT(camera_points::isPointDepth(depth));
  const cv::Matx33d R = applyExtrinsics ? rotationMatrix() : cv::Matx33d::eye();
  const cv::Vec3d t = applyExtrinsics ? translationVector() : cv::Vec3d(0, 0, 0);
  const cv::Vec4d k = camera_model::intrinsicsOf(K_);
  const std::vector<double> d = camera_model::distortionOf(D_, 5);
  const double fx = k[0], fy = k[1], cx = k[2], cy = k[3];
  const double k1 = d[0], k2 = d[1], p1 = d[2], p2 = d[3], k3 = d[4];

  imagePoints.create(count, 1, CV_MAKETYPE(depth, 2), -1, true);
  // Example with identity extrinsics, fx = 1000, cx = 640, k1 = 0.1 and the other coefficients 0:
  // the point (1, 0, 2) gives x = 0.5, r2 = 0.25, radial = 1.025, xd = 0.5125 and u = 1152.5.
  camera_points::mapPoints<3>(points, imagePoints.getMat(), [&](const double* X, double* uv) {
    const cv::Vec3d p = applyExtrinsics ? cv::Vec3d(R * cv::Vec3d(X[0], X[1], X[2]) + t) : cv::Vec3d(X[0], X[1], X[2]);
    // Neither the sign nor the size of the depth is tested: p[2] = 0 gives a non-finite pixel
    // without an exception, and a negative depth is divided like any other.
    const double x = p[0] / p[2], y = p[1] / p[2];
    const double r2 = x * x + y * y;
    const double radial = 1 + k1 * r2 + k2 * r2 * r2 + k3 * r2 * r2 * r2;
    // Tangential terms: p1 and p2 swap roles between x and y, and
    // undistortPointsDistDependInternal subtracts the same expressions.
    const double xd = x * radial + 2 * p1 * x * y + p2 * (r2 + 2 * x * x);
    const double yd = y * radial + p1 * (r2 + 2 * y * y) + 2 * p2 * x * y;
    uv[0] = fx * xd + cx;
    uv[1] = fy * yd + cy;
  });
}

// ---- undistortion --------------------------------------------------------------------------

void CameraSensorSimpleCV::undistortPoints(cv::InputArray imagePoints, cv::OutputArray normalizedPoints,
                                           cv::InputArray /*objectPoints*/) const {
  if (imagePoints.total() == 0) return;
  const cv::Mat src = imagePoints.getMat();
  // clang-format off
  MIRVANE_CV_ASSERT(src.isContinuous() && (src.depth() == CV_32F || src.depth() == CV_64F) && ((src.rows == 1 && src.channels() == 2) || src.cols*src.channels() == 2));
  // clang-format on
  // The points as one row or column of 2-channel elements; the output in its own fixed type or
  // the input's, refused before it is touched when it cannot hold points.
  const cv::Mat points = src.channels() == 2 ? src : src.reshape(2, src.rows);
  const int type = normalizedPoints.fixedType() ? normalizedPoints.type() : points.type();
  if (type != CV_32FC2 && type != CV_64FC2) {
    // The core raises its own error on a scratch output: the caller's stays as it was.
    cv::Mat scratch(points.size(), type);
    // Does not return: the type check at the start of the core refuses the scratch matrix, which
    // has the same unsuitable type as the caller's output.
    undistortPointsDistDependInternal(points, cv::Mat(), scratch, K_, D_);
  }
  // An existing output vector of the right type may be kept even when it is transposed, so the
  // core compares lengths and not shapes.
  normalizedPoints.create(points.size(), type, -1, true);
  cv::Mat dst = normalizedPoints.getMat();
  undistortPointsDistDependInternal(points, cv::Mat(), dst, K_, D_);
}

void CameraSensorSimpleCV::undistortPointsDistDependInternal(const cv::Mat& src, const cv::Mat& /*objectPoints*/,
                                                             cv::Mat& dst, const cv::Mat& cameraMatrix,
                                                             const cv::Mat& distortion) const {
  MIRVANE_CV_ASSERT_TEXT(
      src.dims <= 2 && dst.dims <= 2 && (src.rows == 1 || src.cols == 1) && (dst.rows == 1 || dst.cols == 1) &&
          src.cols + src.rows - 1 == dst.rows + dst.cols - 1 && (src.type() == CV_32FC2 || src.type() == CV_64FC2) &&
          (dst.type() == CV_32FC2 || dst.type() == CV_64FC2),
      "CV_IS_MAT(_src) && CV_IS_MAT(_dst) && (_src->rows == 1 || _src->cols == 1) && (_dst->rows == 1 || _dst->cols "
      "== 1) && _src->cols + _src->rows - 1 == _dst->rows + _dst->cols - 1 && (CV_MAT_TYPE(_src->type) == CV_32FC2 "
      "|| CV_MAT_TYPE(_src->type) == CV_64FC2) && (CV_MAT_TYPE(_dst->type) == CV_32FC2 || CV_MAT_TYPE(_dst->type) == "
      "CV_64FC2)");
  MIRVANE_CV_ASSERT_TEXT(cameraMatrix.dims == 2 && cameraMatrix.rows == 3 && cameraMatrix.cols == 3,
                         "CV_IS_MAT(_cameraMatrix) && _cameraMatrix->rows == 3 && _cameraMatrix->cols == 3");
  const size_t dCount = distortion.total();
  MIRVANE_CV_ASSERT_TEXT(distortion.empty() || ((distortion.rows == 1 || distortion.cols == 1) &&
                                                (dCount == 4 || dCount == 5 || dCount == 8)),
                         "CV_IS_MAT(_distCoeffs) && (_distCoeffs->rows == 1 || _distCoeffs->cols == 1) && "
                         "(_distCoeffs->rows*_distCoeffs->cols == 4 || _distCoeffs->rows*_distCoeffs->cols == 5 || "
                         "_distCoeffs->rows*_distCoeffs->cols == 8)");
  cv::Matx33d K;
  // The temporary header wraps K's own storage and already has the target size and type, so the
  // conversion writes straight into K. This lets a single-precision camera matrix be read as
  // double.
  cameraMatrix.convertTo(cv::Mat(K, false), CV_64F);
  double k[5] = {0, 0, 0, 0, 0};
  if (!distortion.empty()) {
    cv::Mat d;
    // Turns a row or a column into one column, so that a single index reads either shape.
    distortion.reshape(1, static_cast<int>(dCount)).convertTo(d, CV_64F);
    // With 4 values k[4] stays 0, and of 8 values the first five are read.
    for (size_t i = 0; i < dCount && i < 5; ++i) k[i] = d.at<double>(static_cast<int>(i));
  }
  // Without distortion all coefficients are 0, so radial is 1, dx and dy are 0, and the first step
  // already returns the starting point.
  const int iterations = distortion.empty() ? 1 : 5;
  const double fx = K(0, 0), fy = K(1, 1), cx = K(0, 2), cy = K(1, 2);
  const double k1 = k[0], k2 = k[1], p1 = k[2], p2 = k[3], k3 = k[4];
  // Solves x * radial + dx = x0 for x by putting the latest estimate into radial and dx. Example
  // with k1 = 0.1, the other coefficients 0 and (x0, y0) = (0.5125, 0): the steps give about
  // 0.49938, 0.50003 and 0.499998, closing in on the 0.5 that projection distorts to 0.5125.
  camera_points::mapPoints<2>(src, dst, [&](const double* in, double* out) {
    // Start values are the distorted normalised coordinates and stay fixed through the loop. With
    // the default constructor's fx = fy = 0 the division gives non-finite results.
    const double x0 = (in[0] - cx) / fx, y0 = (in[1] - cy) / fy;
    double x = x0, y = y0;
    // A fixed number of steps with no convergence test, so the remaining error grows with the
    // strength of the distortion.
    for (int j = 0; j < iterations; ++j) {
      const double r2 = x * x + y * y;
      // The same polynomial as in projectPointsInternal, in nested form. It uses r2 of the current
      // estimate, and both coordinates are updated after dx and dy are known, so neither sees a
      // half-updated pair.
      const double radial = 1 + ((k3 * r2 + k2) * r2 + k1) * r2;
      const double dx = 2 * p1 * x * y + p2 * (r2 + 2 * x * x);
      const double dy = p1 * (r2 + 2 * y * y) + 2 * p2 * x * y;
      x = (x0 - dx) / radial;
      y = (y0 - dy) / radial;
    }
    out[0] = x;
    out[1] = y;
  });
}

// ---- fixing --------------------------------------------------------------------------------

void CameraSensorSimpleCV::fixExtrinsicParameters(bool fix) {
  for (int i = 9; i <= 14; ++i) indexMap_[i] = fix ? -1 : i;
}

void CameraSensorSimpleCV::fixDistortion(bool fix) {
  // The range includes k3, so to release the distortion but hold k3, call fixK3(true) after this.
  for (int i = 4; i <= 8; ++i) indexMap_[i] = fix ? -1 : i;
}

void CameraSensorSimpleCV::fixK3(bool fix) { indexMap_[8] = fix ? -1 : 8; }

// Overwrites a -1 left in entry 1 by fixFocalLength; to hold both focal lengths, call
// fixFocalLength(true) last.
void CameraSensorSimpleCV::fixSameFocalLength(bool same) { indexMap_[1] = same ? 0 : 1; }

void CameraSensorSimpleCV::fixFocalLength(bool fix) {
  if (fix) {
    indexMap_[0] = -1;
    indexMap_[1] = -1;
  }
}

// ---- other inherited operations ------------------------------------------------------------

void CameraSensorSimpleCV::getSFMCameraParams(Tesk_1_1::Mat4d<double>& cameraMatrix,
                                              std::vector<double>& distortion) const {
  camera_model::sfmCameraParams(K_, D_, 5, cameraMatrix, distortion);
}

bool CameraSensorSimpleCV::getBestFitCVModel(cv::Mat& cameraMatrix, cv::Mat& distortion) const {
  // Deep copies, because K_ and D_ may be shared with other cameras and the caller is free to
  // write into what it receives.
  cameraMatrix = K_.clone();
  distortion = D_.clone();
  return true;
}

void CameraSensorSimpleCV::toBinary(std::vector<char>& out) const {
  // Built aside and appended in one go, so out does not receive a partial record if writing fails.
  std::vector<char> record;
  record.reserve(CameraSensorBinaryHeader::kSize + 8 * params_.size());
  BinaryRecordWriter writer(record);
  writer.header(CameraSensorBinaryHeader::kTypePinhole);
  for (double v : params_) writer.f64(v);
  out.insert(out.end(), record.begin(), record.end());
}

// Reads the values only: the iterator must already stand behind the record header that toBinary
// writes first.
Tesk_1_1::SmartPtr<const CameraSensor> CameraSensorSimpleCV::fromBinary(std::vector<char>::const_iterator& it,
                                                                        std::vector<char>::const_iterator end) {
  BinaryRecordReader reader(it, end);
  if (reader.remaining() < 8u * kParams) return nullptr;
  double p[kParams];
  for (double& v : p) reader.f64(v);
  const cv::Mat K = camera_model::cameraMatrixOf(p[0], p[1], p[2], p[3]);
  const cv::Mat D = (cv::Mat_<double>(5, 1) << p[4], p[5], p[6], p[7], p[8]);
  const cv::Mat t = (cv::Mat_<double>(3, 1) << p[9], p[10], p[11]);
  const cv::Mat r = (cv::Mat_<double>(3, 1) << p[12], p[13], p[14]);
  // The record holds translation before rotation, while the constructor takes rotation first. The
  // index map is not part of the record, so the new camera starts with the coupled one.
  Tesk_1_1::SmartPtr<const CameraSensor> camera(new CameraSensorSimpleCV(K, D, r, t));
  // Advanced after construction has succeeded, so an exception from the constructor leaves the
  // caller's position unchanged.
  it = reader.position();
  return camera;
}

Tesk_1_1::SmartPtr<SingleCalibrationContainer> CameraSensorSimpleCV::getContainer() const {
  Tesk_1_1::SmartPtr<SingleCalibrationContainer> outer(new SingleCalibrationContainer(0, nullptr));
  outer->init(0, nullptr);
  // The version and the child name "calib_04" below belong together, since the container
  // constructor derives the name from the version. Changing just one makes the stored calibration
  // unreadable there.
  outer->majorVersion(4);
  Tesk_1_1::SmartPtr<SingleCalibrationContainer_00> calib(new SingleCalibrationContainer_00(0, nullptr));
  calib->init(0, nullptr);
  // The four matrices are what gets stored; the index map and channel id are not handed over.
  camera_model::storePinholeMatrices(*calib, K_, R_, t_, D_);
  outer->addField(calib.get(), Tesk_1_1::String(L"calib_04"), AttrContainer::kDynamicFieldFlags);
  return outer;
}

}  // namespace Orvo
