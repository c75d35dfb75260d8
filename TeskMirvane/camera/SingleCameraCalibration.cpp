/*
 * Models a pinhole camera with OpenCV's five-coefficient lens distortion, and maps points both
 * ways between world and image. The state is four matrices, K_, D_, R_ and t_, filled from given
 * matrices, a stored container, a binary record or a parameter vector; the last two share one
 * order of 15 values, and indexMap_ says which of these are free, fixed or tied. Projection runs
 * cv::projectPoints and then distortToBaseModel; the way back runs undistortToBaseModel and then
 * cv::undistortPoints. Rays and stereo intersection build on that way back, and intersection
 * projects its result again for the residuals.
 */
#include "TeskMirvane/camera/SingleCameraCalibration.h"

#include <array>
#include <cfloat>
#include <opencv2/calib3d.hpp>

#include "OrvoLib/Exceptions.h"
#include "TeskMirvane/camera/CameraAssert.h"
#include "TeskMirvane/camera/CameraBinaryRecord.h"
#include "TeskMirvane/persistence/MatrixContainer.h"
#include "TeskMirvane/persistence/SingleCalibrationContainer.h"
#include "TeskMirvane/persistence/SingleCalibrationContainer_00.h"

namespace Orvo {

MIRVANE_DEFINE_CLASS(SingleCameraCalibration, CameraSensor)

namespace {

using Basic = SingleCameraCalibration::BasicRepresentationType;

// This order is a contract: 0..3 focal lengths and centre, 4..8 distortion, 9..11 translation,
// 12..14 rotation vector. fromValues reads it back, the fix methods address indexMap_ by these
// positions, and the binary record stores it, so a reordering must change them together and makes
// existing records unreadable.
std::array<double, Basic::kSize> toArray(const Basic& b) {
  return {b.fx, b.fy, b.cx, b.cy, b.k1, b.k2, b.p1, b.p2, b.k3, b.t0, b.t1, b.t2, b.r0, b.r1, b.r2};
}

Basic fromValues(const double* v) {
  Basic b;
  b.fx = v[0];
  b.fy = v[1];
  b.cx = v[2];
  b.cy = v[3];
  b.k1 = v[4];
  b.k2 = v[5];
  b.p1 = v[6];
  b.p2 = v[7];
  b.k3 = v[8];
  b.t0 = v[9];
  b.t1 = v[10];
  b.t2 = v[11];
  b.r0 = v[12];
  b.r1 = v[13];
  b.r2 = v[14];
  return b;
}

bool isVectorShape(const cv::Mat& m) { return m.dims <= 2 && (m.rows == 1 || m.cols == 1); }

// A stored or given rotation: a rotation vector (one row or column) becomes its matrix, anything
// else is taken as the matrix itself.
cv::Mat rotationMatrixOf(const cv::Mat& r) {
  if (r.empty() || !isVectorShape(r)) return r.clone();
  cv::Mat R;
  cv::Rodrigues(r, R);
  return R;
}

// Returns an empty matrix both for a child that is absent or of another type and for one that is
// stored empty; a caller that must tell them apart has to test the child itself.
cv::Mat matrixChild(const AttrContainer* parent, const wchar_t* name) {
  const MatrixContainer* m = containerCast<MatrixContainer>(parent->getField(Tesk_1_1::String(name)));
  return m ? m->toCVMat() : cv::Mat();
}

void storeMatrix(MatrixContainer* target, const cv::Mat& m) {
  if (!target) ORVO_THROW(L"Calibration child without its matrix containers");
  target->fromCVMat(m, Tesk_1_1::String::NIL);
}

}  // namespace

// ---- construction --------------------------------------------------------------------------

SingleCameraCalibration::SingleCameraCalibration() { initParameterFixations(); }

SingleCameraCalibration::SingleCameraCalibration(const BasicRepresentationType& b) {
  setFromBasicRepresentation(b);
  initParameterFixations();
}

SingleCameraCalibration::SingleCameraCalibration(cv::InputArray cameraMatrix, cv::InputArray distortion,
                                                 cv::InputArray rotation, cv::InputArray translation) {
  K_ = cameraMatrix.getMat().clone();
  // An empty argument means no distortion, stored as five zeros because the 15-value form and
  // getSFMCameraParams insist on five coefficients.
  D_ = distortion.empty() ? cv::Mat::zeros(5, 1, CV_64F) : distortion.getMat().clone();
  // A rotation vector kept as R would later be read as a 3x3 matrix out of its bounds.
  R_ = rotation.empty() ? cv::Mat::eye(3, 3, CV_64F) : rotationMatrixOf(rotation.getMat());
  t_ = translation.empty() ? cv::Mat::zeros(3, 1, CV_64F) : translation.getMat().clone();
  initParameterFixations();
}

SingleCameraCalibration::SingleCameraCalibration(Tesk_1_1::SmartPtr<const SingleCalibrationContainer> c) {
  initParameterFixations();
  if (!c) ORVO_THROW(L"No calibration container");
  // Version 0 looks for calib_00, version 12 for calib_12. A child that is missing or not a
  // SingleCalibrationContainer_00 leads to the older layout below.
  const Tesk_1_1::String childName = Tesk_1_1::String::format(L"calib_%02d", c->majorVersion());
  if (const auto* calib = containerCast<SingleCalibrationContainer_00>(c->getField(childName))) {
    const cv::Mat r = calib->r() ? calib->r()->toCVMat() : cv::Mat();
    const cv::Mat t = calib->t() ? calib->t()->toCVMat() : cv::Mat();
    setExtrinsicParameters(r, t);
    K_ = calib->cameraMatrix() ? calib->cameraMatrix()->toCVMat() : cv::Mat();
    D_ = calib->distortion() ? calib->distortion()->toCVMat() : cv::Mat();
    return;
  }
  // Older layout: the matrices directly in the outer container; missing ones keep the blank
  // defaults.
  const cv::Mat K = matrixChild(c.get(), L"cameraMatrix");
  const cv::Mat D = matrixChild(c.get(), L"distortion");
  const cv::Mat r = matrixChild(c.get(), L"r");
  const cv::Mat t = matrixChild(c.get(), L"t");
  // The cast is repeated to separate a stored empty matrix, which replaces the default, from a
  // missing child, which does not.
  if (containerCast<MatrixContainer>(c->getField(Tesk_1_1::String(L"cameraMatrix")))) K_ = K;
  if (containerCast<MatrixContainer>(c->getField(Tesk_1_1::String(L"distortion")))) D_ = D;
  if (containerCast<MatrixContainer>(c->getField(Tesk_1_1::String(L"r")))) R_ = rotationMatrixOf(r);
  if (containerCast<MatrixContainer>(c->getField(Tesk_1_1::String(L"t")))) t_ = t;
}

// Copies the four matrices deeply and the channel id, but leaves every parameter free; clone also
// carries the source's fixations over.
SingleCameraCalibration::SingleCameraCalibration(Tesk_1_1::SmartPtr<const SingleCameraCalibration> src) {
  initParameterFixations();
  if (!src) ORVO_THROW(L"No source camera");
  R_ = src->R_.clone();
  t_ = src->t_.clone();
  K_ = src->K_.clone();
  D_ = src->D_.clone();
  channelId_ = src->channelId_;
}

SingleCameraCalibration::SingleCameraCalibration(SingleCameraCalibration&& other) noexcept
    : CameraSensor(std::move(other)), K_(other.K_), D_(other.D_) {}

SingleCameraCalibration& SingleCameraCalibration::operator=(SingleCameraCalibration&& other) noexcept {
  CameraSensor::operator=(std::move(other));
  K_ = other.K_;
  D_ = other.D_;
  return *this;
}

SingleCameraCalibration::~SingleCameraCalibration() = default;

// An entry equal to its own index is free and -1 is fixed; entry 1 may also hold 0, which ties fy
// to fx.
void SingleCameraCalibration::initParameterFixations() {
  indexMap_.resize(BasicRepresentationType::kSize);
  for (int i = 0; i < BasicRepresentationType::kSize; ++i) indexMap_[i] = i;
}

// Everything is built in local matrices and assigned at the end: a failure while building leaves
// the camera as it was, and matrices that share the old data are not overwritten. Skew stays 0, as
// K starts from the identity.
void SingleCameraCalibration::setFromBasicRepresentation(const BasicRepresentationType& b) {
  cv::Mat K = cv::Mat::eye(3, 3, CV_64F);
  K.at<double>(0, 0) = b.fx;
  K.at<double>(1, 1) = b.fy;
  K.at<double>(0, 2) = b.cx;
  K.at<double>(1, 2) = b.cy;
  cv::Mat D = (cv::Mat_<double>(5, 1) << b.k1, b.k2, b.p1, b.p2, b.k3);
  cv::Mat t = (cv::Mat_<double>(3, 1) << b.t0, b.t1, b.t2);
  const cv::Mat r = (cv::Mat_<double>(3, 1) << b.r0, b.r1, b.r2);
  cv::Mat R;
  cv::Rodrigues(r, R);
  K_ = K;
  D_ = D;
  t_ = t;
  R_ = R;
}

// ---- parameter vector ----------------------------------------------------------------------

SingleCameraCalibration::BasicRepresentationType SingleCameraCalibration::getBasicRepresentation() const {
  // at<double> does not check type or size in release builds, so these conditions keep float
  // matrices or models with four or eight coefficients from being misread. getParamsVector and
  // toBinary inherit them.
  MIRVANE_CV_ASSERT(K_.rows == 3 && K_.cols == 3 && K_.type() == CV_64F);
  MIRVANE_CV_ASSERT(D_.total() == 5 && D_.type() == CV_64F && isVectorShape(D_));
  MIRVANE_CV_ASSERT(R_.rows == 3 && R_.cols == 3 && R_.type() == CV_64F);
  MIRVANE_CV_ASSERT(t_.total() == 3 && t_.type() == CV_64F && isVectorShape(t_));
  cv::Vec3d r;
  cv::Rodrigues(rotationMatrix(), r);
  const cv::Vec3d t = translationVector();
  const cv::Mat D = D_.reshape(1, 5);
  BasicRepresentationType b;
  b.fx = K_.at<double>(0, 0);
  b.fy = K_.at<double>(1, 1);
  b.cx = K_.at<double>(0, 2);
  b.cy = K_.at<double>(1, 2);
  b.k1 = D.at<double>(0);
  b.k2 = D.at<double>(1);
  b.p1 = D.at<double>(2);
  b.p2 = D.at<double>(3);
  b.k3 = D.at<double>(4);
  b.t0 = t[0];
  b.t1 = t[1];
  b.t2 = t[2];
  b.r0 = r[0];
  b.r1 = r[1];
  b.r2 = r[2];
  return b;
}

std::vector<double> SingleCameraCalibration::getParamsVector(std::vector<int>& indexMap) const {
  const auto values = toArray(getBasicRepresentation());
  indexMap = indexMap_;
  return std::vector<double>(values.begin(), values.end());
}

int SingleCameraCalibration::initFromParamsVector(const std::vector<double>& params) {
  // A longer vector is accepted and its tail ignored; a shorter one returns -1 and changes
  // nothing. The fixations stay in either case.
  if (params.size() < static_cast<size_t>(BasicRepresentationType::kSize)) return -1;
  setFromBasicRepresentation(fromValues(params.data()));
  return 0;
}

// ---- copies --------------------------------------------------------------------------------

Tesk_1_1::SmartPtr<SingleCameraCalibration> SingleCameraCalibration::clone() const {
  // The constructor clones the matrices, so the copy can be changed without touching this camera.
  // It also fills in its defaults: an empty D_, R_ or t_ comes out as zeros, identity or zeros.
  Tesk_1_1::SmartPtr<SingleCameraCalibration> copy(new SingleCameraCalibration(K_, D_, R_, t_));
  copy->channelId_ = channelId_;
  copy->indexMap_ = indexMap_;
  return copy;
}

Tesk_1_1::SmartPtr<CameraSensor> SingleCameraCalibration::duplicate() const { return clone(); }

// ---- projection ----------------------------------------------------------------------------

void SingleCameraCalibration::projectPoints(cv::InputArray objectPoints, cv::OutputArray imagePoints,
                                            bool applyExtrinsics, bool /*ignoreDepth*/) const {
  if (objectPoints.total() == 0) {
    imagePoints.clear();
    return;
  }
  const int depth = pointOutputDepth(imagePoints);
  MIRVANE_CV_ASSERT(depth == CV_32F || depth == CV_64F);
  cv::Vec3d rvec(0, 0, 0);
  cv::Vec3d tvec(0, 0, 0);
  if (applyExtrinsics) {
    cv::Rodrigues(rotationMatrix(), rvec);
    tvec = translationVector();
  }
  // Straight into the output when it takes the input's precision (no temporary list to allocate),
  // then the measured-image hook in place. cv::projectPoints sizes its output before it checks K
  // and D, so a model without a proper K and D goes through a list and leaves the output alone.
  const int pointType = CV_MAKETYPE(depth, 2);
  const bool wellFormed = K_.rows == 3 && K_.cols == 3 && D_.total() == 5;
  if (wellFormed && objectPoints.depth() == depth && (!imagePoints.fixedType() || imagePoints.type() == pointType)) {
    cv::projectPoints(objectPoints, rvec, tvec, K_, D_, imagePoints, cv::noArray(), 0.0);
    // Input and output are the same list here, so any mapping put into distortToBaseModel must
    // bear working in place.
    distortToBaseModel(imagePoints, imagePoints);
    return;
  }
  // cv::projectPoints answers in the precision of its input; the output's precision differs.
  if (depth == CV_64F) {
    std::vector<cv::Point2d> list;
    if (objectPoints.depth() == CV_32F) {
      cv::Mat wide;
      // Widened first: projecting floats would round the pixels to float before they reach the
      // double output.
      objectPoints.getMat().convertTo(wide, CV_64F);
      cv::projectPoints(wide, rvec, tvec, K_, D_, list, cv::noArray(), 0.0);
    } else {
      cv::projectPoints(objectPoints, rvec, tvec, K_, D_, list, cv::noArray(), 0.0);
    }
    distortToBaseModel(list, imagePoints);
  } else {
    std::vector<cv::Point2f> list;
    if (objectPoints.depth() == CV_64F) {
      std::vector<cv::Point2d> wide;
      cv::projectPoints(objectPoints, rvec, tvec, K_, D_, wide, cv::noArray(), 0.0);
      cv::Mat(wide).convertTo(list, CV_32F);
    } else {
      cv::projectPoints(objectPoints, rvec, tvec, K_, D_, list, cv::noArray(), 0.0);
    }
    distortToBaseModel(list, imagePoints);
  }
}

// Runs a single point through the same two steps as projectPoints. Without extrinsics or
// distortion, fx = fy = 1000, centre (640, 480) and the point (0.1, 0, 1) give 1000 * 0.1 + 640 =
// 740 and 480.
cv::Point2f SingleCameraCalibration::projectPoint(const cv::Point3f& p, bool applyExtrinsics) const {
  cv::Vec3d rvec(0, 0, 0);
  cv::Vec3d tvec(0, 0, 0);
  if (applyExtrinsics) {
    cv::Rodrigues(rotationMatrix(), rvec);
    tvec = translationVector();
  }
  const std::vector<cv::Point3f> in{p};
  std::vector<cv::Point2f> pinhole;
  cv::projectPoints(in, rvec, tvec, K_, D_, pinhole, cv::noArray(), 0.0);
  std::vector<cv::Point2f> measured;
  distortToBaseModel(pinhole, measured);
  MIRVANE_CV_ASSERT(measured.size() == 1);
  return measured[0];
}

// Here measured and base-model pixels are the same, so both directions just copy. The two must
// stay inverse to each other, or projecting and undistorting would no longer agree. An empty input
// leaves out as it was.
void SingleCameraCalibration::undistortToBaseModel(cv::InputArray in, cv::OutputArray out) const {
  if (in.total() > 0) in.copyTo(out);
}

void SingleCameraCalibration::distortToBaseModel(cv::InputArray in, cv::OutputArray out) const {
  if (in.total() > 0) in.copyTo(out);
}

// ---- undistortion --------------------------------------------------------------------------

void SingleCameraCalibration::undistortPoints(cv::InputArray imagePoints, cv::OutputArray normalizedPoints,
                                              cv::InputArray /*objectPoints*/) const {
  // Without R and P the result is in normalised coordinates, x / z and y / z in the camera frame:
  // with fx = 1000, cx = 640 and no distortion, pixel 740 gives 0.1.
  undistortPointsInternal(imagePoints, normalizedPoints, cv::noArray(), cv::noArray());
}

void SingleCameraCalibration::undistortPointsInternal(cv::InputArray src, cv::OutputArray dst, cv::InputArray R,
                                                      cv::InputArray P) const {
  if (src.total() == 0) return;
  // The base model's points in a list of their own: the caller's output may be its input.
  cv::Mat pinhole;
  undistortToBaseModel(src, pinhole);
  // Coefficients that are all practically zero are passed as an empty matrix, which spares
  // cv::undistortPoints its iterative inversion and leaves the plain linear step (x - cx) / fx.
  const bool distorted = !D_.empty() && cv::norm(D_, cv::NORM_L2) >= DBL_EPSILON;
  if (K_.rows == 3 && K_.cols == 3 && D_.total() == 5) {
    cv::undistortPoints(pinhole, dst, K_, distorted ? D_ : cv::Mat(), R, P);
    return;
  }
  // cv::undistortPoints sizes its output before it checks K and D: an odd model goes through a
  // list of its own, so that a refused K or D leaves the output alone.
  cv::Mat normalized;
  cv::undistortPoints(pinhole, normalized, K_, distorted ? D_ : cv::Mat(), R, P);
  normalized.copyTo(dst);
}

// ---- pose ----------------------------------------------------------------------------------

bool SingleCameraCalibration::solvePnP(cv::InputArray objectPoints, cv::InputArray imagePoints, cv::Mat& rvec,
                                       cv::Mat& tvec, bool useExtrinsicGuess, int flags) const {
  // A start pose is used only when both vectors hold three values; otherwise the call gives up
  // before touching them.
  if (useExtrinsicGuess && (rvec.total() != 3 || tvec.total() != 3)) return false;
  // Only the step to the base model is undone here; the list still holds distorted pixels, which
  // is why K_ and D_ go into cv::solvePnP. The pose lands in rvec and tvec, and the camera's own
  // R_ and t_ stay.
  cv::Mat pinhole;
  undistortToBaseModel(imagePoints, pinhole);
  // Image points in the object points' precision, whatever precision they came in.
  if (objectPoints.depth() == CV_32F) {
    std::vector<cv::Point2f> list;
    if (!pinhole.empty()) pinhole.convertTo(list, CV_32F);
    return cv::solvePnP(objectPoints, list, K_, D_, rvec, tvec, useExtrinsicGuess, flags);
  }
  std::vector<cv::Point2d> list;
  if (!pinhole.empty()) pinhole.convertTo(list, CV_64F);
  return cv::solvePnP(objectPoints, list, K_, D_, rvec, tvec, useExtrinsicGuess, flags);
}

// ---- fixing --------------------------------------------------------------------------------

void SingleCameraCalibration::fixExtrinsicParameters(bool fix) {
  for (int i = 9; i <= 14; ++i) indexMap_[i] = fix ? -1 : i;
}

void SingleCameraCalibration::fixDistortion(bool fix) {
  for (int i = 4; i <= 8; ++i) indexMap_[i] = fix ? -1 : i;
}

// With 0 in entry 1, fy points at the variable of fx, so both change as one; 1 gives fy its own
// variable again. A later fixFocalLength(true) overrides the tie.
void SingleCameraCalibration::fixSameFocalLength(bool same) { indexMap_[1] = same ? 0 : 1; }

void SingleCameraCalibration::fixFocalLength(bool fix) {
  if (fix) {
    indexMap_[0] = -1;
    indexMap_[1] = -1;
  }
}

// ---- other inherited operations ------------------------------------------------------------

void SingleCameraCalibration::getSFMCameraParams(Tesk_1_1::Mat4d<double>& cameraMatrix,
                                                 std::vector<double>& distortion) const {
  MIRVANE_CV_ASSERT(K_.rows == 3 && K_.cols == 3 && K_.type() == CV_64F);
  MIRVANE_CV_ASSERT(D_.total() == 5 && D_.type() == CV_64F);
  cameraMatrix = Tesk_1_1::Mat4d<double>::identity();
  // m is 4 x 4 by rows, so K(1, 2), the centre's y, lands in m[6]; the fourth row and column keep
  // their identity values.
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) cameraMatrix.m[4 * i + j] = K_.at<double>(i, j);
  const cv::Mat D = D_.reshape(1, 5);
  distortion.resize(5);
  for (int k = 0; k < 5; ++k) distortion[k] = D.at<double>(k);
}

