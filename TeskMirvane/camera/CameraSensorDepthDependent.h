#pragma once
// Pinhole camera with the five-coefficient radial/tangential distortion (k1, k2, p1, p2, k3) whose
// focal lengths and first two radial coefficients follow the depth z of the observed point
// (camera frame, in the unit of the points and of t). With reference depth d0 and depth
// constant c the depth ratio is b(z) = ((d0 - c) z) / ((z - c) d0), 1 at z = d0 and everywhere
// for c = 0, and
//   fx(z) = fx b^eF, fy(z) = fy b^eF, k1(z) = k1 b^eK1, k2(z) = k2 / b^eK2.
// A depth equal to c or a non-positive ratio gives non-finite coordinates for that point only.
//
// Parameter vector (20 values, also the payload of binary record type 2):
//   0-3 fx, fy, cx, cy   4-8 k1, k2, p1, p2, k3   9-11 t   12-14 Rodrigues vector of R
//   15 eF   16 eK1   17 eK2   18 d0   19 c
// The camera matrix K (3x3 CV_64F), the distortion D (5x1 CV_64F), R, t and the depth terms
// always mirror it. Index map after the camera-matrix and container constructors: 0..19 with
// 15..18 fixed; after the default constructor (and so after reading a binary record) every
// entry free. Stored as calibration container version 2 and binary record type 2.
//
// No lock: const operations may run concurrently; undistortion runs one TBB loop inside the
// call and its result does not depend on the number of threads.

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_group.h>

#include <cmath>
#include <opencv2/core.hpp>
#include <vector>

#include "TeskMirvane/camera/CameraSensor.h"

namespace Orvo {

class CameraSensorDepthDependent : public CameraSensor {
  MIRVANE_DECLARE_CLASS(CameraSensorDepthDependent)

 public:
  struct BasicRepresentationType {
    double fx = 0, fy = 0, cx = 0, cy = 0;
    double k1 = 0, k2 = 0, p1 = 0, p2 = 0, k3 = 0;
    double t0 = 0, t1 = 0, t2 = 0;
    double r0 = 0, r1 = 0, r2 = 0;
    double ddFocalExponent = 0, ddK1Exponent = 0, ddK2Exponent = 0;
    double ddReferenceDepth = 0, ddDepthConstant = 0;
    static constexpr int kSize = 20;
    friend bool operator==(const BasicRepresentationType&, const BasicRepresentationType&) = default;
  };

  // K: 3x3 of CV_32F or CV_64F. distortion: empty (zeros) or a 5x1 column; rotation: empty
  // (identity), a 3x1 rotation vector or a 3x3 matrix; translation: empty (zero) or a 3x1
  // column; any element depth. Depth terms eF, eK1, eK2, d0, c = 0.25, 3, 5, 1, 0. Other shapes
  // raise cv::Exception (StsAssert).
  CameraSensorDepthDependent(cv::InputArray cameraMatrix, cv::InputArray distortion, cv::InputArray rotation,
                             cv::InputArray translation);
  // Index map, parameter vector and channel id of source (InternalErrorException for null).
  explicit CameraSensorDepthDependent(Tesk_1_1::SmartPtr<const CameraSensorDepthDependent> source);
  // A stored calibration whose child "calib_%02d" (after its "majorVersion") is a
  // CameraSensorContainer_02. InternalErrorException for a null container or a missing or
  // wrongly typed child; cv::Exception (StsAssert) for stored matrices of the wrong shape
  // (K not 3x3, D neither empty nor five values, r neither empty, three values nor 3x3, t
  // neither empty nor three values). Channel id -1.
  explicit CameraSensorDepthDependent(Tesk_1_1::SmartPtr<const SingleCalibrationContainer> container);
  // Twenty zeros, every entry free, no camera matrix: projection and undistortion raise
  // cv::Exception (StsAssert) until initFromParamsVector succeeds.
  CameraSensorDepthDependent();
  // Copies and moves share the matrices' element buffers with the source; duplicate() is the
  // way to an independent copy.
  CameraSensorDepthDependent(const CameraSensorDepthDependent&) = default;
  CameraSensorDepthDependent(CameraSensorDepthDependent&& other) noexcept;
  CameraSensorDepthDependent& operator=(const CameraSensorDepthDependent&) = default;
  CameraSensorDepthDependent& operator=(CameraSensorDepthDependent&& other) noexcept;
  ~CameraSensorDepthDependent() override;

  static void initStatics() {}
  static void clearStatics() {}

