// End to end on the sim rig: start values a few percent off, the fit, and the estimates against
// the ground truth within the standard deviations of the covariance.
#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>

#include "TeskMirvane/calibration/Trafo.h"
#include "host/commands/Calibrate.h"
#include "host/demo/RigInput.h"

namespace {

using namespace mirvane_host;

// Keeps the largest score over several add calls, so one limit checked at the end covers cameras,
// frames and boards together, and where names the value that set it. The ASSERT lines leave add
// only: its caller carries on, with the failure already recorded.
struct Scores {
  double worst = 0;  // largest |estimate - truth| / deviation
  std::string where;
  void add(const std::vector<double>& estimate, const std::vector<double>& truth, const std::vector<double>& sd,
           const std::string& what) {
    ASSERT_EQ(estimate.size(), truth.size()) << what;
    ASSERT_EQ(sd.size(), truth.size()) << what;
    for (size_t i = 0; i < truth.size(); ++i) {
      // A zero deviation cannot be a divisor, so such a value has to match the truth itself. The
      // tolerance grows with the value: a truth of 1000 allows about 1e-6, a truth of 0 allows
      // 1e-9.
      if (sd[i] == 0) {
        EXPECT_NEAR(estimate[i], truth[i], 1e-9 * (1 + std::abs(truth[i]))) << what << " " << i;
        continue;
      }
      // Has to come before the score: a NaN deviation would make the comparison with worst false,
      // and an infinite one would give a score of 0, so either would pass unnoticed.
      ASSERT_TRUE(std::isfinite(sd[i])) << what << " " << i;
      const double score = std::abs(estimate[i] - truth[i]) / sd[i];
      // Strictly greater, so on a tie the first value keeps its name, and where stays empty if no
      // score exceeds 0.
      if (score > worst) {
        worst = score;
        where = what + "[" + std::to_string(i) + "]";
      }
    }
  }
};

// A failed ASSERT returns from this function only, so the test goes on to its next rig size.
void checkRig(int cameras, int frames, double sigma) {
  mirvane_sim::RigSceneOptions options;
  options.cameras = cameras;
  options.frames = frames;
  options.noiseSigma = sigma;
  options.seed = 11;
  const mirvane_sim::RigScene scene = mirvane_sim::makeRigScene(options);
  const CalibrationInput input = rigInput(scene);
  const CalibrationOutcome outcome = calibrate(input, {});
  ASSERT_TRUE(outcome.fit.usable) << outcome.fit.message;
  ASSERT_TRUE(outcome.fit.covarianceComputed);

  Scores scores;
  // getParamsVector needs this argument; its content is not read here.
  std::vector<int> indexMap;
  for (const auto& c : scene.cameras)
    scores.add(outcome.cams->getCalibration(c.id)->getParamsVector(indexMap), truePinholeParameters(c),
               cameraDeviations(outcome, c.id), "camera " + std::to_string(c.id));
  for (const auto& f : scene.frames)
    scores.add(Orvo::Trafo(outcome.frames->getFramePosition(f.id)).serialized(), sixValues(f.rigFromReference),
               blockDeviations(outcome, BlockKind::Frame, f.id), "frame " + std::to_string(f.id));
  EXPECT_EQ(outcome.boards->getRefID(), scene.boards[0].id);
  // Starts at 1 because board 0 is the reference the other boards' poses are expressed in.
  for (size_t b = 1; b < scene.boards.size(); ++b)
    scores.add(outcome.boards->getBoardPosition(scene.boards[b].id).serialized(),
               sixValues(scene.boards[b].referenceFromBoard),
               blockDeviations(outcome, BlockKind::Board, scene.boards[b].id), "board " + std::to_string(b));
  EXPECT_LT(scores.worst, 4.0) << scores.where;

  // The final sum of squares is what the noise predicts: sigma^2 (m - n); at sigma 0 the noise is
  // the rounding of the centres to single precision.
  double rounding = 0;
  for (const auto& o : scene.observations) {
    const double dx = static_cast<float>(o.centre.x) - o.centre.x, dy = static_cast<float>(o.centre.y) - o.centre.y;
    rounding += dx * dx + dy * dy;
  }
  // With sigma 0.1, m = 1000 and n = 100 the prediction is sqrt(0.01 * 900 / 1000) = 0.0949, a
  // little under sigma because the free parameters absorb part of the noise. The 5 % band then
  // accepts about 0.090 to 0.100.
  const double m = outcome.layout.numResiduals, n = outcome.fit.freeParameters;
  const double noise2 = sigma > 0 ? sigma * sigma : rounding / m;
  const double predicted = std::sqrt(noise2 * (m - n) / m);
  EXPECT_NEAR(outcome.fit.finalRms / predicted, 1.0, sigma > 0 ? 0.05 : 0.1);
  std::printf(
      "rig %d cameras, %d frames, sigma %.2f: %d iterations, %ld function calls (%d per Jacobian), RMS %.3g "
      "(predicted %.3g), worst error %.2f deviations at %s\n",
      cameras, frames, sigma, outcome.fit.iterations, outcome.fit.functionCalls, outcome.fit.columnGroups + 1,
      outcome.fit.finalRms, predicted, scores.worst, scores.where.c_str());
}

TEST(RigCalibration, EstimatesWithinFourDeviationsOfTheTruth) {
  checkRig(3, 8, 0.1);
  checkRig(3, 6, 0.0);
  checkRig(2, 12, 0.1);
  checkRig(2, 6, 0.0);
}

TEST(RigCalibration, ProjectorPoseAndScalesRecovered) {
  for (double sigma : {0.0, 0.1}) {
    mirvane_sim::RigSceneOptions options;
    options.cameras = 3;
    options.frames = 8;
    options.noiseSigma = sigma;
    // The projector is looked up by its id in the same camera containers as the cameras, both in
    // the input and in the outcome.
    options.projectorInPlaceOf = 2;
    const mirvane_sim::RigScene scene = mirvane_sim::makeRigScene(options);
    const CalibrationInput input = rigInput(scene);
    const mirvane_sim::RigProjector& truth = scene.projectors[0];
    std::vector<int> indexMap;
    // Read before the fit, and used only for the start angle printed below.
    const std::vector<double> start = input.cameras.at(truth.id)->getParamsVector(indexMap);

    const CalibrationOutcome outcome = calibrate(input, {});
    ASSERT_TRUE(outcome.fit.usable) << outcome.fit.message;
    Scores scores;
    const std::vector<double> estimate = outcome.cams->getCalibration(truth.id)->getParamsVector(indexMap);
    scores.add(estimate, trueProjectorParameters(truth), cameraDeviations(outcome, truth.id), "projector");
    for (const auto& c : scene.cameras)
      scores.add(outcome.cams->getCalibration(c.id)->getParamsVector(indexMap), truePinholeParameters(c),
                 cameraDeviations(outcome, c.id), "camera " + std::to_string(c.id));
    EXPECT_LT(scores.worst, 4.0) << scores.where;
    // The first three parameters are a rotation vector. The norm of the difference equals the
    // angle between the rotations only for a common axis and approximates it when they are close:
    // 0.05 rad prints as 2.86 deg.
    const double startAngle =
        cv::norm(cv::Vec3d(start[0], start[1], start[2]) - truth.projectorFromRig.rotationVector());
    std::printf(
        "projector, sigma %.2f: start %.2f deg off, %d iterations, RMS %.3g, worst error %.2f deviations at %s\n",
        sigma, startAngle * 180 / CV_PI, outcome.fit.iterations, outcome.fit.finalRms, scores.worst,
        scores.where.c_str());
  }
}

// The residual function runs frames in parallel: the fit must not depend on the number of
// threads, nor (beyond rounding) on the order of the observation list.
TEST(RigCalibration, SameFitOnOneThreadOnAllAndForAShuffledList) {
  mirvane_sim::RigSceneOptions options;
  options.cameras = 2;
  options.frames = 6;
  options.noiseSigma = 0.1;
  const mirvane_sim::RigScene scene = mirvane_sim::makeRigScene(options);
  CalibrationInput input = rigInput(scene);
  const CalibrationOutcome all = calibrate(input, {});
  // Declared outside the block so that the result outlives the thread limit.
  CalibrationOutcome one;
  {
    // The limit holds while this object lives, so the end of the block lifts it and the shuffled
    // fit below runs in parallel again.
    const tbb::global_control single(tbb::global_control::max_allowed_parallelism, 1);
    one = calibrate(input, {});
  }
  // Exact equality of doubles, with no tolerance: a sum built up in the order in which threads
  // finish could differ in its last bits and fail here.
  EXPECT_EQ(one.fit.solution, all.fit.solution);
  EXPECT_EQ(one.fit.residuals, all.fit.residuals);
  EXPECT_EQ(one.fit.standardDeviations, all.fit.standardDeviations);

  // The observations enter the fit in a canonical order: a shuffled list gives the same fit.
  std::shuffle(input.observations.begin(), input.observations.end(), std::mt19937(42));
  const CalibrationOutcome shuffled = calibrate(input, {});
  EXPECT_EQ(shuffled.fit.solution, all.fit.solution);
  EXPECT_EQ(shuffled.rms, all.rms);
}

}  // namespace
