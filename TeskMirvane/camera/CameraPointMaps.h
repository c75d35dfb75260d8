#pragma once
// Point-by-point maps of the camera models that compute projection and undistortion themselves:
// each point of a continuous input (3-D or 2-D points, CV_32F or CV_64F) is read as doubles,
// mapped, and written into an output of either precision. The callers check the arrays first, so
// that refused input raises before an output is touched.

#include <algorithm>
#include <opencv2/core.hpp>

namespace Orvo::camera_points {

// Points handed to a block map at once.
constexpr int kPointBlock = 8;

template <class In, class Out, int Cn, class Map>
void mapEachBlock(const cv::Mat& in, cv::Mat& out, size_t n, const Map& map) {
  const In* src = reinterpret_cast<const In*>(in.data);
  Out* dst = reinterpret_cast<Out*>(out.data);
  double p[kPointBlock][Cn];
  double q[kPointBlock][2];
  for (size_t start = 0; start < n; start += kPointBlock) {
    const int count = static_cast<int>(std::min<size_t>(kPointBlock, n - start));
    // The whole block is read before any of it is written: in and out may share storage.
    for (int k = 0; k < count; ++k)
      for (int c = 0; c < Cn; ++c) p[k][c] = static_cast<double>(src[start + k][c]);
    map(p, q, count);
    for (int k = 0; k < count; ++k)
      dst[start + k] =
          Out(static_cast<typename Out::value_type>(q[k][0]), static_cast<typename Out::value_type>(q[k][1]));
  }
}

// Maps the n points of `in` (continuous, Cn channels of CV_32F or CV_64F, n points in a row)
// into `out`, already created with n points of 2 channels of CV_32F or CV_64F. `map(p, q, count)`
// takes up to kPointBlock points at once (p: count x Cn doubles, q: count x 2), so that a map
// whose points each run a long chain of dependent operations can interleave the chains of
// several points. A non-continuous output is written through a buffer.
template <int Cn, class Map>
void mapPointBlocks(const cv::Mat& in, cv::Mat out, const Map& map) {
  const size_t n = in.total() * in.channels() / Cn;
  cv::Mat work = out.isContinuous() ? out : cv::Mat(out.size(), out.type());
  const bool inFloat = in.depth() == CV_32F, outFloat = out.depth() == CV_32F;
  using InF = cv::Vec<float, Cn>;
  using InD = cv::Vec<double, Cn>;
  if (inFloat && outFloat)
    mapEachBlock<InF, cv::Vec2f, Cn>(in, work, n, map);
  else if (inFloat)
    mapEachBlock<InF, cv::Vec2d, Cn>(in, work, n, map);
  else if (outFloat)
    mapEachBlock<InD, cv::Vec2f, Cn>(in, work, n, map);
  else
    mapEachBlock<InD, cv::Vec2d, Cn>(in, work, n, map);
  if (work.data != out.data) work.copyTo(out);
}

// The same with `map(p, q)` taking one point (Cn doubles at p, 2 written at q).
template <int Cn, class Map>
void mapPoints(const cv::Mat& in, cv::Mat out, const Map& map) {
  mapPointBlocks<Cn>(in, out, [&](const double(*p)[Cn], double(*q)[2], int count) {
    for (int k = 0; k < count; ++k) map(p[k], q[k]);
  });
}

inline bool isPointDepth(int depth) { return depth == CV_32F || depth == CV_64F; }

// The depth a model writes its points in: a fixed output type's own, else the input's.
inline int outputDepthFor(cv::OutputArray out, int inputDepth) { return out.fixedType() ? out.depth() : inputDepth; }

}  // namespace Orvo::camera_points