  // False, out untouched, unless params holds exactly 20 values.
  static bool paramsToBasic(const std::vector<double>& params, BasicRepresentationType& out);
  static bool basicToParams(const BasicRepresentationType& in, std::vector<double>& params);
  // A model from the 20 f64 values of a type-2 payload in [it, end), through initFromParamsVector
  // of a default model (every index-map entry free, channel -1); it moves past them. Null, with
  // it unchanged, when fewer than 160 bytes remain.
  static Tesk_1_1::SmartPtr<const CameraSensor> fromBinary(std::vector<char>::const_iterator& it,
                                                           std::vector<char>::const_iterator end);

  BasicRepresentationType getBasicRepresentation() const;

  // CameraSensor.
  // -1 and nothing changed unless params holds exactly 20 values; the index map is kept.
  int initFromParamsVector(const std::vector<double>& params) override;
  std::vector<double> getParamsVector(std::vector<int>& indexMap) const override;
  Tesk_1_1::SmartPtr<CameraSensor> duplicate() const override;
  // objectPoints: N 3-D points of CV_32F or CV_64F (N x 1 or 1 x N three-channel, or N x 3).
  // The pose is applied with applyExtrinsics unless it is the identity; depth scaling unless
  // ignoreDepth or handlesDepthValues() is false. imagePoints becomes N points of two channels,
  // in the output's own depth when its type is fixed (CV_32F or CV_64F), else the points'. An
  // empty input clears the output; other input raises cv::Exception (StsAssert) with the
  // output untouched.
  void projectPoints(cv::InputArray objectPoints, cv::OutputArray imagePoints, bool applyExtrinsics,
                     bool ignoreDepth) const override;
  // imagePoints: N points, CV_32FC2 / CV_64FC2 as one row or column (or N x 2). objectPoints, when
  // it holds one CV_32FC3 / CV_64FC3 world point per image point and the model handles depth,
  // gives each point's depth (this camera's pose applied); otherwise d0 holds for all. The
  // output has the input's shape and its own fixed type or the input's. An empty input leaves
  // the output untouched; refused input raises cv::Exception (StsAssert), output untouched.
  void undistortPoints(cv::InputArray imagePoints, cv::OutputArray normalizedPoints,
                       cv::InputArray objectPoints) const override;
  // The depth constant is non-zero (false for 0 and NaN).
  bool handlesDepthValues() const override;
  Tesk_1_1::SmartPtr<SingleCalibrationContainer> getContainer() const override;
  // Entries 9..14.
  void fixExtrinsicParameters(bool fix) override;
  // Entries 4..8 and 15..19 to -1 or their own indices.
  void fixDistortion(bool fix) override;
  // Entry 1 becomes 0 (fy coupled to fx) or 1.
  void fixSameFocalLength(bool same) override;
  // With fix, entries 0 and 1 become -1; releasing changes nothing.
  void fixFocalLength(bool fix) override;
  // Reference values: storage element 4i + j = K(i, j) of an identity 4x4; the five D values.
  void getSFMCameraParams(Tesk_1_1::Mat4d<double>& cameraMatrix, std::vector<double>& distortion) const override;
  // Copies of the reference K and D.
  bool getBestFitCVModel(cv::Mat& cameraMatrix, cv::Mat& distortion) const override;
  // Appends the 170-byte record: header of type 2, then the 20 values as f64.
  void toBinary(std::vector<char>& out) const override;

 protected:
  // Parameters 9..14 from t and R, then the has-pose test. An R that is not 3x3 or a t that is
  // not three values raises cv::Exception (StsAssert) with the vector unchanged.
  void updateInternalData() override;
  // Iterative undistortion of src (N points, CV_32FC2 / CV_64FC2, one row or column) into dst
  // (already of src's count and shape) with the given K and D (D may be empty: no distortion).
  // Checks raise cv::Exception (StsAssert) with the failed condition.
  virtual void undistortPointsDistDependInternal(const cv::Mat& src, const cv::Mat& objectPoints, cv::Mat& dst,
                                                 const cv::Mat& cameraMatrix, const cv::Mat& distortion) const;
  // The projection behind projectPoints (objectPoints non-empty).
  virtual void projectPointsInternal(cv::InputArray objectPoints, cv::OutputArray imagePoints, bool applyExtrinsics,
                                     bool ignoreDepth) const;

