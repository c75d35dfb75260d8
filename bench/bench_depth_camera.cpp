// The depth-dependent camera family beside the OpenCV routines a user would call instead:
// projection and undistortion with a depth constant of 0 and with one (cv::projectPoints and
// cv::undistortPoints at the reference camera), the look-up table's build (cv::initUndistortRectifyMap
// of the same image, cv::undistortPoints of all its pixels) and its lookup (cv::undistortPoints,
// and for time only cv::remap of the table). Each benchmark checks a few of its results after
// timing, against OpenCV at the camera scaled to the point's depth or against the model's own
// iterative undistortion.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "TeskBase/SmartPtr.h"
#include "TeskMirvane/camera/CameraSensorDepthDependent.h"
#include "TeskMirvane/camera/CameraSensorLUT.h"

namespace {

using Orvo::CameraSensorDepthDependent;
using Orvo::CameraSensorLUT;
using Tesk_1_1::SmartPtr;
using Basic = CameraSensorDepthDependent::BasicRepresentationType;

// The fields are filled by position, so this list has to keep the order in which the struct
// declares them. Only the last value varies, so two models built from different depth constants
// share the same intrinsics, distortion and pose.
Basic values(double depthConstant) {
  return {1210.5, 1195.25, 645.3, 507.9, -0.08, 0.03, 0.0007, -0.0004, -0.004, 0.12,
          -0.01,  0.05,    0.01,  0.05,  -0.02, 0.25, 3.0,    5.0,     1.5,    depthConstant};
}

// Goes through the model's own basicToParams, so the vector has the layout that
// initFromParamsVector reads back in model().
std::vector<double> vectorOf(const Basic& b) {
  std::vector<double> v;
  CameraSensorDepthDependent::basicToParams(b, v);
  return v;
}

template <class Model>
SmartPtr<Model> model(double depthConstant) {
  // The identity matrix and empty arrays only satisfy the constructor; the benchmark's parameters
  // arrive with initFromParamsVector on the next line.
  SmartPtr<Model> cam(new Model(cv::Mat::eye(3, 3, CV_64F), cv::noArray(), cv::noArray(), cv::noArray()));
  cam->initFromParamsVector(vectorOf(values(depthConstant)));
  return cam;
}

// Both models are built on the first call, whichever one is asked for, and then kept for the whole
// run. The benchmarks that use worldPoints() reach this before their timed loop, so building the
// models is not part of their time.
const CameraSensorDepthDependent& camera(bool withDepth) {
  static const SmartPtr<CameraSensorDepthDependent> flat = model<CameraSensorDepthDependent>(0.0);
  static const SmartPtr<CameraSensorDepthDependent> deep = model<CameraSensorDepthDependent>(0.3);
  return withDepth ? *deep : *flat;
}

const CameraSensorLUT& lookupCamera() {
  static const SmartPtr<CameraSensorLUT> cam = model<CameraSensorLUT>(0.3);
  return *cam;
}

struct Reference {
  cv::Mat K, D, rvec, tvec;
};

// The pinhole camera a point at camera-frame depth z sees (z < 0: the reference camera).
Reference referenceAt(double depthConstant, double z) {
  // With a depth constant of 0 the ratio below is (ref * z) / (z * ref) = 1 at any depth, so all
  // three factors stay 1. The same happens at z equal to the reference depth, where numerator and
  // denominator coincide.
  const Basic b = values(depthConstant);
  Reference r;
  double s = 1, k1 = 1, k2 = 1;
  if (z > 0) {
    const double ratio =
        ((b.ddReferenceDepth - b.ddDepthConstant) * z) / ((z - b.ddDepthConstant) * b.ddReferenceDepth);
    // The powers act on the focal lengths, k1 and k2 only; the principal point, p1, p2, k3 and the
    // pose do not change with depth. The factor for k2 is the reciprocal of its power, unlike the
    // other two.
    s = std::pow(ratio, b.ddFocalExponent);
    k1 = std::pow(ratio, b.ddK1Exponent);
    k2 = 1 / std::pow(ratio, b.ddK2Exponent);
  }
  r.K = (cv::Mat_<double>(3, 3) << b.fx * s, 0, b.cx, 0, b.fy * s, b.cy, 0, 0, 1);
  r.D = (cv::Mat_<double>(5, 1) << b.k1 * k1, b.k2 * k2, b.p1, b.p2, b.k3);
  r.rvec = (cv::Mat_<double>(3, 1) << b.r0, b.r1, b.r2);
  r.tvec = (cv::Mat_<double>(3, 1) << b.t0, b.t1, b.t2);
  return r;
}

// Has to return the same two constants that camera() builds its models with, otherwise the
// reference and the model describe different cameras.
double depthConstant(bool withDepth) { return withDepth ? 0.3 : 0.0; }

std::vector<cv::Point3d> worldPoints(size_t n) {
  // The fixed seed gives every benchmark of the same size the same points, so the paired timings
  // work on equal input.
  cv::RNG rng(99);
  std::vector<cv::Point3d> pts;
  pts.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const double z = rng.uniform(1.0, 5.0);
    // x and y grow with z, which keeps the normalised coordinates within 0.45 and 0.35. Before
    // distortion, u then lies within 1210.5 * 0.45 = 545 px of the principal point at 645.3.
    // Points are drawn in the camera frame and moved to the world with the flat model; the deep
    // model has the same pose, so depths stay between 1 and 5 for both, clear of the 0.3 where the
    // ratio's denominator reaches zero.
    pts.push_back(camera(false).from(cv::Point3d(rng.uniform(-0.45, 0.45) * z, rng.uniform(-0.35, 0.35) * z, z)));
  }
  return pts;
}

