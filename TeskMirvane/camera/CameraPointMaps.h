#pragma once
// Point-by-point maps of the camera models that compute projection and undistortion themselves:
// each point of a continuous input (3-D or 2-D points, CV_32F or CV_64F) is read as doubles,
// mapped, and written into an output of either precision. The callers check the arrays first, so
// that refused input raises before an output is touched.

#include <algorithm>
#include <opencv2/core.hpp>

namespace Orvo::camera_points {

template <class In, class Out, class Map>
void mapEach(const cv::Mat& in, cv::Mat& out, size_t n, const Map& map) {
  const In* src = reinterpret_cast<const In*>(in.data);
  Out* dst = reinterpret_cast<Out*>(out.data);
  constexpr int kIn = In::channels;
  for (size_t k = 0; k < n; ++k) {
    double p[kIn];
    for (int c = 0; c < kIn; ++c) p[c] = static_cast<double>(src[k][c]);  // read before write
    double q[2];
    map(p, q);
    dst[k] = Out(static_cast<typename Out::value_type>(q[0]), static_cast<typename Out::value_type>(q[1]));
  }
}

// Maps the n points of `in` (continuous, Cn channels of CV_32F or CV_64F, n points in a row)
// into `out`, already created with n points of 2 channels of CV_32F or CV_64F. `map(p, q)` reads
// Cn doubles at p and writes 2 at q. A non-continuous output is written through a buffer.
template <int Cn, class Map>
void mapPoints(const cv::Mat& in, cv::Mat out, const Map& map) {
  const size_t n = in.total() * in.channels() / Cn;
  cv::Mat work = out.isContinuous() ? out : cv::Mat(out.size(), out.type());
  const bool inFloat = in.depth() == CV_32F, outFloat = out.depth() == CV_32F;
  using InF = cv::Vec<float, Cn>;
  using InD = cv::Vec<double, Cn>;
  if (inFloat && outFloat)
    mapEach<InF, cv::Vec2f>(in, work, n, map);
  else if (inFloat)
    mapEach<InF, cv::Vec2d>(in, work, n, map);
  else if (outFloat)
    mapEach<InD, cv::Vec2f>(in, work, n, map);
  else
    mapEach<InD, cv::Vec2d>(in, work, n, map);
  if (work.data != out.data) work.copyTo(out);
}

// As mapPoints, but `map(p, q, count)` takes up to kPointBlock points at once (p: count x Cn
// doubles, q: count x 2), so that a map whose points each run a long dependent chain of
// operations can interleave the chains of several points.
constexpr int kPointBlock = 8;

template <class In, class Out, int Cn, class Map>
void mapEachBlock(const cv::Mat& in, cv::Mat& out, size_t n, const Map& map) {
  const In* src = reinterpret_cast<const In*>(in.data);
  Out* dst = reinterpret_cast<Out*>(out.data);
  double p[kPointBlock][Cn];
  double q[kPointBlock][2];
  for (size_t start = 0; start < n; start += kPointBlock) {
    const int count = static_cast<int>(std::min<size_t>(kPointBlock, n - start));
    for (int k = 0; k < count; ++k)
      for (int c = 0; c < Cn; ++c) p[k][c] = static_cast<double>(src[start + k][c]);  // read before write
    map(p, q, count);
    for (int k = 0; k < count; ++k)
      dst[start + k] =
          Out(static_cast<typename Out::value_type>(q[k][0]), static_cast<typename Out::value_type>(q[k][1]));
  }
}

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

inline bool isPointDepth(int depth) { return depth == CV_32F || depth == CV_64F; }

// The depth a model writes its points in: a fixed output type's own, else the input's.
inline int outputDepthFor(cv::OutputArray out, int inputDepth) { return out.fixedType() ? out.depth() : inputDepth; }

}  // namespace Orvo::camera_points
