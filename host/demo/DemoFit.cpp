// `mirvane demo`, fit part: the sim rig written as calibrate's input, read back, fitted with the
// host optimiser, and its estimates shown beside the ground truth.
#include <cmath>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "OrvoLib/Persistence.h"
#include "host/commands/Calibrate.h"
#include "host/demo/Demo.h"
#include "host/commands/ModuleSession.h"
#include "host/demo/RigInput.h"

namespace mirvane_host {

namespace {

// The scene is generated with this value and the expected RMS is computed from it, so both must
// keep using the same constant.
constexpr double kNoise = 0.1;      // pixels per coordinate
// With a deviation of 0.2 an estimate may lie up to 1.0 from the truth.
constexpr double kTolerance = 5.0;  // standard deviations an estimate may lie off the truth

// The order has to follow the parameter vectors that showValues receives, because names are picked
// by index alone. Here the translation comes before the rotation; in kPoseNames it is the other
// way round.
const char* const kPinholeNames[] = {"fx", "fy", "cx", "cy", "k1", "k2", "p1", "p2",
                                     "k3", "t0", "t1", "t2", "r0", "r1", "r2"};
const char* const kPoseNames[] = {"r0", "r1", "r2", "t0", "t1", "t2"};

// Prints truth, estimate and deviation per value; false when one is out of tolerance.
bool showValues(std::ostream& out, const char* const* names, const std::vector<double>& truth,
                const std::vector<double>& estimate, const std::vector<double>& deviation) {
  // Vectors of different length print no rows and return false. The loop also tests ok, so the
  // first value out of tolerance is printed and ends the table.
  bool ok = truth.size() == estimate.size() && truth.size() == deviation.size();
  char line[160];
  for (size_t i = 0; ok && i < truth.size(); ++i) {
    const double off = std::abs(estimate[i] - truth[i]);
    // A deviation of 0 marks a value held fixed, which must equal the truth up to rounding: for a
    // truth of 1200 the allowed difference is about 1.2e-6.
    const bool within = deviation[i] > 0 ? off <= kTolerance * deviation[i] : off <= 1e-9 * (1 + std::abs(truth[i]));
    ok = ok && within;
    std::snprintf(line, sizeof(line), "    %-3s %14.6f %14.6f %12.6f%s\n", names[i], truth[i], estimate[i],
                  deviation[i], within ? (deviation[i] > 0 ? "" : "  (fixed)") : "  OUT OF TOLERANCE");
    out << line;
  }
  return ok;
}

}  // namespace

// Generates a rig with known parameters, passes it through a JSON file, fits it and checks
// cameras, board poses and RMS in turn. A value out of tolerance is recorded through ctx.check and
// the remaining comparisons still run; an unusable fit returns early.
void demoFit(DemoContext& ctx) {
  char head[200];
  std::snprintf(head, sizeof(head),
                "[fit] a rig of 3 cameras over 8 frames and 2 boards, noise %.2f px, start focal lengths and "
                "principal points 3 %% off, no start distortion\n",
                kNoise);
  ctx.out << head;
  try {
    attachModule();
    mirvane_sim::RigSceneOptions options;
    options.noiseSigma = kNoise;
    const mirvane_sim::RigScene scene = mirvane_sim::makeRigScene(options);
    const std::filesystem::path sceneFile = ctx.outDir / "scene.json";
    // The fit gets the input read back from this file, not the one in memory, so storing and
    // reading are covered by the same checks.
    Orvo::saveJsonFile(sceneFile, *storedInput(rigInput(scene)));
    const CalibrationInput input = readCalibrationInput(*Orvo::loadJsonFile(sceneFile));
    ctx.out << "  wrote " << sceneFile.string() << " (" << input.observations.size()
            << " observations); fitting it as `mirvane calibrate --in " << sceneFile.string() << "` does\n";
    const CalibrationOutcome outcome = calibrate(input, {});
    printResidualSummary(outcome, ctx.out);
    // The covariance is required as well as a usable fit, since every tolerance below is measured
    // in standard deviations.
    if (!ctx.check(outcome.fit.usable && outcome.fit.covarianceComputed)) {
      ctx.out << "  the fit FAILED: " << outcome.fit.message << "\n";
      return;
    }

    ctx.out << "  value          truth       estimate    deviation\n";
    std::vector<int> indexMap;
    for (const mirvane_sim::RigCamera& c : scene.cameras) {
      ctx.out << "  camera " << c.id << (c.id == scene.cameras[0].id ? " (reference)" : "") << "\n";
      ctx.check(showValues(ctx.out, kPinholeNames, truePinholeParameters(c),
                           outcome.cams->getCalibration(c.id)->getParamsVector(indexMap),
                           cameraDeviations(outcome, c.id)));
    }
    // The true poses are relative to the first board, so the comparison holds only if the fit
    // chose the same reference. That board has no pose of its own to compare, hence the loop from
    // 1.
    ctx.check(outcome.boards->getRefID() == scene.boards[0].id);
    for (size_t b = 1; b < scene.boards.size(); ++b) {
      const int id = scene.boards[b].id;
      ctx.out << "  board " << id << " in board " << scene.boards[0].id << "'s coordinates (rotation vector, mm)\n";
      ctx.check(showValues(ctx.out, kPoseNames, sixValues(scene.boards[b].referenceFromBoard),
                           outcome.boards->getBoardPosition(id).serialized(),
                           blockDeviations(outcome, BlockKind::Board, id)));
    }
    const double m = outcome.layout.numResiduals, n = outcome.fit.freeParameters;
    // Fitting n parameters to m residuals leaves an expected square sum of kNoise² * (m - n). An
    // observation has two residuals, so the mean is taken over m / 2 observations. With m = 4000
    // and n = 400 this gives 0.1 * sqrt(1.8), about 0.134 px.
    const double predicted = kNoise * std::sqrt(2 * (m - n) / m);
    // The RMS may differ from the prediction by less than 10 percent either way; for 0.134 px that
    // is roughly 0.121 to 0.148 px.
    const bool rmsOk = std::abs(outcome.rms / predicted - 1) < 0.1;
    char line[160];
    std::snprintf(line, sizeof(line), "  RMS %.5f px per observation, the noise predicts %.5f px: %s\n", outcome.rms,
                  predicted, ctx.check(rmsOk) ? "agrees" : "DIFFERENT");
    ctx.out << line;
    for (const auto& file : writeCalibrationResults(outcome, input, ctx.outDir / "calibration"))
      ctx.out << "  wrote " << file.string() << "\n";
  } catch (const std::exception& e) {
    // An exception from any step counts as one failed check and does not leave this function.
    ctx.check(false);
    ctx.out << "  the fit FAILED: " << e.what() << "\n";
  }
}

}  // namespace mirvane_host
