// RANSAC plane detection on a synthetic depth-sensor scene (three planes, 30 % outliers, 1 to 3 m)
// at one thread and at all threads, beside one least-squares plane fit of the same points (what a
// user who knows the scene holds one plane would call). Counters: planes returned and the error of
// the three best against the least-squares fits of their true inliers.
#include <benchmark/benchmark.h>
#include <tbb/global_control.h>
#include <tbb/info.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "OrvoLib/PlaneFit.h"
#include "TeskMirvane/detection/PlaneDetector.h"
#include "tests/detection/PlaneScene.h"

namespace {

struct Reference {
  cv::Vec3d normal;
  double offset = 0.0;
};

struct Data {
  plane_scene::Scene scene;
  std::vector<Reference> planes;  // least-squares fit of each plane's true inliers
  std::vector<Tesk_1_1::Vec3d<double>> points;
};

const Data& data(int n) {
  static std::map<int, Data> cache;
  auto it = cache.find(n);
  if (it != cache.end()) return it->second;
  Data d;
  d.scene = plane_scene::makeScene(static_cast<int>(std::lround(0.7 * n / 3.0)), 0.3, 0.0002);
  for (int k = 0; k < 3; ++k) {
    Reference r;
    plane_scene::leastSquaresPlane(d.scene, k, r.normal, r.offset);
    d.planes.push_back(r);
  }
  for (const cv::Point3f& p : d.scene.points) d.points.emplace_back(p.x, p.y, p.z);
  return cache.emplace(n, std::move(d)).first->second;
}

// The worst normal (degrees) and offset (mm) error of the three best planes against the true
// planes they match; false unless they match the three true planes, one each.
bool errors(const Data& d, const std::vector<PlaneDetector::PlaneParams>& planes, double& normalDeg, double& offsetMm) {
  normalDeg = offsetMm = 0.0;
  if (planes.size() < 3) return false;
  std::vector<bool> matched(d.planes.size(), false);
  for (size_t k = 0; k < 3; ++k) {
    const cv::Vec3d n(planes[k].normal.x, planes[k].normal.y, planes[k].normal.z);
    for (size_t j = 0; j < d.planes.size(); ++j) {
      const Reference& r = d.planes[j];
      const double sign = r.normal.dot(n) < 0 ? -1.0 : 1.0;
      const double angle = std::acos(std::min(1.0, sign * r.normal.dot(n))) * 180.0 / CV_PI;
      const double offset = std::abs(sign * r.offset - planes[k].offset) * 1000.0;
      if (angle > 1.0 || offset > 10.0 || matched[j]) continue;
      matched[j] = true;
      normalDeg = std::max(normalDeg, angle), offsetMm = std::max(offsetMm, offset);
      break;
    }
  }
  return std::count(matched.begin(), matched.end(), true) == 3;
}

void ours(benchmark::State& state, int n, int threads) {
  const Data& d = data(n);
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism, static_cast<size_t>(threads));
  PlaneDetector detector;
  detector.setPoints(d.scene.points);
  std::vector<PlaneDetector::PlaneParams> planes;
  for (auto _ : state) {
    planes.clear();
    std::vector<std::vector<int>> inliers;
    detector.detectParams(planes, inliers);
    benchmark::DoNotOptimize(inliers.data());
  }
  double normalDeg = 0.0, offsetMm = 0.0;
  if (!errors(d, planes, normalDeg, offsetMm)) state.SkipWithError("the three best planes are not the scene's");
  state.counters["planes"] = static_cast<double>(planes.size());
  state.counters["normal_err_deg"] = normalDeg;
  state.counters["offset_err_mm"] = offsetMm;
}

void reference(benchmark::State& state, int n) {
  const Data& d = data(n);
  Orvo::TeskFitPlane::PlaneParam fit;
  for (auto _ : state) {
    fit = Orvo::TeskFitPlane::fit(d.points, false);
    benchmark::DoNotOptimize(fit);
  }
  if (!fit.valid) state.SkipWithError("no plane");
}

void registerAll() {
  const int all = tbb::info::default_concurrency();
  for (int n : {10000, 100000, 1000000}) {
    for (int threads : {1, all}) {
      const std::string suffix = "/points:" + std::to_string(n) + "/threads:" + std::to_string(threads);
      benchmark::RegisterBenchmark(("BM_PlaneDetect/Ours" + suffix).c_str(),
                                   [n, threads](benchmark::State& st) { ours(st, n, threads); })
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
      // One thread whatever the suffix: the pair keeps the suffix so that the ratios line up.
      benchmark::RegisterBenchmark(("BM_PlaneDetect/Reference" + suffix).c_str(),
                                   [n](benchmark::State& st) { reference(st, n); })
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    }
  }
}

[[maybe_unused]] const bool registered = (registerAll(), true);

}  // namespace

BENCHMARK_MAIN();
