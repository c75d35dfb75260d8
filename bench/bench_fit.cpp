// The calibration fit beside what a user would run instead. One camera and one board: our whole
// calibration (start values, fit) against cv::calibrateCamera on the same observations and start
// intrinsics. The residual operator at 10^3 to 10^5 observations on 1 to 8 threads, in residual
// components per second, against a per-frame parallel loop of cv::projectPoints over the same
// points. Each benchmark checks its result against its twin after timing.
#include <benchmark/benchmark.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for_each.h>

#include <cfloat>
#include <cmath>
#include <map>
#include <memory>
#include <opencv2/calib3d.hpp>
#include <opencv2/core/affine.hpp>
#include <vector>

#include "TeskMirvane/calibration/Trafo.h"
#include "host/commands/Calibrate.h"
#include "host/commands/ModuleSession.h"
#include "host/demo/RigInput.h"

namespace {

using namespace mirvane_host;

// ---- one camera, one board -----------------------------------------------------------------

struct SingleCamera {
  mirvane_sim::RigScene scene;
  CalibrationInput input;
  mirvane_sim::CameraViews views;
  // The 3x3 start matrix that every OpenCV run begins from; openCvFit clones it, so it must keep
  // its values between runs.
  cv::Mat startK;
};

const SingleCamera& singleCamera(int frames) {
  // Google Benchmark may call a benchmark body several times while it settles the iteration count,
  // so each scene is built once per frame count. The unique_ptr keeps returned references valid
  // when later frame counts add entries. Nothing locks the map, so calls must not overlap.
  static std::map<int, std::unique_ptr<SingleCamera>> cache;
  auto& entry = cache[frames];
  if (entry) return *entry;
  attachModule();
  entry = std::make_unique<SingleCamera>();
  entry->scene = mirvane_sim::makeRigScene(mirvane_sim::singleCameraOptions(frames, 0.1));
  entry->input = rigInput(entry->scene);
  entry->views = mirvane_sim::cameraViews(entry->scene, 0, entry->scene.boards[0].id);
  std::vector<int> indexMap;
  const std::vector<double> start = entry->input.cameras.begin()->second->getParamsVector(indexMap);
  // The parameter vector begins fx, fy, cx, cy, while the matrix is filled row by row, hence the
  // index order 0, 2 in the first row and 1, 3 in the second.
  entry->startK = (cv::Mat_<double>(3, 3) << start[0], 0, start[2], 0, start[1], start[3], 0, 0, 1);
  return *entry;
}

// Both fits fill the nine slots in the same order, which lets agree() compare them index by index.
struct Intrinsics {
  double values[9] = {};      // fx, fy, cx, cy, k1, k2, p1, p2, k3
  double deviations[9] = {};  // their standard deviations (when asked for)
};

// cv::calibrateCamera estimates the noise variance as the sum of squared errors over
// (points - parameters), counting a point once though it gives two residuals; ours divides by
// (residuals - parameters). Its deviations are larger by this factor.
double openCvDeviationFactor(const SingleCamera& data) {
  const double points = static_cast<double>(data.scene.observations.size());
  const double parameters = 9 + 6 * static_cast<double>(data.scene.frames.size());
  // Needs more points than parameters, or the root has no finite positive value. For example, 630
  // points in 10 frames give 9 + 60 = 69 parameters and sqrt(1191 / 561), about 1.46.
  return std::sqrt((2 * points - parameters) / (points - parameters));
}

Intrinsics ourFit(const SingleCamera& data, bool deviations) {
  FitOptions options;
  options.computeCovariance = deviations;
  const CalibrationOutcome outcome = calibrate(data.input, options);
  Intrinsics result;
  std::vector<int> indexMap;
  const std::vector<double> p = outcome.cams->getCalibration(0)->getParamsVector(indexMap);
  const std::vector<double> sd = cameraDeviations(outcome, 0);
  for (int i = 0; i < 9; ++i) {
    // An unusable fit is reported as NAN, which fails every comparison in agree(), so the
    // benchmark ends with an error and not with a plausible time.
    result.values[i] = outcome.fit.usable ? p[i] : NAN;
    result.deviations[i] = sd[i];
  }
  return result;
}

Intrinsics openCvFit(const SingleCamera& data, bool deviations) {
  // calibrateCamera reads K and D as the start and overwrites them with the result. Without the
  // clone, the cached startK would hold the solution and later iterations would start already
  // converged. D starts at zero with five coefficients, in OpenCV's order k1, k2, p1, p2, k3.
  cv::Mat K = data.startK.clone(), D = cv::Mat::zeros(5, 1, CV_64F), sdIntrinsics, sdExtrinsics, perView;
  std::vector<cv::Mat> rvecs, tvecs;
  // OpenCV's default criteria, as a user calls it.
  const cv::TermCriteria criteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 30, DBL_EPSILON);
  // Only the longer overload returns standard deviations, so a run without them is not charged for
  // that output.
  if (deviations)
    cv::calibrateCamera(data.views.objectPoints, data.views.imagePoints, data.scene.cameras[0].imageSize, K, D, rvecs,
                        tvecs, sdIntrinsics, sdExtrinsics, perView, cv::CALIB_USE_INTRINSIC_GUESS, criteria);
  else
    cv::calibrateCamera(data.views.objectPoints, data.views.imagePoints, data.scene.cameras[0].imageSize, K, D, rvecs,
                        tvecs, cv::CALIB_USE_INTRINSIC_GUESS, criteria);
  Intrinsics result;
  const double k[4] = {K.at<double>(0, 0), K.at<double>(1, 1), K.at<double>(0, 2), K.at<double>(1, 2)};
  for (int i = 0; i < 4; ++i) result.values[i] = k[i];
  for (int i = 0; i < 5; ++i) result.values[4 + i] = D.at<double>(i);
  // sdIntrinsics stays empty unless deviations were asked for, so the flag is part of the loop
  // condition. Its first nine entries follow the order of Intrinsics.
  for (int i = 0; deviations && i < 9; ++i) result.deviations[i] = sdIntrinsics.at<double>(i);
  return result;
}

