// The pinhole model's projection, undistortion and triangulation beside the OpenCV routines a
// user would call instead, on the same points. Each benchmark checks a few of its results after
// timing, so a fast wrong answer does not pass.
#include <benchmark/benchmark.h>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <vector>

#include "TeskBase/SmartPtr.h"
#include "TeskMirvane/camera/SingleCameraCalibration.h"

namespace {

using Orvo::SingleCameraCalibration;
using Tesk_1_1::SmartPtr;

// Parameters shared by the cameras of these benchmarks. Only the x translation and the second
// rotation component vary, which is enough to make a stereo pair from two calls.
SingleCameraCalibration::BasicRepresentationType pinhole(double tx, double ry) {
  SingleCameraCalibration::BasicRepresentationType b;
  b.fx = 1210.5;
  b.fy = 1195.25;
  b.cx = 645.3;
  b.cy = 507.9;
  b.k1 = -0.08;
  b.k2 = 0.03;
  b.p1 = 0.0007;
  b.p2 = -0.0004;
  b.k3 = -0.004;
  b.t0 = tx;
  b.t1 = -0.01;
  b.t2 = 0.05;
  b.r0 = 0.01;
  b.r1 = ry;
  b.r2 = -0.02;
  return b;
}

const SingleCameraCalibration& camera() {
  static const SingleCameraCalibration cam(pinhole(0.12, 0.05));
  return cam;
}

// A model's parameters in the form that cv::projectPoints takes, with the rotation as a vector.
struct Reference {
  cv::Mat K, D, rvec, tvec;
};
// Reads the parameters back from the model instead of repeating the numbers of pinhole(), so
// OpenCV is given what the model reports about itself. Rodrigues turns the rotation matrix into
// the vector form.
Reference referenceOf(const SingleCameraCalibration& cam) {
  Reference r;
  cam.getBestFitCVModel(r.K, r.D);
  cv::Mat R;
  cam.getExtrinsicParameters(R, r.tvec);
  cv::Rodrigues(R, r.rvec);
  return r;
}

// World points in the camera's field of view.
template <class P3>
std::vector<P3> worldPoints(size_t n) {
  // The fixed seed gives the same points for the same n, so the Ours and Reference runs work on
  // identical input.
  cv::RNG rng(99);
  std::vector<P3> pts;
  pts.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const double z = rng.uniform(1.0, 5.0);
    // Scaling x and y by z bounds the viewing direction at each depth: at z = 4, x stays within
    // 1.8 of the axis. With fx = 1210.5 the undistorted column lies between about 101 and 1190.
    // from() then takes the point from the camera's frame to the world.
    const cv::Point3d p = camera().from(cv::Point3d(rng.uniform(-0.45, 0.45) * z, rng.uniform(-0.35, 0.35) * z, z));
    pts.emplace_back(static_cast<decltype(P3::x)>(p.x), static_cast<decltype(P3::x)>(p.y),
                     static_cast<decltype(P3::x)>(p.z));
  }
  return pts;
}

// Makes pixels by projecting world points, so the undistortion benchmarks start from positions
// that the model can really produce.
template <class P2, class P3>
std::vector<P2> imagePoints(size_t n) {
  std::vector<P2> px;
  camera().projectPoints(worldPoints<P3>(n), px, true, false);
  return px;
}

// Compares a sample with a stride of size / 16, but at least 1: 100 points are checked at every
// 6th index, 10000 at every 625th. Lists that are empty or differ in length fail, so a routine
// that wrote nothing does not pass.
template <class P2>
bool samePoints(const std::vector<P2>& a, const std::vector<P2>& b, double tol) {
  if (a.size() != b.size() || a.empty()) return false;
  for (size_t i = 0; i < a.size(); i += std::max<size_t>(1, a.size() / 16))
    if (cv::norm(cv::Point2d(a[i]) - cv::Point2d(b[i])) > tol) return false;
  return true;
}

// ---- projection ------------------------------------------------------------------------------