// Projecting with the same model that later undistorts the pixels gives each pixel a known world
// point, whose depth undistortOurs passes back in.
std::vector<cv::Point2d> imagePoints(const std::vector<cv::Point3d>& world, bool withDepth) {
  std::vector<cv::Point2d> px;
  camera(withDepth).projectPoints(world, px, true, false);
  return px;
}

// Limits the checks to about 16 points: 10000 gives a step of 625 and 1000000 a step of 62500. The
// lower bound of 1 keeps the loops advancing when n is below 16.
size_t stride(size_t n) { return std::max<size_t>(1, n / 16); }

// ---- projection ------------------------------------------------------------------------------

void projectOurs(benchmark::State& state, bool withDepth) {
  const auto world = worldPoints(static_cast<size_t>(state.range(0)));
  std::vector<cv::Point2d> out;
  for (auto _ : state) {
    camera(withDepth).projectPoints(world, out, true, false);
    benchmark::DoNotOptimize(out.data());
  }
  for (size_t i = 0; i < world.size(); i += stride(world.size())) {
    // cv::projectPoints takes one camera for all its points, so each sampled point gets a camera
    // of its own, scaled to the depth found by to().
    const Reference ref = referenceAt(depthConstant(withDepth), camera(withDepth).to(world[i]).z);
    std::vector<cv::Point2d> expected;
    cv::projectPoints(std::vector<cv::Point3d>{world[i]}, ref.rvec, ref.tvec, ref.K, ref.D, expected);
    // The size is tested first, so out[i] is read only when the output has one entry per input.
    // The tolerance is in pixels.
    if (out.size() != world.size() || cv::norm(out[i] - expected[0]) > 1e-9) {
      state.SkipWithError("projection differs from cv::projectPoints at the scaled camera");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void projectReference(benchmark::State& state, bool withDepth) {
  const auto world = worldPoints(static_cast<size_t>(state.range(0)));
  // A negative z skips the scaling, so the depth constant has no effect here and the flat and deep
  // registrations time the same OpenCV work. That is also why the check below can use the flat
  // model in both cases.
  const Reference ref = referenceAt(depthConstant(withDepth), -1);
  std::vector<cv::Point2d> out;
  for (auto _ : state) {
    cv::projectPoints(world, ref.rvec, ref.tvec, ref.K, ref.D, out);
    benchmark::DoNotOptimize(out.data());
  }
  std::vector<cv::Point2d> ours;
  camera(false).projectPoints(world, ours, true, false);
  if (out.size() != ours.size() || cv::norm(out[0] - ours[0]) > 1e-9) state.SkipWithError("reference is off");
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// ---- undistortion ----------------------------------------------------------------------------

void undistortOurs(benchmark::State& state, bool withDepth) {
  const auto world = worldPoints(static_cast<size_t>(state.range(0)));
  const auto px = imagePoints(world, withDepth);
  std::vector<cv::Point2d> out;
  for (auto _ : state) {
    // The world points are the source of depth: each pixel is undistorted with the camera scaled
    // for its own point.
    camera(withDepth).undistortPoints(px, out, world);
    benchmark::DoNotOptimize(out.data());
  }
  for (size_t i = 0; i < px.size(); i += stride(px.size())) {
    const Reference ref = referenceAt(depthConstant(withDepth), camera(withDepth).to(world[i]).z);
    std::vector<cv::Point2d> expected;
    // Without a new camera matrix OpenCV returns normalised coordinates, so the tolerance of 1e-12
    // below corresponds to about 1.2e-9 px at fx = 1210.5.
    cv::undistortPoints(std::vector<cv::Point2d>{px[i]}, expected, ref.K, ref.D);
    if (out.size() != px.size() || cv::norm(out[i] - expected[0]) > 1e-12) {
      state.SkipWithError("undistortion differs from cv::undistortPoints at the scaled camera");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void undistortReference(benchmark::State& state, bool withDepth) {
  const auto world = worldPoints(static_cast<size_t>(state.range(0)));
  const auto px = imagePoints(world, withDepth);
  const Reference ref = referenceAt(depthConstant(withDepth), -1);
  std::vector<cv::Point2d> out;
  for (auto _ : state) {
    cv::undistortPoints(px, out, ref.K, ref.D);
    benchmark::DoNotOptimize(out.data());
  }
  std::vector<cv::Point2d> ours;
  // Passing no world points leaves the model without depths, and the check expects it to agree
  // with the unscaled camera. In the deep case the pixels were projected with scaled cameras, so
  // this compares two equal computations and does not recover the original rays.
  camera(withDepth).undistortPoints(px, ours, cv::noArray());
  if (out.size() != ours.size() || cv::norm(out[0] - ours[0]) > 1e-12) state.SkipWithError("reference is off");
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// ---- look-up table: build --------------------------------------------------------------------

const cv::Size kImage(CameraSensorLUT::kLookupWidth, CameraSensorLUT::kLookupHeight);

// x is the outer loop, so pixel (x, y) sits at index x * height + y. lookupRemapReference copies
// the results into a matrix with one row per x and depends on this order.
std::vector<cv::Point2f> allPixels() {
  std::vector<cv::Point2f> px;
  px.reserve(size_t(kImage.area()));
  for (int x = 0; x < kImage.width; ++x)
    for (int y = 0; y < kImage.height; ++y) px.emplace_back(float(x), float(y));
  return px;
}

// The table holds the iterative undistortion of each integer pixel.
bool tableHoldsTheIterativeUndistortion(const CameraSensorLUT& lut) {
  const std::vector<cv::Point2f> px{{0, 0}, {640, 512}, {1279, 1023}, {17, 1000}, {1200, 33}};
  std::vector<cv::Point2f> looked, iterated;
  lut.undistortPoints(px, looked, cv::noArray());
  camera(true).undistortPoints(px, iterated, cv::noArray());
  // The comparison is exact, without a tolerance: a lookup at a whole pixel has to give back the
  // very float that the iteration produced, with nothing added by interpolation.
  return looked == iterated;
}

void tableOurs(benchmark::State& state) {
  // Uses its own model instead of lookupCamera(), because the timed loop initialises it again in
  // each iteration. The parameter vector is prepared outside the loop, so only the initialisation
  // is timed.
  SmartPtr<CameraSensorLUT> lut = model<CameraSensorLUT>(0.3);
  const std::vector<double> v = vectorOf(values(0.3));
  for (auto _ : state) benchmark::DoNotOptimize(lut->initFromParamsVector(v));
  if (!tableHoldsTheIterativeUndistortion(*lut)) state.SkipWithError("table differs from the iterative undistortion");
  state.SetItemsProcessed(state.iterations() * kImage.area());
}

void tableRemapReference(benchmark::State& state) {
  const Reference ref = referenceAt(0.3, -1);
  cv::Mat map1, map2;
  for (auto _ : state) {
    // OpenCV's map runs the other way from the table: for each undistorted pixel it applies the
    // distortion formula directly, with no iteration. Its values therefore cannot be compared with
    // the table's, and the check looks only at the principal point. CV_32FC2 puts both coordinates
    // in map1.
    cv::initUndistortRectifyMap(ref.K, ref.D, cv::noArray(), ref.K, kImage, CV_32FC2, map1, map2);
    benchmark::DoNotOptimize(map1.data);
  }
  // The principal point maps onto itself.
  const cv::Vec2f centre = map1.at<cv::Vec2f>(508, 645);
  // Row 508 and column 645 are the whole pixel nearest to (645.3, 507.9), at most 0.3 px off on
  // either axis, so a bound of 1 px is enough.
  if (map1.size() != kImage || std::abs(centre[0] - 645.3f) > 1.0f || std::abs(centre[1] - 507.9f) > 1.0f)
    state.SkipWithError("map is off");
  state.SetItemsProcessed(state.iterations() * kImage.area());
}

void tablePointsReference(benchmark::State& state) {
  const Reference ref = referenceAt(0.3, -1);
  const std::vector<cv::Point2f> px = allPixels();
  std::vector<cv::Point2f> out;
  for (auto _ : state) {
    cv::undistortPoints(px, out, ref.K, ref.D);
    benchmark::DoNotOptimize(out.data());
  }
  std::vector<cv::Point2f> ours;
  lookupCamera().undistortPoints(std::vector<cv::Point2f>{px[12345]}, ours, cv::noArray());
  // The points are floats here, so the bound is wider than in the double benchmarks: 1e-6
  // normalised is about 0.0012 px.
  if (out.size() != px.size() || cv::norm(out[12345] - ours[0]) > 1e-6) state.SkipWithError("reference is off");
  state.SetItemsProcessed(state.iterations() * kImage.area());
}

// ---- look-up table: lookup -------------------------------------------------------------------

std::vector<cv::Point2f> subPixels(size_t n) {
  // The seed is fixed so that the table, cv::undistortPoints and cv::remap all look up the same
  // points. The upper limits are the last whole pixel, so a point does not fall outside the grid
  // the table covers.
  cv::RNG rng(7);
  std::vector<cv::Point2f> px;
  px.reserve(n);
  for (size_t i = 0; i < n; ++i)
    px.emplace_back(rng.uniform(0.0f, kImage.width - 1.0f), rng.uniform(0.0f, kImage.height - 1.0f));
  return px;
}

// Within 1e-3 px (normalised error times fx) of the model's own iterative undistortion.
bool nearIterative(const std::vector<cv::Point2f>& px, const std::vector<cv::Point2f>& got, double tolerancePx) {
  if (got.size() != px.size()) return false;
  std::vector<cv::Point2f> sample, expected;
  for (size_t i = 0; i < px.size(); i += stride(px.size())) sample.push_back(px[i]);
  camera(true).undistortPoints(sample, expected, cv::noArray());
  // Walks with the same step as the loop that filled the sample, so expected[k] belongs to got[i].
  // Multiplying by fx turns the normalised error into pixels: 1e-3 px allows about 8.3e-7.
  for (size_t k = 0, i = 0; k < sample.size(); ++k, i += stride(px.size()))
    if (cv::norm(got[i] - expected[k]) * values(0.3).fx > tolerancePx) return false;
  return true;
}

void lookupOurs(benchmark::State& state) {
  const auto px = subPixels(static_cast<size_t>(state.range(0)));
  std::vector<cv::Point2f> out;
  for (auto _ : state) {
    lookupCamera().undistortPoints(px, out, cv::noArray());
    benchmark::DoNotOptimize(out.data());
  }
  if (!nearIterative(px, out, 1e-3)) state.SkipWithError("lookup is off the iterative undistortion");
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void lookupUndistortReference(benchmark::State& state) {
  const auto px = subPixels(static_cast<size_t>(state.range(0)));
  const Reference ref = referenceAt(0.3, -1);
  std::vector<cv::Point2f> out;
  for (auto _ : state) {
    cv::undistortPoints(px, out, ref.K, ref.D);
    benchmark::DoNotOptimize(out.data());
  }
  if (!nearIterative(px, out, 1e-3)) state.SkipWithError("reference is off");
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// cv::remap of the table (rows over x, columns over y) at the points: for time only, its
// interpolation weights are quantised to 1/32 of a pixel.
void lookupRemapReference(benchmark::State& state) {
  const auto px = subPixels(static_cast<size_t>(state.range(0)));
  // The table itself, from all integer pixels through the model.
  cv::Mat table(kImage.width, kImage.height, CV_32FC2);
  {
    // Both vectors are in the order of allPixels(), y running fastest, which matches a row-major
    // matrix of width rows and height columns. The single copy works because a newly allocated
    // cv::Mat has no gaps between its rows.
    std::vector<cv::Point2f> all = allPixels(), n;
    lookupCamera().undistortPoints(all, n, cv::noArray());
    std::memcpy(table.data, n.data(), n.size() * sizeof(cv::Point2f));
  }
  // cv::remap takes maps of fewer than 32767 rows and columns: the points in rows of 100.
  cv::Mat map(static_cast<int>(px.size() / 100), 100, CV_32FC2);
  // A remap entry is (column, row). The table has y along its columns and x along its rows, so the
  // coordinates are swapped. The flat index runs over the whole map, so the number of points has
  // to be a multiple of 100.
  for (size_t i = 0; i < px.size(); ++i) map.ptr<cv::Vec2f>()[i] = cv::Vec2f(px[i].y, px[i].x);
  cv::Mat out;
  for (auto _ : state) {
    cv::remap(table, out, map, cv::noArray(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    benchmark::DoNotOptimize(out.data);
  }
  std::vector<cv::Point2f> got(px.size());
  // The output takes its size from the map and its type from the table, so it holds one pair of
  // floats per point. If the count differs, got keeps its zeros and the check below judges those.
  if (out.total() == px.size()) std::memcpy(got.data(), out.data, px.size() * sizeof(cv::Point2f));
  // The tolerance is 50 times that of the other lookups, to leave room for the coarser
  // interpolation weights.
  if (!nearIterative(px, got, 0.05)) state.SkipWithError("remap of the table is off");
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Runs the same lookup under a second name, so that the remap reference has a partner to be
// compared with.
void lookupRemapOurs(benchmark::State& state) { lookupOurs(state); }

// Both sizes divide by 100, as the remap benchmark needs, giving maps of 100 and 10000 rows, below
// OpenCV's limit.
void sizes(benchmark::internal::Benchmark* b) { b->Arg(10000)->Arg(1000000)->Unit(benchmark::kMicrosecond); }

BENCHMARK_CAPTURE(projectOurs, flat, false)->Name("BM_DepthProject/Ours/c0")->Apply(sizes);
BENCHMARK_CAPTURE(projectReference, flat, false)->Name("BM_DepthProject/Reference/c0")->Apply(sizes);
BENCHMARK_CAPTURE(projectOurs, deep, true)->Name("BM_DepthProject/Ours/depth")->Apply(sizes);
BENCHMARK_CAPTURE(projectReference, deep, true)->Name("BM_DepthProject/Reference/depth")->Apply(sizes);
BENCHMARK_CAPTURE(undistortOurs, flat, false)->Name("BM_DepthUndistort/Ours/c0")->Apply(sizes);
BENCHMARK_CAPTURE(undistortReference, flat, false)->Name("BM_DepthUndistort/Reference/c0")->Apply(sizes);
BENCHMARK_CAPTURE(undistortOurs, deep, true)->Name("BM_DepthUndistort/Ours/depth")->Apply(sizes);
BENCHMARK_CAPTURE(undistortReference, deep, true)->Name("BM_DepthUndistort/Reference/depth")->Apply(sizes);
// tableOurs is registered twice, once beside each of the two OpenCV routines it is compared with.
BENCHMARK(tableOurs)->Name("BM_LutTable/Ours/initUndistortRectifyMap")->Unit(benchmark::kMillisecond);
BENCHMARK(tableRemapReference)->Name("BM_LutTable/Reference/initUndistortRectifyMap")->Unit(benchmark::kMillisecond);
BENCHMARK(tableOurs)->Name("BM_LutTable/Ours/undistortPoints")->Unit(benchmark::kMillisecond);
BENCHMARK(tablePointsReference)->Name("BM_LutTable/Reference/undistortPoints")->Unit(benchmark::kMillisecond);
BENCHMARK(lookupOurs)->Name("BM_LutLookup/Ours/undistortPoints")->Apply(sizes);
BENCHMARK(lookupUndistortReference)->Name("BM_LutLookup/Reference/undistortPoints")->Apply(sizes);
BENCHMARK(lookupRemapOurs)->Name("BM_LutLookup/Ours/remap")->Apply(sizes);
BENCHMARK(lookupRemapReference)->Name("BM_LutLookup/Reference/remap")->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();
