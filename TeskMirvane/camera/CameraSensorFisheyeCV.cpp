/*
 * Projects 3-D points through an equidistant fisheye lens, inverts that mapping for image points,
 * and converts the model to and from its stored container. The parameters exist twice, as the
 * matrices K_, D_, R_, t_ and as the vector params_. Projection and storage read the matrices,
 * while undistortion and duplication read the vector, so a change to one side has to reach the
 * other: initFromParamsVector carries it from vector to matrices, updateParameterRepresentation
 * the opposite way. The fixing methods edit only the index map and leave the parameter values
 * alone.
 */
#include "TeskMirvane/camera/CameraSensorFisheyeCV.h"

#include <cmath>
#include <opencv2/calib3d.hpp>

#include "OrvoLib/Exceptions.h"
#include "TeskMirvane/camera/CameraAssert.h"
#include "TeskMirvane/camera/CameraModelSupport.h"
#include "TeskMirvane/camera/CameraPointMaps.h"
#include "TeskMirvane/persistence/CameraSensorFisheyeCont.h"
#include "TeskMirvane/persistence/MatrixContainer.h"
#include "TeskMirvane/persistence/SingleCalibrationContainer.h"

namespace Orvo {

MIRVANE_DEFINE_CLASS(CameraSensorFisheyeCV, CameraSensor)

namespace {

constexpr int kParams = CameraSensorFisheyeCV::BasicRepresentationType::kSize;

// A missing part becomes an empty matrix; the later rebuild of the vector refuses that for K, D
// and t but reads an empty R as no rotation.
cv::Mat storedMatrix(const MatrixContainer* m) { return m ? m->toCVMat() : cv::Mat(); }

// An entry equal to its own index marks a parameter that stands for itself. The fixing methods
// replace it with -1, or with 0 in entry 1 to tie fy to fx.
void setOwnIndices(std::vector<int>& map) {
  map.resize(kParams);
  for (int i = 0; i < kParams; ++i) map[i] = i;
}

}  // namespace

// ---- construction --------------------------------------------------------------------------

CameraSensorFisheyeCV::CameraSensorFisheyeCV() {
  params_.assign(kParams, 0.0);
  setOwnIndices(indexMap_);
  indexMap_[1] = 0;
  // Gives the matrices their shapes first, because updateParameterRepresentation refuses an empty
  // K_, D_ or t_.
  initFromParamsVector(std::vector<double>(kParams, 0.0));
  updateParameterRepresentation();
}

CameraSensorFisheyeCV::CameraSensorFisheyeCV(cv::InputArray cameraMatrix, cv::InputArray distortion,
                                             cv::InputArray rotation, cv::InputArray translation) {
  // Going through a vector of plain doubles means the members cannot share buffers with the
  // caller's arrays.
  initFromParamsVector(camera_model::vectorOfArrays(cameraMatrix.getMat(), distortion.getMat(), rotation.getMat(),
                                                    translation.getMat(), 4));
  setOwnIndices(indexMap_);
  updateParameterRepresentation();
}

CameraSensorFisheyeCV::CameraSensorFisheyeCV(Tesk_1_1::SmartPtr<const SingleCalibrationContainer> c) {
  if (!c) ORVO_THROW(L"No calibration container");
  // Version 3 gives "calib_03", the child name that getContainer writes.
  const Tesk_1_1::String childName = Tesk_1_1::String::format(L"calib_%02d", c->majorVersion());
  const auto* calib = containerCast<CameraSensorFisheyeCont>(c->getField(childName));
  if (!calib) ORVO_THROW(L"Calibration without its fisheye child");
  // K_ and D_ must be in place before the extrinsics are set, since the rebuild triggered there
  // reads all four matrices.
  K_ = storedMatrix(calib->cameraMatrix());
  D_ = storedMatrix(calib->distortion());
  // Rebuilds the vector from the matrices (updateInternalData).
  setExtrinsicParameters(storedMatrix(calib->r()), storedMatrix(calib->t()));
  setOwnIndices(indexMap_);
}

// Only the base part of other is moved from, so its K_ and D_ can still be read afterwards.
// Copying these cv::Mat headers adds a reference and copies no elements.
CameraSensorFisheyeCV::CameraSensorFisheyeCV(CameraSensorFisheyeCV&& other) noexcept
    : CameraSensor(std::move(other)), K_(other.K_), D_(other.D_) {}

CameraSensorFisheyeCV& CameraSensorFisheyeCV::operator=(CameraSensorFisheyeCV&& other) noexcept {
  CameraSensor::operator=(std::move(other));
  K_ = other.K_;
  D_ = other.D_;
  return *this;
}

CameraSensorFisheyeCV::~CameraSensorFisheyeCV() = default;

// ---- parameter vector ----------------------------------------------------------------------

int CameraSensorFisheyeCV::initFromParamsVector(const std::vector<double>& p) {
  if (p.size() != static_cast<size_t>(kParams)) return -1;
  // The matrices are built before any member is assigned, so an exception here leaves the camera
  // as it was.
  const camera_model::VectorMatrices m = camera_model::matricesOfVector(p, 4);
  params_ = p;
  R_ = m.R;
  t_ = m.t;
  K_ = m.K;
  D_ = m.D;
  return 0;
}

std::vector<double> CameraSensorFisheyeCV::getParamsVector(std::vector<int>& indexMap) const {
  indexMap = indexMap_;
  return params_;
}

void CameraSensorFisheyeCV::updateParameterRepresentation() {
  // Everything is read before the vector is replaced: a refused matrix leaves it as it was.
  params_ = camera_model::vectorOfMatrices(K_, D_, R_, t_, 4);
}

bool CameraSensorFisheyeCV::paramsToBasic(const std::vector<double>& p, BasicRepresentationType& b) {
  if (p.size() != static_cast<size_t>(kParams)) return false;
  // Positions matter: translation sits at 8..10, ahead of rotation at 11..13. The struct's field
  // order and basicToParams must keep the same sequence.
  b = BasicRepresentationType{p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8], p[9], p[10], p[11], p[12], p[13]};
  return true;
}