// Focal lengths and principal point within 1e-6 relative, distortion within 1e-6, and the
// deviations (when asked for; OpenCV's scaled to ours) within 1 %.
bool agree(const SingleCamera& data, const Intrinsics& ours, const Intrinsics& openCv, bool deviations) {
  const double factor = openCvDeviationFactor(data);
  for (int i = 0; i < 9; ++i) {
    // The first four values are in pixels and scale with the image, so their tolerance is
    // relative: a focal length of 1000 may differ by 0.001. Distortion coefficients can lie near
    // zero, where a relative bound would be meaningless.
    const double tolerance = i < 4 ? 1e-6 * std::abs(openCv.values[i]) : 1e-6;
    // Written as a negated "within tolerance" so that NAN is rejected; a plain "greater than" test
    // would let it pass.
    if (!(std::abs(ours.values[i] - openCv.values[i]) <= tolerance)) return false;
    if (deviations && !(std::abs(ours.deviations[i] * factor / openCv.deviations[i] - 1) <= 0.01)) return false;
  }
  return true;
}

void fitOurs(benchmark::State& state, bool deviations) {
  const SingleCamera& data = singleCamera(static_cast<int>(state.range(0)));
  // The limit holds as long as this object lives, so it also covers our untimed work below. The
  // scene is fetched before the loop to keep its construction out of the timing.
  const tbb::global_control threads(tbb::global_control::max_allowed_parallelism, state.range(1));
  Intrinsics ours;
  for (auto _ : state) {
    ours = ourFit(data, deviations);
    benchmark::DoNotOptimize(ours.values);
  }
  if (!agree(data, ours, openCvFit(data, deviations), deviations))
    state.SkipWithError("the fit differs from cv::calibrateCamera's");
}

void fitReference(benchmark::State& state, bool deviations) {
  const SingleCamera& data = singleCamera(static_cast<int>(state.range(0)));
  // OpenCV has its own process-wide thread setting. It is put back to the default with -1 after
  // the loop, since it would otherwise carry over into the benchmarks that follow.
  cv::setNumThreads(static_cast<int>(state.range(1)));
  Intrinsics reference;
  for (auto _ : state) {
    reference = openCvFit(data, deviations);
    benchmark::DoNotOptimize(reference.values);
  }
  cv::setNumThreads(-1);
  if (!agree(data, ourFit(data, deviations), reference, deviations))
    state.SkipWithError("cv::calibrateCamera differs from our fit");
}

void BM_Fit_Ours(benchmark::State& state) { fitOurs(state, false); }
void BM_Fit_Reference(benchmark::State& state) { fitReference(state, false); }
void BM_FitWithDeviations_Ours(benchmark::State& state) { fitOurs(state, true); }
void BM_FitWithDeviations_Reference(benchmark::State& state) { fitReference(state, true); }

// ---- the residual operator -----------------------------------------------------------------