  // ---- shared by the model family ----
  struct Lens {
    double fx, fy, cx, cy, k1, k2, p1, p2, k3;
  };
  // (x - cx) / fx, (y - cy) / fy, then `iterations` fixed-point steps x = (x0 - dx) / radial.
  static inline cv::Vec2d undistortOne(double u, double v, const Lens& lens, int iterations);
  // out point i = pixel(point i as doubles) for the n continuous 3-D points (CV_32F or CV_64F),
  // out a single row or column of n two-channel points of CV_32F or CV_64F.
  template <class Pixel>
  static void projectEach(const cv::Mat& points, cv::Mat& out, int n, const Pixel& pixel);
  // Pixel of the normalised point (x, y) through the distortion with these focal lengths and
  // radial coefficients (p1, p2, cx, cy from lens).
  static inline cv::Vec2d distortToPixel(double x, double y, double fx, double fy, double k1, double k2, double k3,
                                         const Lens& lens);
  // b^e for a depth ratio: two square roots for 0.25, products for 3, 5 and 7, else pow.
  static inline double ratioPower(double b, double e);
  // The checked K as doubles and D as eight doubles (k1, k2, p1, p2, k3 first, zeros after).
  static Lens lensOf(const cv::Mat& cameraMatrix, const cv::Mat& distortion);
  // K and D as the parameter vector leaves them (false for a default-constructed model).
  bool hasLens() const;
  // The depth a projection writes: the output's own when its type is fixed, else the points'.
  static int projectionOutputDepth(const cv::Mat& points, cv::OutputArray imagePoints);
  // Undistortion checks on the arrays' headers: src and dst (of type dstType and size dstSize)
  // single rows or columns of one count, both CV_32FC2 or CV_64FC2.
  static bool pointArraysFit(const cv::Mat& src, int dstType, cv::Size dstSize);
  static bool cameraMatrixFits(const cv::Mat& cameraMatrix);
  static bool distortionFits(const cv::Mat& distortion);
  // The checks of undistortPointsDistDependInternal: cv::Exception (StsAssert) with the failed
  // condition, recorded for the function of prettyFunction (a __PRETTY_FUNCTION__).
  static void checkUndistortArrays(const char* prettyFunction, const cv::Mat& src, const cv::Mat& dst,
                                   const cv::Mat& cameraMatrix, const cv::Mat& distortion);

  // body(i, x, y) -> cv::Vec2d for every point i of src, written into point i of dst in dst's
  // precision; src and dst are single rows or columns of n CV_32FC2 / CV_64FC2 points. One TBB
  // loop inside the call (each task writes only its own points), or serially on this thread.
  template <class Body>
  static void forEachPoint(const cv::Mat& src, cv::Mat& dst, int n, bool parallel, const Body& body);

  // The undistortion of every point of src at one lens (undistortOne for each), into dst; the
  // arrays as in forEachPoint. Points go in small blocks whose iterations interleave.
  static void undistortAtLens(const cv::Mat& src, cv::Mat& dst, int n, const Lens& lens, int iterations, bool parallel);

  static constexpr const char* kPointArraysText =
      "CV_IS_MAT(_src) && CV_IS_MAT(_dst) && (_src->rows == 1 || _src->cols == 1) && (_dst->rows == 1 || "
      "_dst->cols == 1) && _src->cols + _src->rows - 1 == _dst->rows + _dst->cols - 1 && (CV_MAT_TYPE(_src->type) "
      "== CV_32FC2 || CV_MAT_TYPE(_src->type) == CV_64FC2) && (CV_MAT_TYPE(_dst->type) == CV_32FC2 || "
      "CV_MAT_TYPE(_dst->type) == CV_64FC2)";
  static constexpr const char* kCameraMatrixText =
      "CV_IS_MAT(_cameraMatrix) && _cameraMatrix->rows == 3 && _cameraMatrix->cols == 3";
  static constexpr const char* kDistortionText =
      "CV_IS_MAT(_distCoeffs) && (_distCoeffs->rows == 1 || _distCoeffs->cols == 1) && "
      "(_distCoeffs->rows*_distCoeffs->cols == 4 || _distCoeffs->rows*_distCoeffs->cols == 5 || "
      "_distCoeffs->rows*_distCoeffs->cols == 8)";

  cv::Mat cameraMatrix_;
  cv::Mat distortion_;
  double ddReferenceDepth = 0;
  double ddDepthConstant = 0;
  double ddFocalExponent = 0;
  double ddK1Exponent = 0;
  double ddK2Exponent = 0;
  bool hasPose = false;

 protected:
  // This object takes source's index map, parameter vector (through this class's
  // initFromParamsVector) and channel id, in buffers of its own; a source without a camera
  // matrix gives a copy without one.
  void copyFrom(const CameraSensorDepthDependent& source);