bool SingleCameraCalibration::getBestFitCVModel(cv::Mat& cameraMatrix, cv::Mat& distortion) const {
  cameraMatrix = K_.clone();
  distortion = D_.clone();
  return true;
}

// The record is built aside and appended in one go once the header and 15 doubles (120 bytes) are
// complete, so a failed check leaves out unchanged. Fixations are not stored.
void SingleCameraCalibration::toBinary(std::vector<char>& out) const {
  const auto values = toArray(getBasicRepresentation());
  std::vector<char> record;
  record.reserve(CameraSensorBinaryHeader::kSize + 8 * values.size());
  BinaryRecordWriter writer(record);
  writer.header(CameraSensorBinaryHeader::kTypePinhole);
  for (double v : values) writer.f64(v);
  out.insert(out.end(), record.begin(), record.end());
}

Tesk_1_1::SmartPtr<const SingleCameraCalibration> SingleCameraCalibration::fromBinary(
    std::vector<char>::const_iterator& it, std::vector<char>::const_iterator end) {
  // The iterator must already stand behind the header that toBinary writes, since only the 15
  // doubles are read here. With fewer than 120 bytes left the result is null and the iterator does
  // not move.
  BinaryRecordReader reader(it, end);
  if (reader.remaining() < 8u * BasicRepresentationType::kSize) return nullptr;
  double values[BasicRepresentationType::kSize];
  for (double& v : values) reader.f64(v);
  Tesk_1_1::SmartPtr<const SingleCameraCalibration> camera(new SingleCameraCalibration(fromValues(values)));
  it = reader.position();
  return camera;
}