bool CameraSensorFisheyeCV::basicToParams(const BasicRepresentationType& b, std::vector<double>& p) {
  p = {b.fx, b.fy, b.cx, b.cy, b.k1, b.k2, b.k3, b.k4, b.t0, b.t1, b.t2, b.r0, b.r1, b.r2};
  return true;
}

Tesk_1_1::SmartPtr<CameraSensor> CameraSensorFisheyeCV::duplicate() const {
  Tesk_1_1::SmartPtr<CameraSensorFisheyeCV> copy(new CameraSensorFisheyeCV());
  // Rebuilding from the vector gives the duplicate its own matrices, whereas the copy constructor
  // shares K_ and D_. The index map is copied afterwards because the default constructor has
  // coupled fy to fx.
  copy->initFromParamsVector(params_);
  copy->channelId_ = channelId_;
  copy->indexMap_ = indexMap_;
  return copy;
}

// ---- projection ----------------------------------------------------------------------------

void CameraSensorFisheyeCV::projectPoints(cv::InputArray objectPoints, cv::OutputArray imagePoints,
                                          bool applyExtrinsics, bool /*ignoreDepth*/) const {
  if (objectPoints.total() == 0) {
    imagePoints.clear();
    return;
  }
  // Despite its name this starts as a 3x3 identity and becomes a rotation vector only when the
  // extrinsics are applied. projectPointsInternal tells the two forms apart by element count, 9 or
  // 3.
  cv::Mat rvec = cv::Mat::eye(3, 3, CV_64F);
  cv::Mat tvec = cv::Mat::zeros(3, 1, CV_64F);
  if (applyExtrinsics) {
    cv::Rodrigues(rotationMatrix(), rvec);
    // A deep copy, so tvec does not depend on how long the returned vector lives.
    tvec = cv::Mat(translationVector(), true);
  }
  projectPointsInternal(objectPoints, rvec, tvec, imagePoints);
}