 private:
  void initParameterFixations();
  bool computeHasPose() const;
};

// ---- inline kernels ------------------------------------------------------------------------

namespace detail {
// One fixed-point step x = (x0 - dx) / radial, y = (y0 - dy) / radial.
template <class Lens>
inline void undistortStep(double x0, double y0, double& x, double& y, const Lens& lens) {
  const double r2 = x * x + y * y;
  const double radial = 1 + ((lens.k3 * r2 + lens.k2) * r2 + lens.k1) * r2;
  const double dx = 2 * lens.p1 * x * y + lens.p2 * (r2 + 2 * x * x);
  const double dy = lens.p1 * (r2 + 2 * y * y) + 2 * lens.p2 * x * y;
  x = (x0 - dx) / radial;
  y = (y0 - dy) / radial;
}
}  // namespace detail

inline cv::Vec2d CameraSensorDepthDependent::undistortOne(double u, double v, const Lens& lens, int iterations) {
  const double x0 = (u - lens.cx) / lens.fx;
  const double y0 = (v - lens.cy) / lens.fy;
  double x = x0, y = y0;
  for (int k = 0; k < iterations; ++k) detail::undistortStep(x0, y0, x, y, lens);
  return {x, y};
}

namespace detail {
template <class In, class Out, class Body>
void forEachPointOf(const cv::Mat& src, cv::Mat& dst, int n, bool parallel, const Body& body) {
  auto run = [&](int begin, int end) {
    for (int i = begin; i != end; ++i) {
      const In* p = src.rows == 1 ? src.ptr<In>(0) + 2 * i : src.ptr<In>(i);
      Out* o = dst.rows == 1 ? dst.ptr<Out>(0) + 2 * i : dst.ptr<Out>(i);
      const cv::Vec2d q = body(i, static_cast<double>(p[0]), static_cast<double>(p[1]));
      o[0] = static_cast<Out>(q[0]);
      o[1] = static_cast<Out>(q[1]);
    }
  };
  if (!parallel) {
    run(0, n);
    return;
  }
  tbb::task_group_context context;
  tbb::parallel_for(
      tbb::blocked_range<int>(0, n, 1), [&](const tbb::blocked_range<int>& r) { run(r.begin(), r.end()); },
      tbb::auto_partitioner(), context);
}
}  // namespace detail

namespace detail {
template <class In, class Out, class Pixel>
void projectEachOf(const cv::Mat& points, cv::Mat& out, int n, const Pixel& pixel) {
  const In* p = points.ptr<In>();
  for (int i = 0; i < n; ++i, p += 3) {
    const cv::Vec2d q = pixel(cv::Vec3d(p[0], p[1], p[2]));
    Out* o = out.rows == 1 ? out.ptr<Out>(0) + 2 * i : out.ptr<Out>(i);
    o[0] = static_cast<Out>(q[0]);
    o[1] = static_cast<Out>(q[1]);
  }
}
}  // namespace detail

template <class Pixel>
void CameraSensorDepthDependent::projectEach(const cv::Mat& points, cv::Mat& out, int n, const Pixel& pixel) {
  const bool inDouble = points.depth() == CV_64F, outDouble = out.depth() == CV_64F;
  if (inDouble && outDouble) detail::projectEachOf<double, double>(points, out, n, pixel);
  if (inDouble && !outDouble) detail::projectEachOf<double, float>(points, out, n, pixel);
  if (!inDouble && outDouble) detail::projectEachOf<float, double>(points, out, n, pixel);
  if (!inDouble && !outDouble) detail::projectEachOf<float, float>(points, out, n, pixel);
}

template <class Body>
void CameraSensorDepthDependent::forEachPoint(const cv::Mat& src, cv::Mat& dst, int n, bool parallel,
                                              const Body& body) {
  const bool inDouble = src.depth() == CV_64F, outDouble = dst.depth() == CV_64F;
  if (inDouble && outDouble) detail::forEachPointOf<double, double>(src, dst, n, parallel, body);
  if (inDouble && !outDouble) detail::forEachPointOf<double, float>(src, dst, n, parallel, body);
  if (!inDouble && outDouble) detail::forEachPointOf<float, double>(src, dst, n, parallel, body);
  if (!inDouble && !outDouble) detail::forEachPointOf<float, float>(src, dst, n, parallel, body);
}

inline cv::Vec2d CameraSensorDepthDependent::distortToPixel(double x, double y, double fx, double fy, double k1,
                                                            double k2, double k3, const Lens& lens) {
  const double r2 = x * x + y * y;
  const double radial = 1 + k1 * r2 + k2 * r2 * r2 + k3 * r2 * r2 * r2;
  const double xd = x * radial + 2 * lens.p1 * x * y + lens.p2 * (r2 + 2 * x * x);
  const double yd = y * radial + lens.p1 * (r2 + 2 * y * y) + 2 * lens.p2 * x * y;
  return {fx * xd + lens.cx, fy * yd + lens.cy};
}

inline double CameraSensorDepthDependent::ratioPower(double b, double e) {
  if (e == 0.25) return std::sqrt(std::sqrt(b));
  if (e == 3.0) return b * b * b;
  if (e == 5.0) return b * b * b * b * b;
  if (e == 7.0) return b * b * b * b * b * b * b;
  return std::pow(b, e);
}

}  // namespace Orvo