template <class P2, class P3>
void projectOurs(benchmark::State& state) {
  const auto world = worldPoints<P3>(static_cast<size_t>(state.range(0)));
  std::vector<P2> out;
  for (auto _ : state) {
    camera().projectPoints(world, out, true, false);
    // Keeps the compiler from dropping a call whose result the loop does not read.
    benchmark::DoNotOptimize(out.data());
  }
  const Reference ref = referenceOf(camera());
  std::vector<P2> expected;
  cv::projectPoints(world, ref.rvec, ref.tvec, ref.K, ref.D, expected);
  if (!samePoints(out, expected, 1e-6)) state.SkipWithError("projection differs from cv::projectPoints");
  // range(0) is the number of points per iteration, so the rate is shown in points per second.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

template <class P2, class P3>
void projectReference(benchmark::State& state) {
  const auto world = worldPoints<P3>(static_cast<size_t>(state.range(0)));
  const Reference ref = referenceOf(camera());
  std::vector<P2> out;
  for (auto _ : state) {
    cv::projectPoints(world, ref.rvec, ref.tvec, ref.K, ref.D, out);
    benchmark::DoNotOptimize(out.data());
  }
  // The roles are swapped here: the model runs once, untimed, to check OpenCV's result.
  std::vector<P2> ours;
  camera().projectPoints(world, ours, true, false);
  if (!samePoints(out, ours, 1e-6)) state.SkipWithError("reference differs from the model");
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// ---- undistortion ----------------------------------------------------------------------------

template <class P2, class P3>
void undistortOurs(benchmark::State& state) {
  const auto px = imagePoints<P2, P3>(static_cast<size_t>(state.range(0)));
  std::vector<P2> out;
  for (auto _ : state) {
    camera().undistortPoints(px, out, cv::noArray());
    benchmark::DoNotOptimize(out.data());
  }
  const Reference ref = referenceOf(camera());
  std::vector<P2> expected;
  // With no new camera matrix given, OpenCV returns normalised coordinates, not pixels.
  cv::undistortPoints(px, expected, ref.K, ref.D);
  // A tolerance of 0 demands that the sampled points are equal, where projection allows 1e-6 px.
  if (!samePoints(out, expected, 0.0)) state.SkipWithError("undistortion differs from cv::undistortPoints");
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

template <class P2, class P3>
void undistortReference(benchmark::State& state) {
  const auto px = imagePoints<P2, P3>(static_cast<size_t>(state.range(0)));
  const Reference ref = referenceOf(camera());
  std::vector<P2> out;
  for (auto _ : state) {
    cv::undistortPoints(px, out, ref.K, ref.D);
    benchmark::DoNotOptimize(out.data());
  }
  std::vector<P2> ours;
  camera().undistortPoints(px, ours, cv::noArray());
  if (!samePoints(out, ours, 0.0)) state.SkipWithError("reference differs from the model");
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// ---- triangulation ---------------------------------------------------------------------------

struct StereoData {
  SmartPtr<const SingleCameraCalibration> left, right;
  std::vector<cv::Point3d> truth;
  // Entry i of p1 and p2 is the pixel of truth[i] in the left and the right camera.
  std::vector<cv::Vec2f> p1, p2;
};

StereoData stereoData(size_t n) {
  StereoData d;
  d.left = new SingleCameraCalibration(pinhole(0.12, 0.05));
  d.right = new SingleCameraCalibration(pinhole(-0.28, -0.1));
  // The points are drawn in front of camera(), which has the same parameters as left. Whether they
  // fall inside the right camera's image is not tested.
  d.truth = worldPoints<cv::Point3d>(n);
  // The pairs carry pointers to the output lists, so the loop fills the members of d itself.
  for (const auto& [cam, out] : {std::pair{d.left, &d.p1}, std::pair{d.right, &d.p2}}) {
    std::vector<cv::Point2d> px;
    cam->projectPoints(d.truth, px, true, false);
    // Projection runs in double and the pixels are then rounded to float, so the triangulated
    // points cannot match the truth exactly.
    for (const auto& p : px) out->emplace_back(static_cast<float>(p.x), static_cast<float>(p.y));
  }
  return d;
}

// Samples like samePoints, with a fixed limit of 1e-3 in world units.
bool nearTruth(const std::vector<cv::Point3d>& got, const std::vector<cv::Point3d>& truth) {
  if (got.size() != truth.size() || got.empty()) return false;
  for (size_t i = 0; i < got.size(); i += std::max<size_t>(1, got.size() / 16))
    if (cv::norm(got[i] - truth[i]) > 1e-3) return false;
  return true;
}

void stereoOurs(benchmark::State& state) {
  const StereoData d = stereoData(static_cast<size_t>(state.range(0)));
  std::vector<Tesk_1_1::Vec3d<double>> pts;
  for (auto _ : state) {
    d.left->stereoIntersect(d.right, d.p1, d.p2, pts, nullptr);
    benchmark::DoNotOptimize(pts.data());
  }
  std::vector<cv::Point3d> got;
  // Converted after the loop, so that the change of point type is not timed.
  for (const auto& p : pts) got.emplace_back(p.x, p.y, p.z);
  if (!nearTruth(got, d.truth)) state.SkipWithError("triangulated points are off");
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// What a user would write with OpenCV: undistort both point lists, triangulate linearly with
// the two [R | t] matrices, divide by w.
void stereoReference(benchmark::State& state) {
  const StereoData d = stereoData(static_cast<size_t>(state.range(0)));
  const Reference l = referenceOf(*d.left), r = referenceOf(*d.right);
  // Builds a 3x4 matrix without K, because undistortPoints already returns normalised coordinates.
  // Both matrices start from the world frame, so the triangulated points can be compared with the
  // truth directly.
  auto projection = [](const Reference& ref) {
    cv::Mat R, P;
    cv::Rodrigues(ref.rvec, R);
    cv::hconcat(R, ref.tvec.reshape(1, 3), P);
    return P;
  };
  const cv::Mat P1 = projection(l), P2 = projection(r);
  std::vector<cv::Point3d> got;
  for (auto _ : state) {
    std::vector<cv::Point2f> n1, n2;
    cv::undistortPoints(d.p1, n1, l.K, l.D);
    cv::undistortPoints(d.p2, n2, r.K, r.D);
    cv::Mat X;
    cv::triangulatePoints(P1, P2, n1, n2, X);
    // triangulatePoints returns one point per column, while the conversion expects one per row.
    cv::Mat Xt = X.t();
    cv::Mat euclidean;
    cv::convertPointsFromHomogeneous(Xt, euclidean);
    euclidean.convertTo(got, CV_64F);
    benchmark::DoNotOptimize(got.data());
  }
  if (!nearTruth(got, d.truth)) state.SkipWithError("triangulated points are off");
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The small count brings out the fixed cost of a call, the large one the cost per point.
void sizes(benchmark::internal::Benchmark* b) { b->Arg(100)->Arg(10000)->Arg(1000000)->Unit(benchmark::kMicrosecond); }

BENCHMARK(projectOurs<cv::Point2d, cv::Point3d>)->Name("BM_ProjectPoints/Ours/double")->Apply(sizes);
BENCHMARK(projectReference<cv::Point2d, cv::Point3d>)->Name("BM_ProjectPoints/Reference/double")->Apply(sizes);
BENCHMARK(projectOurs<cv::Point2f, cv::Point3f>)->Name("BM_ProjectPoints/Ours/float")->Apply(sizes);
BENCHMARK(projectReference<cv::Point2f, cv::Point3f>)->Name("BM_ProjectPoints/Reference/float")->Apply(sizes);
BENCHMARK(undistortOurs<cv::Point2d, cv::Point3d>)->Name("BM_UndistortPoints/Ours/double")->Apply(sizes);
BENCHMARK(undistortReference<cv::Point2d, cv::Point3d>)->Name("BM_UndistortPoints/Reference/double")->Apply(sizes);
BENCHMARK(undistortOurs<cv::Point2f, cv::Point3f>)->Name("BM_UndistortPoints/Ours/float")->Apply(sizes);
BENCHMARK(undistortReference<cv::Point2f, cv::Point3f>)->Name("BM_UndistortPoints/Reference/float")->Apply(sizes);
// One variant is enough for stereo: StereoData fixes float pixels and double world points.
BENCHMARK(stereoOurs)->Name("BM_StereoIntersect/Ours")->Apply(sizes);
BENCHMARK(stereoReference)->Name("BM_StereoIntersect/Reference")->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();