void CameraSensorFisheyeCV::projectPointsInternal(cv::InputArray objectPoints, cv::Mat rvec, cv::Mat tvec,
                                                  cv::OutputArray imagePoints) const {
  const cv::Mat points = objectPoints.getMat();
  const int count = points.checkVector(3, -1, true);
  // Only 32- and 64-bit floats: any other depth would be read past its buffer.
  MIRVANE_CV_ASSERT(count >= 0 && camera_points::isPointDepth(points.depth()));
  if (count == 0) {
    imagePoints.clear();
    return;
  }
  const int depth = camera_points::outputDepthFor(imagePoints, points.depth());
  MIRVANE_CV_ASSERT(camera_points::isPointDepth(depth));
  // total() ignores channels, so a single three-channel element counts as 1 and is refused.
  MIRVANE_CV_ASSERT(tvec.total() == 3 && (rvec.total() == 3 || rvec.total() == 9));
  cv::Matx33d R;
  if (rvec.total() == 9) {
    // Nine values in a row are also accepted and read as three rows of three. The result lands in
    // R itself through the header laid over its storage.
    rvec.reshape(1, 3).convertTo(cv::Mat(R, false), CV_64F);
  } else {
    cv::Rodrigues(rvec, R);
  }
  cv::Mat tcol;
  tvec.reshape(1, 3).convertTo(tcol, CV_64F);
  const cv::Vec3d t(tcol.at<double>(0), tcol.at<double>(1), tcol.at<double>(2));
  const cv::Vec4d k = camera_model::intrinsicsOf(K_);
  const std::vector<double> d = camera_model::distortionOf(D_, 4);
  const double fx = k[0], fy = k[1], cx = k[2], cy = k[3];
  const double k1 = d[0], k2 = d[1], k3 = d[2], k4 = d[3];

  imagePoints.create(count, 1, CV_MAKETYPE(depth, 2), -1, true);
  camera_points::mapPoints<3>(points, imagePoints.getMat(), [&](const double* X, double* uv) {
    const cv::Vec3d p = R * cv::Vec3d(X[0], X[1], X[2]) + t;
    const double a = p[0] / p[2], b = p[1] / p[2];
    const double r = std::sqrt(a * a + b * b);
    // The angle between ray and axis. With zero distortion, p = (1, 0, 1) gives r = 1, theta =
    // 0.7854 and scale = 0.7854, so u = 0.7854 fx + cx.
    const double theta = std::atan(r);
    const double t2 = theta * theta, t4 = t2 * t2, t6 = t4 * t2, t8 = t4 * t4;
    const double thetaD = theta * (1 + k1 * t2 + k2 * t4 + k3 * t6 + k4 * t8);
    // On the axis r and thetaD are both 0 and the quotient would be 0/0; 1 is its limit as r goes
    // to 0.
    const double scale = r > 1e-8 ? thetaD / r : 1.0;
    uv[0] = fx * scale * a + cx;
    uv[1] = fy * scale * b + cy;
  });
}

// ---- undistortion --------------------------------------------------------------------------

void CameraSensorFisheyeCV::undistortPoints(cv::InputArray imagePoints, cv::OutputArray normalizedPoints,
                                            cv::InputArray /*objectPoints*/) const {
  // The direct path needs an output that can take the input's type, because
  // undistortPointsInternal creates it with exactly that type.
  if (imagePoints.type() == normalizedPoints.type() || !normalizedPoints.fixedType()) {
    undistortPointsInternal(imagePoints, normalizedPoints);
    return;
  }
  // An output of the other point type gets the results converted; anything else cannot hold them.
  const int outType = normalizedPoints.type();
  MIRVANE_CV_ASSERT(outType == CV_32FC2 || outType == CV_64FC2);
  cv::Mat results;
  // Whatever is not CV_32FC2 goes to the else branch, where undistortPointsInternal refuses all
  // but CV_64FC2.
  if (imagePoints.type() == CV_32FC2) {
    std::vector<cv::Point2f> list;
    undistortPointsInternal(imagePoints, list);
    cv::Mat(list).copyTo(results);
  } else {
    std::vector<cv::Point2d> list;
    undistortPointsInternal(imagePoints, list);
    cv::Mat(list).copyTo(results);
  }
  normalizedPoints.create(imagePoints.size(), outType, -1, true);
  // Tested after create, so that an empty input still leaves an empty output.
  if (results.empty()) return;
  cv::Mat out = normalizedPoints.getMat();
  // The list is an n x 1 column; taking the row count from out also fits a 1 x n output.
  results.reshape(2, out.rows).convertTo(out, outType);
}

