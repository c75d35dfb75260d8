// The fisheye, simple pinhole and correction-table cameras beside what a user would call instead
// (OpenCV's fisheye module, cv::projectPoints / cv::undistortPoints, the plain pinhole model),
// and the correction-table fit beside OpenCV's SVD solve of the same least-squares system. Each
// benchmark checks a few of its results after timing, so a fast wrong answer does not pass.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <cmath>
#include <cstdio>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <vector>

#include "TeskBase/SmartPtr.h"
#include "TeskMirvane/camera/CameraSensorFisheyeCV.h"
#include "TeskMirvane/camera/CameraSensorSimpleCV.h"
#include "TeskMirvane/camera/SingleCameraCalibration.h"
#include "TeskMirvane/camera/SingleCameraCalibration_01.h"
#include "TeskMirvane/camera/TableBasedDistortionCorrection.h"
#include "TeskMirvane/persistence/ModuleEntry.h"
#include "TeskMirvane/persistence/SingleCalibrationContainer.h"
#include "TeskMirvane/persistence/SingleCalibrationContainer_01.h"
#include "TeskPlatform/ModuleLoader.h"

namespace {

using Orvo::TableBasedDistortionCorrection;
using Tesk_1_1::SmartPtr;
using Mesh = TableBasedDistortionCorrection::Mesh;
using Value = TableBasedDistortionCorrection::Value;

// ---- cameras -------------------------------------------------------------------------------

struct Pinhole {
  // K holds fx, 0, cx, then 0, fy, cy; D holds k1, k2, p1, p2, k3 in OpenCV's order.
  cv::Mat K = (cv::Mat_<double>(3, 3) << 1210.5, 0, 645.3, 0, 1195.25, 507.9, 0, 0, 1);
  cv::Mat D = (cv::Mat_<double>(5, 1) << -0.08, 0.03, 0.0007, -0.0004, -0.004);
  cv::Vec3d rvec{0.01, 0.05, -0.02}, tvec{0.12, -0.01, 0.05};
};

struct Fisheye {
  cv::Mat K = (cv::Mat_<double>(3, 3) << 610.5, 0, 641.3, 0, 604.25, 509.8, 0, 0, 1);
  // OpenCV's fisheye model takes four radial coefficients and no tangential ones, unlike the five
  // above.
  cv::Vec4d D{-0.013, 0.004, -0.0012, 0.0002};
  cv::Vec3d rvec{0.01, 0.05, -0.02}, tvec{0.12, -0.01, 0.05};
};

// Built once from a default Fisheye. The benchmarks hand OpenCV another default Fisheye, so
// changing the numbers in the struct changes both sides together.
const Orvo::CameraSensorFisheyeCV& fisheye() {
  static const Fisheye f;
  static const Orvo::CameraSensorFisheyeCV cam(f.K, cv::Mat(f.D), cv::Mat(f.rvec), cv::Mat(f.tvec));
  return cam;
}

const Orvo::CameraSensorSimpleCV& simplePinhole() {
  static const Pinhole p;
  static const Orvo::CameraSensorSimpleCV cam(p.K, p.D, cv::Mat(p.rvec), cv::Mat(p.tvec));
  return cam;
}

// The same numbers as simplePinhole() in the model that the table camera is compared with.
const Orvo::SingleCameraCalibration& pinhole() {
  static const Pinhole p;
  static const Orvo::SingleCameraCalibration cam(p.K, p.D, cv::Mat(p.rvec), cv::Mat(p.tvec));
  return cam;
}

// A displacement in pixels that points away from (640, 512) and grows with the cube of the
// distance r: 1.5 * (r / 800)^3. At r = 400 it is 0.1875 px. In a corner of the 1280 x 1024 sensor
// r is about 820 and the displacement about 1.61 px, which stays below the 1.7 that the table
// benchmarks allow.
cv::Point2d radialField(const cv::Point2d& p) {
  const cv::Point2d d = p - cv::Point2d(640, 512);
  return 1.5 * (d.dot(d) / (800.0 * 800.0)) * d / 800.0;
}

// Samples the field at the mesh nodes and keeps the order in which getInterpolationPts lists them,
// so value i belongs to node i.
std::vector<Value> nodeValues(const Mesh& mesh) {
  std::vector<Value> values;
  for (const auto& n : TableBasedDistortionCorrection::getInterpolationPts(mesh)) {
    const cv::Point2d v = radialField(cv::Point2d(n.x, n.y));
    values.emplace_back(v.x, v.y);
  }
  return values;
}

// The same pinhole with a correction table over the 1280 x 1024 sensor, built from a stored
// calibration as a host builds it.
const Orvo::SingleCameraCalibration_01& tablePinhole() {
  static const SmartPtr<const Orvo::SingleCameraCalibration_01> cam = [] {
    const Mesh mesh(1280, 1024, 10);
    const Pinhole p;
    cv::Mat R;
    cv::Rodrigues(p.rvec, R);
    SmartPtr<Orvo::SingleCalibrationContainer> outer(new Orvo::SingleCalibrationContainer);
    outer->init(0, nullptr);
    // Must agree with the child name calib_01 used below, since the name is formed from the major
    // version.
    outer->majorVersion(1);
    SmartPtr<Orvo::SingleCalibrationContainer_01> calib(new Orvo::SingleCalibrationContainer_01);
    // Has to come before setMatDistortionRT, which throws when the matrix children are missing.
    calib->init(0, nullptr);
    calib->setMatDistortionRT(p.K, p.D, R, cv::Mat(p.tvec));
    calib->sensorResolution(Tesk_1_1::SVec2d<unsigned int>(mesh.x, mesh.y));
    calib->tableBasedCorrPtsInOneRow(static_cast<int>(mesh.z));
    calib->tableBasedCorrValues(nodeValues(mesh));
    outer->addField(calib.get(), L"calib_01", Orvo::AttrContainer::kDynamicFieldFlags);
    return SmartPtr<const Orvo::SingleCameraCalibration_01>(new Orvo::SingleCameraCalibration_01(outer));
  }();
  return *cam;
}

// World points in the field of view of a camera (camera-frame directions up to about 45 degrees).
std::vector<cv::Point3d> worldPoints(const Orvo::CameraSensor& cam, size_t n, double spread) {
  // Seeded the same way on each call, so the timed and the reference benchmark of a pair get the
  // same points.
  cv::RNG rng(99);
  std::vector<cv::Point3d> pts;
  pts.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const double z = rng.uniform(1.0, 5.0);
    // spread is the tangent of the widest horizontal angle: 1.0 means 45 degrees, 0.45 about 24.
    // The vertical range is 0.8 of that.
    pts.push_back(cam.from(cv::Point3d(rng.uniform(-spread, spread) * z, rng.uniform(-0.8, 0.8) * spread * z, z)));
  }
  return pts;
}