Tesk_1_1::SmartPtr<SingleCalibrationContainer> SingleCameraCalibration::getContainer() const {
  Tesk_1_1::SmartPtr<SingleCalibrationContainer> outer(new SingleCalibrationContainer(0, nullptr));
  outer->init(0, nullptr);
  // Version 0 and the child name calib_00 belong together: the container constructor builds the
  // name from the version and would not find the child otherwise.
  outer->majorVersion(0);
  Tesk_1_1::SmartPtr<SingleCalibrationContainer_00> calib(new SingleCalibrationContainer_00(0, nullptr));
  calib->init(0, nullptr);
  storeMatrix(calib->cameraMatrix(), K_);
  storeMatrix(calib->r(), R_);
  storeMatrix(calib->t(), t_);
  storeMatrix(calib->distortion(), D_);
  outer->addField(calib.get(), Tesk_1_1::String(L"calib_00"), AttrContainer::kDynamicFieldFlags);
  return outer;
}

// ---- geometry without a depth pass ---------------------------------------------------------

void SingleCameraCalibration::rayReconstruction(cv::InputArray imagePoints, cv::OutputArray rays,
                                                bool normalize) const {
  const int depth = pointOutputDepth(rays);
  MIRVANE_CV_ASSERT(depth == CV_32F || depth == CV_64F);
  cv::Mat n;
  if (imagePoints.total() > 0) undistortPoints(imagePoints, n, cv::noArray());
  raysFromNormalized(imagePoints, n, rays, depth, normalize);
}