// One camera, two boards: 126 observations per frame.
struct ResidualScene {
  CalibrationInput input;
  CalibrationProblem problem;
  // The same residuals as a user would compute them with cv::projectPoints, per frame.
  struct Leaf {
    // Each transform maps coordinates of the frame named last into the frame named first, so the
    // three chain from board to camera.
    cv::Affine3d camFromRig, rigFromReference, referenceFromBoard;
    cv::Mat K, D;
    std::vector<cv::Point3d> board;
    std::vector<cv::Point2d> observed;
    // Index of this leaf's first component in the full residual vector; the leaf owns two
    // consecutive entries per marker, x then y.
    int row = 0;
  };
  std::vector<std::vector<Leaf>> frames;
  int values = 0;
};

cv::Affine3d affineOf(const Orvo::Trafo& t) { return cv::Affine3d(cv::Matx33d(t.getRot()), cv::Vec3d(t.getTrans())); }

const ResidualScene& residualScene(int observations) {
  static std::map<int, std::unique_ptr<ResidualScene>> cache;
  auto& entry = cache[observations];
  if (entry) return *entry;
  attachModule();
  entry = std::make_unique<ResidualScene>();
  mirvane_sim::RigSceneOptions options;
  options.cameras = 1;
  options.boards = 2;
  // Integer division rounds down, so the real count lies slightly below the request: 1000 gives 7
  // frames, or 882 observations and 1764 residual components. A request below 126 still gets one
  // frame.
  options.frames = std::max(1, observations / 126);
  options.noiseSigma = 0.1;
  const mirvane_sim::RigScene scene = mirvane_sim::makeRigScene(options);
  entry->input = rigInput(scene);
  entry->problem = prepareCalibration(entry->input);
  Eigen::VectorXd r;
  (*entry->problem.problem)(entry->problem.start, r);  // the owners now hold the start values
  entry->values = static_cast<int>(r.size());

  // The owners' state at the start values, leaf by leaf, for cv::projectPoints.
  const CalibrationProblem& p = entry->problem;
  // Rows are handed out in the nesting order frame, camera, board, marker. This must match the
  // operator's own order, because sameResiduals compares by index.
  int row = 0;
  for (const auto& [frameId, byCamera] : p.problem->getObservations().measurements) {
    std::vector<ResidualScene::Leaf>& leaves = entry->frames.emplace_back();
    for (const auto& [cameraId, byBoard] : byCamera) {
      const auto camera = p.cams->getCalibration(cameraId);
      for (const auto& [boardId, measured] : byBoard) {
        // The reference is valid only until the next emplace_back on leaves, so the leaf is filled
        // completely within this pass.
        ResidualScene::Leaf& leaf = leaves.emplace_back();
        camera->getBestFitCVModel(leaf.K, leaf.D);
        leaf.camFromRig = affineOf(Orvo::Trafo(camera));
        leaf.rigFromReference = affineOf(p.frames->getFramePosition(frameId));
        leaf.referenceFromBoard = affineOf(p.boards->getBoardPosition(boardId));
        const std::map<int, cv::Point3d> markers = p.boards->getBoard(boardId)->getMarkers();
        for (size_t k = 0; k < measured.markerIDs.size(); ++k) {
          // at() throws for a measured marker id that the board does not have, so points and
          // observations stay paired one to one.
          leaf.board.push_back(markers.at(measured.markerIDs[k]));
          const cv::Point2f c = measured.markers[k].correctedCenter();
          leaf.observed.emplace_back(c.x, c.y);
        }
        leaf.row = row;
        // Two components per marker: after a leaf of 63 markers starting at row 0, the next one
        // starts at row 126.
        row += 2 * static_cast<int>(leaf.board.size());
      }
    }
  }
  return *entry;
}

void referenceResiduals(const ResidualScene& scene, std::vector<double>& r) {
  // Sized before the parallel loop, because the tasks write by index. Each leaf has its own row
  // range, so frames can be processed concurrently without a lock.
  r.resize(scene.values);
  tbb::parallel_for_each(scene.frames.begin(), scene.frames.end(), [&](const std::vector<ResidualScene::Leaf>& leaves) {
    std::vector<cv::Point2d> projected;
    for (const ResidualScene::Leaf& leaf : leaves) {
      // Applied right to left: board to reference, reference to rig, rig to camera.
      const cv::Affine3d pose = leaf.camFromRig * leaf.rigFromReference * leaf.referenceFromBoard;
      cv::projectPoints(leaf.board, pose.rvec(), pose.translation(), leaf.K, leaf.D, projected);
      for (size_t k = 0; k < projected.size(); ++k) {
        // Projected minus observed; the sign has to match the operator's for the comparison to
        // hold.
        r[leaf.row + 2 * k] = projected[k].x - leaf.observed[k].x;
        r[leaf.row + 2 * k + 1] = projected[k].y - leaf.observed[k].y;
      }
    }
  });
}