// Checks about 16 evenly spaced points and fails on empty or unequal lists. The test is written as
// !(d <= tol) because comparisons with NaN are false: a NaN result fails here, whereas d > tol
// would let it through.
bool samePoints(const std::vector<cv::Point2d>& a, const std::vector<cv::Point2d>& b, double tol) {
  if (a.size() != b.size() || a.empty()) return false;
  for (size_t i = 0; i < a.size(); i += std::max<size_t>(1, a.size() / 16))
    if (!(cv::norm(a[i] - b[i]) <= tol)) return false;
  return true;
}

// Runs `ours` and `reference` over the same points, times one of them, and checks that both
// agree within tol.
template <class Ours, class Reference>
void pointPair(benchmark::State& state, bool timeOurs, const Ours& ours, const Reference& reference, double tol) {
  // The vector is handed to the same callable again and again, so a callable must replace its
  // contents; appending would make the sizes differ in the check below.
  std::vector<cv::Point2d> out;
  for (auto _ : state) {
    if (timeOurs)
      ours(out);
    else
      reference(out);
    benchmark::DoNotOptimize(out.data());
  }
  // The side that was not timed runs once, after the loop, and so adds nothing to the measurement.
  std::vector<cv::Point2d> other;
  if (timeOurs)
    reference(other);
  else
    ours(other);
  if (!samePoints(out, other, tol)) state.SkipWithError("results differ from the other side");
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// ---- fisheye -------------------------------------------------------------------------------

void fisheyeProject(benchmark::State& state, bool timeOurs) {
  static const Fisheye f;
  // The full spread of 1.0 exercises the wide angles for which the fisheye model exists.
  const auto world = worldPoints(fisheye(), static_cast<size_t>(state.range(0)), 1.0);
  pointPair(
      state, timeOurs, [&](std::vector<cv::Point2d>& out) { fisheye().projectPoints(world, out, true, false); },
      [&](std::vector<cv::Point2d>& out) { cv::fisheye::projectPoints(world, out, f.rvec, f.tvec, f.K, f.D); }, 1e-9);
}

void fisheyeUndistort(benchmark::State& state, bool timeOurs) {
  static const Fisheye f;
  std::vector<cv::Point2d> px;
  fisheye().projectPoints(worldPoints(fisheye(), static_cast<size_t>(state.range(0)), 1.0), px, true, false);
  // Both sides return normalised coordinates, so the tolerance is not in pixels: 1e-11 times the
  // focal length of 610.5 is about 6e-9 px.
  pointPair(
      state, timeOurs, [&](std::vector<cv::Point2d>& out) { fisheye().undistortPoints(px, out, cv::noArray()); },
      [&](std::vector<cv::Point2d>& out) { cv::fisheye::undistortPoints(px, out, f.K, f.D); }, 1e-11);
}

// ---- simple pinhole ------------------------------------------------------------------------

void simpleProject(benchmark::State& state, bool timeOurs) {
  static const Pinhole p;
  // Narrower than for the fisheye: 0.45 * 1210.5 is about 545 px to either side of cx = 645.3,
  // which stays within a width of 1280 before distortion.
  const auto world = worldPoints(simplePinhole(), static_cast<size_t>(state.range(0)), 0.45);
  pointPair(
      state, timeOurs, [&](std::vector<cv::Point2d>& out) { simplePinhole().projectPoints(world, out, true, false); },
      [&](std::vector<cv::Point2d>& out) { cv::projectPoints(world, p.rvec, p.tvec, p.K, p.D, out); }, 1e-9);
}

void simpleUndistort(benchmark::State& state, bool timeOurs) {
  static const Pinhole p;
  std::vector<cv::Point2d> px;
  simplePinhole().projectPoints(worldPoints(simplePinhole(), static_cast<size_t>(state.range(0)), 0.45), px, true,
                                false);
  // Normalised coordinates again: 1e-12 corresponds to about 1.2e-9 px at this focal length.
  pointPair(
      state, timeOurs, [&](std::vector<cv::Point2d>& out) { simplePinhole().undistortPoints(px, out, cv::noArray()); },
      [&](std::vector<cv::Point2d>& out) { cv::undistortPoints(px, out, p.K, p.D); }, 1e-12);
}

// ---- pinhole with correction table ---------------------------------------------------------
// Beside the plain pinhole model: the price of the table. The check allows for the table's
// correction (below 1.7 px over the sensor).

void tableProject(benchmark::State& state, bool timeOurs) {
  // The spread also keeps the points over the table. Vertically it reaches 0.36 * 1195.25, about
  // 430 px from cy = 507.9, so rows run from about 78 to 938 of 1024 before distortion.
  const auto world = worldPoints(pinhole(), static_cast<size_t>(state.range(0)), 0.45);
  pointPair(
      state, timeOurs, [&](std::vector<cv::Point2d>& out) { tablePinhole().projectPoints(world, out, true, false); },
      [&](std::vector<cv::Point2d>& out) { pinhole().projectPoints(world, out, true, false); }, 1.7);
}

void tableUndistort(benchmark::State& state, bool timeOurs) {
  std::vector<cv::Point2d> px;
  pinhole().projectPoints(worldPoints(pinhole(), static_cast<size_t>(state.range(0)), 0.45), px, true, false);
  // The pixel allowance is divided by roughly fy, because undistorted points are normalised: the
  // limit is about 0.0014.
  pointPair(
      state, timeOurs, [&](std::vector<cv::Point2d>& out) { tablePinhole().undistortPoints(px, out, cv::noArray()); },
      [&](std::vector<cv::Point2d>& out) { pinhole().undistortPoints(px, out, cv::noArray()); }, 1.7 / 1195.0);
}

// ---- correction-table fit ------------------------------------------------------------------

struct FitData {
  Mesh mesh;
  // Each pair is a position on the sensor and the correction wanted there, in pixels.
  std::vector<std::pair<cv::Point2f, cv::Point2f>> pairs;
  cv::Mat A, B;  // the least-squares system: one row of triangle weights per pair
};

// Keeps two data sets, one for up to 4000 pairs and one for more, and fills each on first use. A
// filled set is returned whatever count is asked for, so each of the two must be used with a
// single count, as fitSizes does with 4000 and 16000.
const FitData& fitData(int pairs) {
  static FitData small, large;
  FitData& d = pairs <= 4000 ? small : large;
  if (!d.pairs.empty()) return d;
  d.mesh = pairs <= 4000 ? Mesh(1280, 1024, 10) : Mesh(1280, 1024, 20);  // 120 and 396 nodes
  cv::RNG rng(5);
  for (int i = 0; i < pairs; ++i) {
    const cv::Point2f at(rng.uniform(0.0f, 1279.0f), rng.uniform(0.0f, 1023.0f));
    const cv::Point2d v = radialField(cv::Point2d(at));
    d.pairs.emplace_back(at, cv::Point2f(static_cast<float>(v.x), static_cast<float>(v.y)));
  }
  const auto nodes = TableBasedDistortionCorrection::getInterpolationPts(d.mesh);
  // The nodes are listed column by column, so the leading run with equal x gives the number of
  // rows. That is the distance in the list between neighbours in x.
  size_t rows = 0;
  while (rows < nodes.size() && nodes[rows].x == nodes[0].x) ++rows;
  // The node spacing in pixels: 1280 / 10 = 128 for the small mesh, 1280 / 20 = 64 for the large
  // one.
  const int step = static_cast<int>(d.mesh.x / d.mesh.z);
  d.A = cv::Mat::zeros(pairs, static_cast<int>(nodes.size()), CV_64F);
  d.B = cv::Mat::zeros(pairs, 2, CV_64F);
  for (int r = 0; r < pairs; ++r) {
    size_t i, j;
    double fx, fy;
    TableBasedDistortionCorrection::getInterpolationIndices(d.pairs[r].first, step, i, j, fx, fy);
    // Each mesh cell is split along the diagonal from node (i, j) to node (i + 1, j + 1), and a
    // point is a weighted mean of its triangle's corners. With fx = 0.7 and fy = 0.2, node a gets
    // 0.3, node b at (i + 1, j) gets 0.5 and node c gets 0.2, together 1. With the fractions
    // swapped, b is the node at (i, j + 1) and the weights are the same.
    const bool upper = fx > fy;
    const int a = static_cast<int>(i * rows + j), c = static_cast<int>((i + 1) * rows + j + 1);
    const int b = static_cast<int>(upper ? (i + 1) * rows + j : i * rows + j + 1);
    d.A.at<double>(r, a) = upper ? 1 - fx : 1 - fy;
    d.A.at<double>(r, b) = upper ? fx - fy : fy - fx;
    d.A.at<double>(r, c) = upper ? fy : fx;
    d.B.at<double>(r, 0) = d.pairs[r].second.x;
    d.B.at<double>(r, 1) = d.pairs[r].second.y;
  }
  return d;
}

// The largest deviation over both components of the nodes. A differing node count returns
// infinity, which fails the callers' test against 1e-8.
double fitDifference(const std::vector<Value>& ours, const cv::Mat& X) {
  if (X.rows != static_cast<int>(ours.size())) return INFINITY;
  double m = 0;
  for (int n = 0; n < X.rows; ++n)
    m = std::max({m, std::abs(ours[n].x - X.at<double>(n, 0)), std::abs(ours[n].y - X.at<double>(n, 1))});
  return m;
}

// Times the fit from the raw pairs, then solves the prepared system once by SVD as the untimed
// check.
void fitOurs(benchmark::State& state) {
  const FitData& d = fitData(static_cast<int>(state.range(0)));
  TableBasedDistortionCorrection fit;
  for (auto _ : state) {
    fit = TableBasedDistortionCorrection::matrixBasedFit(d.pairs, d.mesh, 1e9, nullptr);
    benchmark::DoNotOptimize(&fit);
  }
  cv::Mat X;
  cv::solve(d.A, d.B, X, cv::DECOMP_SVD);
  if (!(fitDifference(fit.getInterpolationValues(), X) < 1e-8)) state.SkipWithError("fit differs from the SVD solve");
  state.counters["nodes"] = static_cast<double>(d.A.cols);
}

void fitReference(benchmark::State& state) {
  const FitData& d = fitData(static_cast<int>(state.range(0)));
  cv::Mat X;
  for (auto _ : state) {
    // A and B were prepared in fitData(), so the time covers the solve alone, while our fit also
    // has to work its way from the pairs to a system.
    cv::solve(d.A, d.B, X, cv::DECOMP_SVD);
    benchmark::DoNotOptimize(X.data);
  }
  const auto ours = TableBasedDistortionCorrection::matrixBasedFit(d.pairs, d.mesh, 1e9, nullptr);
  if (!(fitDifference(ours.getInterpolationValues(), X) < 1e-8)) state.SkipWithError("SVD solve differs from the fit");
  // The number of unknowns per component, shown because the cost of the solve depends on it as
  // well as on the pair count.
  state.counters["nodes"] = static_cast<double>(d.A.cols);
}

void sizes(benchmark::internal::Benchmark* b) { b->Arg(10000)->Arg(1000000)->Unit(benchmark::kMicrosecond); }
// The two counts select the two data sets of fitData(), so the mesh gets finer along with the
// larger count.
void fitSizes(benchmark::internal::Benchmark* b) { b->Arg(4000)->Arg(16000)->Unit(benchmark::kMillisecond); }

// Registers FN twice, with timeOurs true and then false. NAME must be a string literal, since it
// is joined to its neighbours by the compiler. The last line has no semicolon, so the place of use
// supplies it.
#define MIRVANE_POINT_PAIR(NAME, FN)                                         \
  BENCHMARK_CAPTURE(FN, ours, true)->Name("BM_" NAME "/Ours")->Apply(sizes); \
  BENCHMARK_CAPTURE(FN, reference, false)->Name("BM_" NAME "/Reference")->Apply(sizes)

MIRVANE_POINT_PAIR("FisheyeProjectPoints", fisheyeProject);
MIRVANE_POINT_PAIR("FisheyeUndistortPoints", fisheyeUndistort);
MIRVANE_POINT_PAIR("SimplePinholeProjectPoints", simpleProject);
MIRVANE_POINT_PAIR("SimplePinholeUndistortPoints", simpleUndistort);
MIRVANE_POINT_PAIR("TablePinholeProjectPoints", tableProject);
MIRVANE_POINT_PAIR("TablePinholeUndistortPoints", tableUndistort);
BENCHMARK(fitOurs)->Name("BM_CorrectionTableFit/Ours")->Apply(fitSizes);
BENCHMARK(fitReference)->Name("BM_CorrectionTableFit/Reference")->Apply(fitSizes);

// The module library this program is linked with, loaded as a host loads it (its entry builds the
// containers' tables, which the table camera is read from).
bool loadModule() {
  Dl_info info{};
  // Asks the dynamic linker which file contains DllMain. Loading by that path picks the library
  // already linked into this program, not another copy found by a search.
  if (dladdr(reinterpret_cast<void*>(&DllMain), &info) == 0 || !info.dli_fname) return false;
  const Tesk_1_1::ModuleLoader::Result loaded = Tesk_1_1::ModuleLoader::load(info.dli_fname);
  if (!loaded) std::fprintf(stderr, "could not load the module: %s\n", loaded.error.c_str());
  return static_cast<bool>(loaded);
}

}  // namespace

// The module has to be loaded before a benchmark first calls tablePinhole(), which fills
// containers that depend on the tables built by the module's entry. A failed load or an unknown
// argument ends the program with 1 before anything is timed.
int main(int argc, char** argv) {
  if (!loadModule()) return 1;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