void SingleCameraCalibration::getPlaneIntersetionPts(cv::InputArray imagePoints, Tesk_1_1::Vec3d<double> planePoint,
                                                     Tesk_1_1::Vec3d<double> planeNormal,
                                                     cv::OutputArray points) const {
  planeIntersections(imagePoints, planePoint, planeNormal, points, false);
}

int SingleCameraCalibration::stereoIntersect(Tesk_1_1::SmartPtr<const SingleCameraCalibration> other,
                                             const std::vector<cv::Vec2f>& points1,
                                             const std::vector<cv::Vec2f>& points2,
                                             std::vector<Tesk_1_1::Vec3d<double>>& points3d,
                                             std::vector<cv::Vec2f>* residuals) const {
  // The length check comes first: unequal lists return -1 and leave both outputs untouched, even
  // when other is null.
  if (points1.size() != points2.size()) return -1;
  MIRVANE_CV_ASSERT(other.get() != nullptr);
  const size_t count = points1.size();
  std::vector<cv::Point3d> d1;
  std::vector<cv::Point3d> d2;
  if (count > 0) {
    // Rays and centres of the two cameras are combined directly below, so both poses must refer to
    // the same world frame.
    rayReconstruction(points1, d1, true);
    other->rayReconstruction(points2, d2, true);
  }
  const cv::Vec3d c1 = cameraCentre();
  const cv::Vec3d c2 = other->cameraCentre();
  std::vector<cv::Point3d> result(count);
  for (size_t i = 0; i < count; ++i) {
    const cv::Vec3d x =
        closestPointOfRays(c1, cv::Vec3d(d1[i].x, d1[i].y, d1[i].z), c2, cv::Vec3d(d2[i].x, d2[i].y, d2[i].z));
    result[i] = cv::Point3d(x[0], x[1], x[2]);
  }
  std::vector<cv::Vec2f> res;
  if (residuals && count > 0) {
    // Projected in double: float world points far from the origin would add a residual of their own.
    std::vector<cv::Point2d> projected;
    // Only this camera's error is measured, as projection minus points1: 740.25 against 740 gives
    // +0.25. The other camera has no part in it beyond the intersection.
    projectPoints(result, projected, true, false);
    res.reserve(count);
    for (size_t i = 0; i < count; ++i)
      res.emplace_back(static_cast<float>(projected[i].x) - points1[i][0],
                       static_cast<float>(projected[i].y) - points1[i][1]);
  }
  // Both outputs are written only now, after the checks and the projection have passed, and old
  // content is replaced. With no points both end empty and the count is 0.
  points3d.clear();
  points3d.reserve(count);
  for (const auto& p : result) points3d.emplace_back(p.x, p.y, p.z);
  if (residuals) *residuals = std::move(res);
  return static_cast<int>(points3d.size());
}

}  // namespace Orvo