bool sameResiduals(const Eigen::VectorXd& ours, const std::vector<double>& reference) {
  // Empty input counts as a mismatch, so a scene without observations cannot pass as agreement.
  if (ours.size() != static_cast<Eigen::Index>(reference.size()) || reference.empty()) return false;
  // Checks evenly spaced samples: 1764 components give a step of 27 and 66 checks. The lower bound
  // of 1 keeps the loop advancing when there are fewer than 64 components.
  for (size_t i = 0; i < reference.size(); i += std::max<size_t>(1, reference.size() / 64))
    if (!(std::abs(ours[i] - reference[i]) < 1e-8)) return false;
  return true;
}

void BM_Residuals_Ours(benchmark::State& state) {
  const ResidualScene& scene = residualScene(static_cast<int>(state.range(0)));
  const tbb::global_control threads(tbb::global_control::max_allowed_parallelism, state.range(1));
  const Orvo::CameraCalibrationFit& fit = *scene.problem.problem;
  Eigen::VectorXd r;
  for (auto _ : state) {
    // Evaluates at the same start vector that the leaves were captured from, so the two results
    // stay comparable; r is reused across iterations.
    fit(scene.problem.start, r);
    benchmark::DoNotOptimize(r.data());
  }
  std::vector<double> reference;
  referenceResiduals(scene, reference);
  if (!sameResiduals(r, reference)) state.SkipWithError("residuals differ from cv::projectPoints'");
  // Counts the components really computed, not the requested observations, so rounding to whole
  // frames does not distort the rate.
  state.SetItemsProcessed(state.iterations() * scene.values);
  state.counters["frames"] = static_cast<double>(scene.frames.size());
}

void BM_Residuals_Reference(benchmark::State& state) {
  const ResidualScene& scene = residualScene(static_cast<int>(state.range(0)));
  const tbb::global_control threads(tbb::global_control::max_allowed_parallelism, state.range(1));
  std::vector<double> r;
  for (auto _ : state) {
    referenceResiduals(scene, r);
    benchmark::DoNotOptimize(r.data());
  }
  Eigen::VectorXd ours;
  (*scene.problem.problem)(scene.problem.start, ours);
  if (!sameResiduals(ours, r)) state.SkipWithError("cv::projectPoints' residuals differ from ours");
  state.SetItemsProcessed(state.iterations() * scene.values);
  state.counters["frames"] = static_cast<double>(scene.frames.size());
}

// Argument order matters: the bodies read frames as range(0) and threads as range(1). Two by two
// values give four runs per benchmark.
void fitArguments(benchmark::internal::Benchmark* b) {
  for (int frames : {10, 40})
    for (int threads : {1, 8}) b->Args({frames, threads});
  b->ArgNames({"frames", "threads"})->Unit(benchmark::kMillisecond);
}

void residualArguments(benchmark::internal::Benchmark* b) {
  for (int observations : {1000, 10000, 100000})
    for (int threads : {1, 2, 4, 8}) b->Args({observations, threads});
  // The work is spread over TBB workers, so the rate is based on wall time; the CPU time of the
  // calling thread alone would leave their share out.
  b->ArgNames({"observations", "threads"})->Unit(benchmark::kMicrosecond)->UseRealTime();
}

}  // namespace

// Both halves of a pair take the same arguments and differ only in "Ours" or "Reference", so their
// rows can be matched by name.
BENCHMARK(BM_Fit_Ours)->Name("BM_Fit/Ours")->Apply(fitArguments);
BENCHMARK(BM_Fit_Reference)->Name("BM_Fit/Reference")->Apply(fitArguments);
BENCHMARK(BM_FitWithDeviations_Ours)->Name("BM_FitWithDeviations/Ours")->Apply(fitArguments);
BENCHMARK(BM_FitWithDeviations_Reference)->Name("BM_FitWithDeviations/Reference")->Apply(fitArguments);
BENCHMARK(BM_Residuals_Ours)->Name("BM_Residuals/Ours")->Apply(residualArguments);
BENCHMARK(BM_Residuals_Reference)->Name("BM_Residuals/Reference")->Apply(residualArguments);

BENCHMARK_MAIN();
