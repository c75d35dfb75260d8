// Marker detection on rendered boards: our blob detector beside cv::SimpleBlobDetector (dark
// blobs) and cv::findCirclesGrid, at one thread and at all threads, with the centre error
// against the renderer's ground truth as counters. A second group sweeps ring-code reading.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <cmath>
#include <map>
#include <opencv2/calib3d.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/features2d.hpp>
#include <string>
#include <vector>

#include "TeskMirvane/detection/DruAmblerBlobDetector.h"
#include "sim/SyntheticBoard.h"

namespace {

// One rendering setup for the detection benchmarks. The name becomes part of the benchmark names
// and is also the key of the scene cache, so two conditions must not share one.
struct Condition {
  std::string name;
  int width, height;
  double radiusPx, blur, noise;
  std::vector<double> tilts;  // one image per tilt
  bool coded;                 // ring-coded markers, else plain dots
};

struct Scene {
  std::vector<mirvane_sim::Rendered> images;
  cv::Size grid;  // columns x rows of the marker grid
};

// About 100 markers (as many as fit, at most 10 x 10) on one board per tilt.
Scene makeScene(const Condition& c) {
  Scene s;
  const double pitch = 12.0;
  // Lengths on the board are in dot radii, with 12 between neighbouring markers and 8 left free in
  // total. At 1152 x 864 and a radius of 10 px this gives 1072 / 120 = 8 columns and 784 / 120 = 6
  // rows; at a radius of 6 px both reach the limit of 10.
  const int cols = std::min(10, static_cast<int>((c.width - 8 * c.radiusPx) / (pitch * c.radiusPx)));
  const int rows = std::min(10, static_cast<int>((c.height - 8 * c.radiusPx) / (pitch * c.radiusPx)));
  s.grid = cv::Size(cols, rows);
  mirvane_sim::Camera camera;
  camera.width = c.width;
  camera.height = c.height;
  camera.cx = c.width / 2.0 - 0.31;
  camera.cy = c.height / 2.0 + 0.17;
  camera.k1 = -0.02;
  const auto board = mirvane_sim::gridBoard(rows, cols, 1.0, pitch, c.coded);
  int k = 0;
  for (double tilt : c.tilts) {
    mirvane_sim::RenderOptions options;
    options.blurSigma = c.blur;
    options.noiseSigma = c.noise;
    // Each tilt gets its own seed, and the same one in every run, so the noise differs between the
    // images but the results can be repeated.
    options.seed = 100 + k;
    // At a distance of fx / radiusPx a dot of radius 1 appears with a radius of fx / (fx /
    // radiusPx) = radiusPx pixels.
    s.images.push_back(mirvane_sim::render(
        camera, mirvane_sim::lookAtBoard(camera.fx / c.radiusPx, tilt, 30.0 * k, 5.0), board, options));
    ++k;
  }
  return s;
}

const std::vector<Condition>& conditions() {
  static const std::vector<Condition> all = {
      {"1MP_clean", 1152, 864, 10.0, 1.0, 2.0, {15, 30, 45}, false},
      {"1MP_hard", 1152, 864, 6.0, 1.5, 5.0, {30, 45, 60}, true},
      {"5MP_clean", 2592, 1944, 10.0, 1.0, 2.0, {15, 30, 45}, false},
      {"5MP_hard", 2592, 1944, 6.0, 1.5, 5.0, {30, 45, 60}, true},
  };
  return all;
}

// Renders a condition the first time it is asked for and reuses it for all routines and thread
// counts, so they see identical images. The returned reference stays valid because a std::map does
// not move its elements when others are added.
const Scene& scene(const Condition& c) {
  static std::map<std::string, Scene> cache;
  auto it = cache.find(c.name);
  if (it == cache.end()) it = cache.emplace(c.name, makeScene(c)).first;
  return it->second;
}

struct Error {
  int markers = 0, found = 0;
  double sumSq = 0.0;
};

// Matches from the truth side: each marker inside the image takes its nearest centre, and
// detections that belong to no marker are not counted. Several calls can add to the same Error,
// which run() uses to sum over the tilts.
void score(const mirvane_sim::Rendered& image, const std::vector<cv::Point2f>& centres, Error& e) {
  for (const auto& t : image.truth) {
    if (!t.inside) continue;
    ++e.markers;
    // The start value is also the acceptance limit. A nearest centre at 0.3 px counts as found and
    // adds 0.09; one at exactly 2 px leaves best unchanged and the marker is missed.
    double best = 2.0;
    for (const cv::Point2f& c : centres) best = std::min(best, cv::norm(cv::Point2d(c) - t.dotEllipseCentre));
    if (best < 2.0) {
      ++e.found;
      e.sumSq += best * best;
    }
  }
}

void report(benchmark::State& state, const Error& e) {
  state.counters["markers"] = e.markers;
  state.counters["found"] = e.found;
  state.counters["missed"] = e.markers - e.found;
  // The error covers found markers only, so it has to be read together with the missed count. With
  // nothing found it is -1, since 0 would look like a perfect result.
  state.counters["err_rms_px"] = e.found ? std::sqrt(e.sumSq / e.found) : -1.0;
}

// OpenMP and OpenCV keep separate thread settings, so both are changed. They outlast the call,
// which is why run() sets them again when it ends.
void setThreads(int threads) {
  omp_set_num_threads(threads);
  cv::setNumThreads(threads);
}

std::vector<cv::Point2f> ours(const cv::Mat& image) {
  DruAmblerBlobDetector::Params p;
  // The same minimum area as in simpleBlobDetector(), so neither detector is favoured by its size
  // filter.
  p.minArea = 10;
  std::vector<CircularMarker> markers;
  DruAmblerBlobDetector(p).detect(image, markers);
  std::vector<cv::Point2f> centres;
  for (const CircularMarker& m : markers) centres.push_back(m.ellipse.center);
  return centres;
}

cv::Ptr<cv::SimpleBlobDetector> simpleBlobDetector() {
  cv::SimpleBlobDetector::Params p;
  p.blobColor = 0;
  p.minArea = 10;
  // Raised far above OpenCV's default, so that the upper area limit does not reject a marker.
  p.maxArea = 1e6f;
  return cv::SimpleBlobDetector::create(p);
}

std::vector<cv::Point2f> simpleBlobs(const cv::Mat& image) {
  std::vector<cv::KeyPoint> keypoints;
  simpleBlobDetector()->detect(image, keypoints);
  std::vector<cv::Point2f> centres;
  for (const cv::KeyPoint& k : keypoints) centres.push_back(k.pt);
  return centres;
}

std::vector<cv::Point2f> circlesGrid(const cv::Mat& image, cv::Size grid) {
  std::vector<cv::Point2f> centres;
  // On failure OpenCV may leave a partial set of centres behind. Clearing it makes a failed grid
  // count as nothing found, which is what run() tests for.
  if (!cv::findCirclesGrid(image, grid, centres, cv::CALIB_CB_SYMMETRIC_GRID, simpleBlobDetector())) centres.clear();
  return centres;
}

template <typename Detect>
void run(benchmark::State& state, const Condition& c, int threads, Detect detect) {
  const Scene& s = scene(c);
  setThreads(threads);
  Error e;
  // Accuracy is measured on all tilts before the timed loop, so the counters cover the whole scene
  // while the time comes from a single image.
  for (const auto& image : s.images) score(image, detect(image.image, s.grid), e);
  // Timed on the middle tilt, or on another one where the routine finds the board; a run that
  // finds nothing is not a result.
  size_t pick = s.images.size() / 2;
  // With three tilts the order is 1, 2, 0. If all of them are empty, pick returns to 1 and the
  // timed loop ends with an error at its first pass.
  for (size_t k = 0; k < s.images.size() && detect(s.images[pick].image, s.grid).empty(); ++k)
    pick = (s.images.size() / 2 + k + 1) % s.images.size();
  const mirvane_sim::Rendered& timed = s.images[pick];
  for (auto _ : state) {
    const std::vector<cv::Point2f> centres = detect(timed.image, s.grid);
    if (centres.empty()) {
      state.SkipWithError("no markers found");
      break;
    }
    benchmark::DoNotOptimize(centres.data());
  }
  report(state, e);
  // Also reached after the error above, since break leaves only the loop, so the next benchmark
  // does not inherit this thread count.
  setThreads(omp_get_num_procs());
}

// Ring-code reading over a sweep of conditions: every in-plane rotation in 1 degree steps.
// Also counted apart: the markers whose dot keeps a minor half-axis of 3 px or more, and of
// those the ones seen at no more than 60 degrees themselves (on a near, tilted board the
// perspective tilts the outer markers further, past the detector's 70 degree limit).
void ringCodeSweep(benchmark::State& state, int passes, std::vector<double> radii, std::vector<double> tilts,
                   std::vector<double> blurs, std::vector<double> noises) {
  int markers = 0, right = 0, wrong = 0, wideMarkers = 0, wideRight = 0, inRangeMarkers = 0, inRangeRight = 0;
  for (auto _ : state) {
    // Cleared in each iteration, so the counters describe one sweep however often the benchmark
    // repeats it.
    markers = right = wrong = wideMarkers = wideRight = inRangeMarkers = inRangeRight = 0;
    int seed = 1;
    for (double r : radii)
      for (double tilt : tilts)
        for (double blur : blurs)
          for (double noise : noises) {
            const double pitch = 12.0;
            mirvane_sim::Camera camera;
            // Ten columns and nine rows at 12 radii each, plus 24 radii of margin: a radius of 6
            // px gives an image of 864 x 792.
            camera.width = static_cast<int>(10 * pitch * r + 24 * r);
            camera.height = static_cast<int>(9 * pitch * r + 24 * r);
            camera.cx = camera.width / 2.0 + 0.23;
            camera.cy = camera.height / 2.0 - 0.41;
            const auto board = mirvane_sim::gridBoard(9, 10, 1.0, pitch, true, seed * 53, seed % 4, 4.0);
            mirvane_sim::RenderOptions options;
            options.blurSigma = blur;
            options.noiseSigma = noise;
            // The increment comes after the board has used the seed and before the view does. The
            // first combination builds its board and noise from seed 1 but passes 10.0 * 2 = 20 to
            // lookAtBoard, so moving this line changes every rendered image.
            options.seed = seed++;
            const auto image = mirvane_sim::render(
                camera, mirvane_sim::lookAtBoard(camera.fx / r, tilt, 10.0 * seed, 0.0), board, options);
            DruAmblerBlobDetector::Params p;
            p.minArea = 10;
            p.minDistBetweenBlobs = 4.0f;
            p.numRefinementPasses = passes;
            p.decodeRingCodes = true;
            std::vector<CircularMarker> found;
            DruAmblerBlobDetector(p).detect(image.image, found);
            for (const auto& t : image.truth) {
              if (!t.inside) continue;
              ++markers;
              const CircularMarker* best = nullptr;
              double bestD = 2.0;
              for (const CircularMarker& m : found) {
                const double d = cv::norm(cv::Point2d(m.ellipse.center) - t.dotEllipseCentre);
                // Keeps the nearest detection closer than 2 px. Only its id is compared, so a
                // correct code on a second, more distant detection does not count.
                if (d < bestD) bestD = d, best = &m;
              }
              const bool rightCode = best && best->id == t.id;
              right += rightCode;
              // The size of a cv::RotatedRect holds full axes, so 6 here is a half-axis of 3 px.
              // The tilt test is nested inside, which makes the in-range markers a subset of the
              // wide ones.
              if (std::min(t.dotEllipse.size.width, t.dotEllipse.size.height) >= 6.0f) {
                ++wideMarkers;
                wideRight += rightCode;
                if (t.tiltDeg <= 60.0) {
                  ++inRangeMarkers;
                  inRangeRight += rightCode;
                }
              }
            }
            for (const CircularMarker& m : found) {
              // Only ids from 1000 up can count as wrong. A marker reported with a lower id
              // reduces the share of right ones but is not a false reading.
              if (m.id < 1000) continue;
              bool rightPlace = false;
              // All truth markers are searched, including those not fully inside the image, so a
              // correct reading at the border is not counted as wrong.
              for (const auto& t : image.truth)
                rightPlace |= t.id == m.id && cv::norm(cv::Point2d(m.ellipse.center) - t.dotEllipseCentre) < 2.0;
              if (!rightPlace) ++wrong;
            }
          }
  }
  state.counters["markers"] = markers;
  state.counters["right_pct"] = markers ? 100.0 * right / markers : 0.0;
  state.counters["wrong"] = wrong;
  state.counters["minor3_markers"] = wideMarkers;
  state.counters["minor3_right_pct"] = wideMarkers ? 100.0 * wideRight / wideMarkers : 0.0;
  state.counters["minor3_tilt60_markers"] = inRangeMarkers;
  state.counters["minor3_tilt60_right_pct"] = inRangeMarkers ? 100.0 * inRangeRight / inRangeMarkers : 0.0;
}

void registerAll() {
  const int all = omp_get_num_procs();
  for (const Condition& c : conditions()) {
    for (int threads : {1, all}) {
      const std::string suffix = "/" + c.name + "/threads:" + std::to_string(threads);
      // The lambdas copy the condition and thread count, because they run long after this loop has
      // ended. Real time is reported since the work may be spread over several threads, which the
      // main thread's CPU time would not show.
      benchmark::RegisterBenchmark(("BM_Detect/Ours" + suffix).c_str(),
                                   [c, threads](benchmark::State& st) {
                                     run(st, c, threads, [](const cv::Mat& im, cv::Size) { return ours(im); });
                                   })
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
      benchmark::RegisterBenchmark(("BM_Detect/Reference" + suffix).c_str(),
                                   [c, threads](benchmark::State& st) {
                                     run(st, c, threads, [](const cv::Mat& im, cv::Size) { return simpleBlobs(im); });
                                   })
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
      // The same detector is registered again under the grid name, to stand beside
      // cv::findCirclesGrid. It ignores the grid size that run() passes to every routine.
      benchmark::RegisterBenchmark(("BM_DetectGrid/Ours" + suffix).c_str(),
                                   [c, threads](benchmark::State& st) {
                                     run(st, c, threads, [](const cv::Mat& im, cv::Size) { return ours(im); });
                                   })
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
      benchmark::RegisterBenchmark(("BM_DetectGrid/Reference" + suffix).c_str(),
                                   [c, threads](benchmark::State& st) {
                                     run(st, c, threads,
                                         [](const cv::Mat& im, cv::Size grid) { return circlesGrid(im, grid); });
                                   })
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    }
  }
  for (int passes : {1, 3}) {
    const std::string suffix = "/passes:" + std::to_string(passes);
    benchmark::RegisterBenchmark(("BM_RingCodes/specified_range" + suffix).c_str(),
                                 [passes](benchmark::State& st) {
                                   // Three radii, four tilts, two blurs and two noise levels make
                                   // 48 boards of 90 markers. One iteration is enough because the
                                   // seeds are fixed and a repeat would give the same counters.
                                   ringCodeSweep(st, passes, {6, 8, 12}, {0, 30, 45, 60}, {0.5, 1.5}, {0, 5});
                                 })
        ->Iterations(1)
        ->Unit(benchmark::kSecond);
    benchmark::RegisterBenchmark(("BM_RingCodes/wider_range" + suffix).c_str(),
                                 [passes](benchmark::State& st) {
                                   // Smaller dots, stronger blur and noise and a tilt of 70, in 3
                                   // * 2 * 1 * 2 = 12 boards.
                                   ringCodeSweep(st, passes, {3, 4, 6}, {30, 70}, {3.0}, {10, 20});
                                 })
        ->Iterations(1)
        ->Unit(benchmark::kSecond);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The names contain the processor count, which is known only at run time, so registration
  // happens here and has to come before RunSpecifiedBenchmarks.
  registerAll();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
