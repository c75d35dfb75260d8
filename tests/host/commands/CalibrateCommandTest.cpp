// `mirvane calibrate` as a user runs it: a stored rig in, a fitted rig out, its summary, progress
// and exit codes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "OrvoLib/Persistence.h"
#include "TeskMirvane/camera/CameraSensor.h"
#include "TeskMirvane/persistence/OptimizedCalibrationBoard.h"
#include "TeskMirvane/persistence/SingleCalibrationContainer.h"
#include "ToolTestSupport.h"
#include "host/commands/Calibrate.h"
#include "host/demo/RigInput.h"

namespace fs = std::filesystem;

namespace {

using namespace mirvane_host;

// The prefix keeps this file's folders apart from those of other tests: scratch("fit") asks
// tool_test for "calibrate-fit".
fs::path scratch(const std::string& name) { return tool_test::scratch("calibrate-" + name); }

using tool_test::ToolRun;

// The arguments are joined into one command string, so callers must quote paths themselves. Empty
// args still run the bare subcommand, which the usage test relies on.
ToolRun calibrateTool(const std::string& args, const fs::path& dir) {
  return tool_test::runToolIn("calibrate " + args, dir);
}

TEST(CalibrateCommand, FitsAStoredRigAndWritesItsResults) {
  const fs::path dir = scratch("fit");
  mirvane_sim::RigSceneOptions options;
  options.cameras = 2;
  options.frames = 5;
  options.noiseSigma = 0.1;
  // Kept after it is stored: the scene is the truth that the counts, ids and fitted parameters are
  // compared with below.
  const mirvane_sim::RigScene scene = mirvane_sim::makeRigScene(options);
  Orvo::saveJsonFile(dir / "scene.json", *storedInput(rigInput(scene)));

  const ToolRun run =
      calibrateTool("--in '" + (dir / "scene.json").string() + "' --out '" + (dir / "out").string() + "'", dir);
  // Stops the test here on failure, since the steps below read files that a failed run need not
  // have written.
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  // With noise of 0.1 px and no refinement asked for, no observation may be dropped, so the same
  // count stands on both sides of "of".
  const std::string n = std::to_string(scene.observations.size());
  EXPECT_NE(run.out.find("termination: CONVERGENCE"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("observations used: " + n + " of " + n), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("largest error: "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("  camera 0: RMS "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("  camera 1: RMS "), std::string::npos) << run.out;
  // Progress goes to stderr and the summary to stdout, so a user can redirect one without the
  // other.
  EXPECT_NE(run.err.find("iteration   1: RMS "), std::string::npos) << run.err;

  // The result: counts, RMS, every camera with its deviations, the boards, the observations.
  const Tesk_1_1::SmartPtr<Orvo::AttrContainer> stored = Orvo::loadJsonFile(dir / "out" / "result.json");
  // A plain pointer into what `stored` holds, so `stored` has to stay in scope for as long as
  // `result` is used.
  const auto* result = Orvo::containerCast<Orvo::OptimizationResult>(stored.get());
  ASSERT_TRUE(result);
  EXPECT_EQ(result->NumPts(), static_cast<int>(scene.observations.size()));
  // RMS is taken per point, over x and y together: noise of 0.1 px in each gives 0.1 * sqrt(2) =
  // 0.141. Deviation is per coordinate and so stays near 0.1. Mixing up the two would miss both
  // bands.
  EXPECT_NEAR(result->RMS(), 0.1 * std::sqrt(2.0), 0.015);
  EXPECT_NEAR(result->Deviation(), 0.1, 0.01);
  ASSERT_EQ(result->Cameras()->getChildCount(), 2u);
  ASSERT_EQ(result->CamerasStd()->getChildCount(), 2u);
  // One pose for each frame of the scene, and one entry of deviations for each pose.
  EXPECT_EQ(result->CamSystemPositions()->FrameIds().size(), scene.frames.size());
  EXPECT_EQ(result->CamSystemPositionsStd()->FrameIds().size(), scene.frames.size());
  EXPECT_EQ(result->Boards()->ReferenceID(), scene.boards[0].id);
  EXPECT_EQ(result->getObservations().size(), scene.observations.size());

  for (const auto& truth : scene.cameras) {
    // The file name carries the camera's id, not its place in the list.
    const auto file = dir / "out" / ("camera_" + std::to_string(truth.id) + ".json");
    const Tesk_1_1::SmartPtr<Orvo::AttrContainer> c = Orvo::loadJsonFile(file);
    const auto* calibration = Orvo::containerCast<Orvo::SingleCalibrationContainer>(c.get());
    ASSERT_TRUE(calibration) << file;
    EXPECT_EQ(calibration->channel(), truth.id);
    const auto camera = Orvo::CameraSensor::createFromContainer(
        Tesk_1_1::SmartPtr<const Orvo::SingleCalibrationContainer>(calibration));
    ASSERT_TRUE(camera);
    std::vector<int> indexMap;
    // The vector starts with fx, fy, cx, cy, so index 0 is fx and index 2 is cx. indexMap has to
    // be passed in but is not read here.
    const std::vector<double> fitted = camera->getParamsVector(indexMap);
    const std::vector<double> expected = truePinholeParameters(truth);
    EXPECT_NEAR(fitted[0], expected[0], 3.0) << truth.id;  // fx, a few deviations
    EXPECT_NEAR(fitted[2], expected[2], 6.0) << truth.id;  // cx
  }
}

// Deviations that were not computed are stored as unknown (NaN), never as zero, which would claim
// an exactly known pose.
TEST(CalibrateCommand, DeviationsNotComputedAreStoredAsUnknown) {
  mirvane_sim::RigSceneOptions options;
  options.cameras = 2;
  options.frames = 4;
  options.noiseSigma = 0.1;
  const CalibrationInput input = rigInput(mirvane_sim::makeRigScene(options));
  FitOptions fitOptions;
  // The fit itself runs as usual; only the step that yields the deviations is left out.
  fitOptions.computeCovariance = false;
  const CalibrationOutcome outcome = calibrate(input, fitOptions);
  // Both conditions matter: a failed fit, or one with deviations after all, would make the NaN
  // checks below meaningless.
  ASSERT_TRUE(outcome.fit.usable);
  ASSERT_FALSE(outcome.fit.covarianceComputed);
  const Tesk_1_1::SmartPtr<Orvo::OptimizationResult> result = resultOf(outcome, input);

  // True only if all twelve entries of the upper three rows are NaN; a single number, zero
  // included, makes it false. The fourth row is not looked at.
  const auto unknown = [](const Tesk_1_1::Mat4d<double>& m) {
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 4; ++c)
        if (!std::isnan(m(r, c))) return false;
    return true;
  };
  const std::vector<Tesk_1_1::Mat4d<double>> frames = result->CamSystemPositionsStd()->FramePositions();
  // One entry per frame is still stored when nothing was computed, so a reader can pair poses and
  // deviations.
  ASSERT_EQ(frames.size(), 4u);
  for (const auto& m : frames) EXPECT_TRUE(unknown(m));
  // The list of boards is field 0 of the container; the id of the reference board is asked from
  // the container itself.
  const Orvo::AttrContainer* boards = result->BoardsStd()->getField(0);
  ASSERT_EQ(boards->getChildCount(), 2u);
  for (uint32_t i = 0; i < boards->getChildCount(); ++i) {
    // The reference board is told apart by its id, not its position. It holds the identity, so
    // asking for NaN on every board would fail at it.
    const auto* board = Orvo::containerCast<Orvo::OptimizedCalibrationBoard>(boards->getField(i));
    ASSERT_TRUE(board);
    // The reference board is fixed: its deviations are zero.
    if (board->boardID() == result->BoardsStd()->ReferenceID())
      EXPECT_EQ(board->trafo(), Tesk_1_1::Mat4d<double>::identity());
    else
      EXPECT_TRUE(unknown(board->trafo())) << board->boardID();
  }
}

TEST(CalibrateCommand, UsageErrorsExitWithTwo) {
  const fs::path dir = scratch("usage");
  // In turn: no option, an option without its value, no input, an unknown option, and a last
  // option without its value.
  for (const char* args : {"", "--in", "--out x", "--bogus x", "--in a --out"}) {
    const ToolRun run = calibrateTool(args, dir);
    // Exit code 2 is for a wrong command line; input that cannot be used ends with 1.
    EXPECT_EQ(run.code, 2) << args;
    EXPECT_NE(run.err.find("usage: mirvane calibrate --in FILE"), std::string::npos) << args;
  }
}

// summary.json's values and deviations are result.json's: the cameras and, for the deviations, the
// models whose parameter vectors they are.
TEST(CalibrateCommand, SummaryValuesAndDeviationsAgreeWithTheResult) {
  const fs::path dir = scratch("summary");
  mirvane_sim::RigSceneOptions options;
  // Three cameras give one reference and two others, so an index mixed up between the two files
  // would show.
  options.cameras = 3;
  options.frames = 5;
  options.noiseSigma = 0.1;
  Orvo::saveJsonFile(dir / "scene.json", *storedInput(rigInput(mirvane_sim::makeRigScene(options))));
  const ToolRun run =
      calibrateTool("--in '" + (dir / "scene.json").string() + "' --out '" + (dir / "out").string() + "'", dir);
  ASSERT_EQ(run.code, 0) << run.err;
  const nlohmann::json summary = nlohmann::json::parse(tool_test::readText(dir / "out" / "summary.json"));
  // The status in the summary repeats the exit code, and a status of 0 goes with an empty list of
  // reasons.
  EXPECT_EQ(summary["status"], 0);
  EXPECT_EQ(summary["termination"], "CONVERGENCE");
  EXPECT_TRUE(summary["reasons"].empty());
  const Tesk_1_1::SmartPtr<Orvo::AttrContainer> stored = Orvo::loadJsonFile(dir / "out" / "result.json");
  const auto* result = Orvo::containerCast<Orvo::OptimizationResult>(stored.get());
  ASSERT_TRUE(result);
  ASSERT_EQ(summary["cameras"].size(), 3u);
  for (uint32_t i = 0; i < 3; ++i) {
    // Reads camera i from either list. Deviations are stored in the same kind of container as the
    // values, so both come back as vectors with the same layout and can be compared index by
    // index.
    const auto cameraOf = [&](const Orvo::ArrayContainer* list) {
      const auto* c = Orvo::containerCast<Orvo::SingleCalibrationContainer>(list->getField(i));
      return Orvo::CameraSensor::createFromContainer(Tesk_1_1::SmartPtr<const Orvo::SingleCalibrationContainer>(c));
    };
    std::vector<int> indexMap;
    // Layout as used below: 0 to 3 fx, fy, cx, cy; 4 to 8 distortion; 9 to 11 translation; 12 to
    // 14 rotation vector.
    const std::vector<double> value = cameraOf(result->Cameras())->getParamsVector(indexMap);
    const std::vector<double> deviation = cameraOf(result->CamerasStd())->getParamsVector(indexMap);
    const nlohmann::json& c = summary["cameras"][i];
    EXPECT_EQ(c["model"], "SingleCameraCalibration");
    EXPECT_EQ(c["reference"], i == 0);
    const char* names[] = {"fx", "fy", "cx", "cy"};
    for (int k = 0; k < 4; ++k) {
      EXPECT_DOUBLE_EQ(c[names[k]].get<double>(), value[k]) << names[k];
      // The tolerance is relative: a deviation of 0.5 may differ by 5e-7.
      EXPECT_NEAR(c["deviations"][names[k]].get<double>(), deviation[k], 1e-6 * deviation[k]) << names[k];
      EXPECT_GT(deviation[k], 0.0);
    }
    for (int k = 0; k < 5; ++k) {
      EXPECT_DOUBLE_EQ(c["distortion"][k].get<double>(), value[4 + k]) << k;
      EXPECT_NEAR(c["deviations"]["distortion"][k].get<double>(), deviation[4 + k], 1e-6 * deviation[4 + k]) << k;
    }
    // The pose: translation and rotation vector (pinhole layout t, r) with their deviations.
    for (int k = 0; k < 3; ++k) {
      // The 1 keeps the tolerance usable near zero, while long translations get a relative one:
      // 500 allows about 5e-7.
      EXPECT_NEAR(c["tvec"][k].get<double>(), value[9 + k], 1e-9 * (1 + std::abs(value[9 + k])));
      // The added 1e-12 leaves some room when a deviation is zero, where the relative part
      // vanishes.
      EXPECT_NEAR(c["deviations"]["tvec"][k].get<double>(), deviation[9 + k], 1e-6 * deviation[9 + k] + 1e-12);
      EXPECT_NEAR(c["deviations"]["rvec"][k].get<double>(), deviation[12 + k], 1e-6 * deviation[12 + k] + 1e-12);
    }
    // The length of a rotation vector is its angle in radians: (0, 0, 0.1) is 0.1 rad, or about
    // 5.73 degrees.
    const double angle = std::sqrt(value[12] * value[12] + value[13] * value[13] + value[14] * value[14]);
    EXPECT_NEAR(c["rotation_deg"].get<double>(), angle * 180 / M_PI, 1e-9);
  }
  // The table at the end of the output shows the same.
  EXPECT_NE(run.out.find("camera 1 (SingleCameraCalibration): RMS "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(" ± "), std::string::npos) << run.out;
}

}  // namespace