void CameraSensorFisheyeCV::undistortPointsInternal(cv::InputArray distorted, cv::OutputArray undistorted) const {
  // The array's own type: an empty point list still has one.
  MIRVANE_CV_ASSERT(distorted.type() == CV_32FC2 || distorted.type() == CV_64FC2);
  // Taken before the output is created, so this header keeps the input's buffer alive even if the
  // same cv::Mat is passed for both.
  cv::Mat points = distorted.getMat();
  undistorted.create(distorted.size(), distorted.type());
  if (points.empty()) return;
  // The loop reads continuous storage: a strided input (a matrix column, say) is copied first.
  if (!points.isContinuous()) points = points.clone();
  BasicRepresentationType b;
  paramsToBasic(params_, b);
  // The ten steps of several points run side by side: each point's steps form one long chain
  // of dependent divisions.
  camera_points::mapPointBlocks<2>(points, undistorted.getMat(), [&](const double(*in)[2], double(*out)[2], int count) {
    double wx[camera_points::kPointBlock], wy[camera_points::kPointBlock];
    double thetaD[camera_points::kPointBlock], theta[camera_points::kPointBlock];
    for (int k = 0; k < count; ++k) {
      wx[k] = (in[k][0] - b.cx) / b.fx;
      wy[k] = (in[k][1] - b.cy) / b.fy;
      // Projection multiplies (a, b) by thetaD / r, so the length of the normalized point is
      // thetaD itself. It also serves as the first guess for theta.
      thetaD[k] = std::sqrt(wx[k] * wx[k] + wy[k] * wy[k]);
      theta[k] = thetaD[k];
    }
    // Solves thetaD = theta (1 + k1 theta^2 + ...) by dividing thetaD by the bracket at the last
    // theta. With k1 = 0.1, the other coefficients 0 and thetaD = 0.5, theta goes 0.5, 0.4878,
    // 0.4884 and settles there. The step count is fixed, with no convergence test, so all points
    // of a block advance together.
    for (int j = 0; j < 10; ++j) {
      for (int k = 0; k < count; ++k) {
        const double t2 = theta[k] * theta[k];
        theta[k] = thetaD[k] / (1 + t2 * (b.k1 + t2 * (b.k2 + t2 * (b.k3 + t2 * b.k4))));
      }
    }
    for (int k = 0; k < count; ++k) {
      // tan(theta) recovers r, which makes this the inverse of projection's scale. For thetaD =
      // 0.7854 without distortion it is 1 / 0.7854, about 1.273, and brings the point back to
      // length 1. The result stays in normalized coordinates; fx, fy, cx and cy are not applied
      // again.
      const double scale = thetaD[k] > 1e-8 ? std::tan(theta[k]) / thetaD[k] : 1.0;
      out[k][0] = wx[k] * scale;
      out[k][1] = wy[k] * scale;
    }
  });
}

// ---- fixing --------------------------------------------------------------------------------

void CameraSensorFisheyeCV::fixExtrinsicParameters(bool fix) {
  // Covers t0..t2 and r0..r2 together; translation and rotation cannot be fixed separately here.
  for (int i = 8; i <= 13; ++i) indexMap_[i] = fix ? -1 : i;
}

void CameraSensorFisheyeCV::fixDistortion(bool fix) {
  for (int i = 4; i <= 7; ++i) indexMap_[i] = fix ? -1 : i;
}

// Overwrites whatever entry 1 held, including a -1 from fixFocalLength. After
// fixFocalLength(true), passing false here leaves entries 0 and 1 as -1 and 1: fx fixed, fy free.
void CameraSensorFisheyeCV::fixSameFocalLength(bool same) { indexMap_[1] = same ? 0 : 1; }

void CameraSensorFisheyeCV::fixFocalLength(bool fix) {
  // Releasing leaves the entries alone, as in the other models.
  if (fix) {
    indexMap_[0] = -1;
    indexMap_[1] = -1;
  }
}

// ---- other inherited operations ------------------------------------------------------------

void CameraSensorFisheyeCV::getSFMCameraParams(Tesk_1_1::Mat4d<double>& cameraMatrix,
                                               std::vector<double>& distortion) const {
  camera_model::sfmCameraParams(K_, D_, 4, cameraMatrix, distortion);
}

bool CameraSensorFisheyeCV::getBestFitCVModel(cv::Mat& /*cameraMatrix*/, cv::Mat& /*distortion*/) const {
  return false;
}

void CameraSensorFisheyeCV::toBinary(std::vector<char>& /*out*/) const {}

Tesk_1_1::SmartPtr<SingleCalibrationContainer> CameraSensorFisheyeCV::getContainer() const {
  Tesk_1_1::SmartPtr<SingleCalibrationContainer> outer(new SingleCalibrationContainer(0, nullptr));
  outer->init(0, nullptr);
  // Must agree with the digits in the child name below, because the reading constructor derives
  // that name from this version.
  outer->majorVersion(3);
  Tesk_1_1::SmartPtr<CameraSensorFisheyeCont> calib(new CameraSensorFisheyeCont(0, nullptr));
  calib->init(0, nullptr);
  calib->minorVersion(0);
  // Only the matrices are stored. The index map is not, so a camera read back starts with every
  // parameter standing for itself.
  camera_model::storePinholeMatrices(*calib, K_, R_, t_, D_);
  outer->addField(calib.get(), Tesk_1_1::String(L"calib_03"), AttrContainer::kDynamicFieldFlags);
  return outer;
}

}  // namespace Orvo
