// Rigs on a table, end to end: the linear table's start values and the fit, and a turn table
// started from perturbed truth, against the ground truth within the covariance's deviations.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "TeskMirvane/calibration/LinearTableFramePositions.h"
#include "TeskMirvane/calibration/RelativeFixBoardsWithoutOverlapPositioner.h"
#include "TeskMirvane/calibration/TurnTableFramePositions.h"
#include "TeskMirvane/persistence/BoardsPositionerCont.h"
#include "host/demo/RigInput.h"
#include "host/demo/TableFit.h"

namespace {

using namespace mirvane_host;
using Tesk_1_1::SmartPtr;

// Largest |estimate - truth| / deviation over the values, with where it is.
struct Worst {
  double score = 0;
  std::string where;
  void add(const std::vector<double>& estimate, const std::vector<double>& truth, const Eigen::VectorXd& sd, int offset,
           const std::string& what) {
    ASSERT_EQ(estimate.size(), truth.size()) << what;
    for (size_t i = 0; i < truth.size(); ++i) {
      const double s = sd[offset + static_cast<int>(i)];
      ASSERT_TRUE(std::isfinite(s) && s > 0) << what << " " << i;
      const double e = std::abs(estimate[i] - truth[i]) / s;
      if (e > score) {
        score = e;
        where = what + "[" + std::to_string(i) + "]";
      }
    }
  }
};

// The boards at their true poses, stored as initialised, the first the reference.
SmartPtr<const Orvo::BoardsPositionerCont> trueBoards(const mirvane_sim::RigScene& scene,
                                                      const CalibrationInput& input) {
  SmartPtr<Orvo::RelativeFixBoardsWithoutOverlapPositioner> boards(
      new Orvo::RelativeFixBoardsWithoutOverlapPositioner(input.targets, {}));
  for (const mirvane_sim::RigBoard& b : scene.boards)
    boards->setBoardPosition(
        b.id, Orvo::Trafo(cv::Affine3d(b.referenceFromBoard.rotation, b.referenceFromBoard.translation)));
  boards->setRefID(scene.boards.front().id);
  return boards->getAsContainer();
}

mirvane_sim::TableRig tableRig(double sigma) {
  mirvane_sim::TableRigOptions options;
  options.cameras = 2;
  options.boards = 2;
  options.frames = 6;
  options.noiseSigma = sigma;
  options.seed = 5;
  return mirvane_sim::makeTableRig(options);
}

// The table's values and the cameras' against the truth.
double worstScore(const TableOutcome& outcome, const mirvane_sim::TableRig& rig, std::string& where) {
  const Orvo::CameraCalibrationFit::ParameterLayout layout = outcome.problem->getParameterLayout();
  Worst worst;
  worst.add(outcome.table->getParameters(), trueTableParameters(rig.axis), outcome.fit.standardDeviations,
            layout.frames.offset, "table");
  for (const mirvane_sim::RigCamera& c : rig.scene.cameras) {
    std::vector<int> indexMap;
    const std::vector<double> all = outcome.cams->getCalibration(c.id)->getParamsVector(indexMap);
    const std::vector<double> truth = truePinholeParameters(c);
    std::vector<double> estimate, expected;
    for (size_t i = 0; i < indexMap.size(); ++i)
      if (indexMap[i] == static_cast<int>(i)) {
        estimate.push_back(all[i]);
        expected.push_back(truth[i]);
      }
    for (const Orvo::ParameterBlock& b : layout.cameras)
      if (b.id == c.id)
        worst.add(estimate, expected, outcome.fit.standardDeviations, b.offset, "camera " + std::to_string(c.id));
  }
  where = worst.where;
  return worst.score;
}

TEST(TableFit, LinearTableRecoversAxisOriginAndRotations) {
  for (const double sigma : {0.0, 0.1}) {
    const mirvane_sim::TableRig rig = tableRig(sigma);
    // Start cameras 3 % off and without distortion: the start poses are rough, the fit is not.
    const CalibrationInput input = rigInput(rig.scene);
    SmartPtr<Orvo::LinearTableFramePositions> table(new Orvo::LinearTableFramePositions(rig.axis.values));
    const TableOutcome outcome = calibrateOnTable(input, table, {});
    ASSERT_TRUE(outcome.fit.usable) << outcome.fit.message;
    ASSERT_TRUE(outcome.fit.covarianceComputed);
    // One axis block of 5 beside a rotation block of 3 per frame; the rotations are eliminated and
    // their component k perturbed for all frames at once, the axis values one by one: a Jacobian
    // costs camera 1's 15 values + 3 + the free board pose's 6 + 5 calls.
    int tableBlocks = 0, frameBlocks = 0;
    for (const ParameterBlockSpec& b : outcome.layout.parameters) {
      if (b.kind == BlockKind::Table) tableBlocks += b.size == 5;
      if (b.kind == BlockKind::Frame) frameBlocks += b.size == 3;
    }
    EXPECT_EQ(tableBlocks, 1);
    EXPECT_EQ(frameBlocks, 6);
    EXPECT_EQ(outcome.fit.columnGroups, 15 + 3 + 6 + 5);
    EXPECT_EQ(outcome.fit.linearSolver, "DENSE_SCHUR");
    // The rig moves away from the boards as the values grow: they are negated, once.
    EXPECT_EQ(table->getTableValues(), rig.axis.withPositiveZ().values);
    std::string where;
    const double score = worstScore(outcome, rig, where);
    EXPECT_LT(score, 4.0) << where;

    // With the true cameras and board poses the start values alone hold within a few deviations
    // of the fit (they rest on the reference camera only, and on a line fit in single precision).
    RigStart exact;
    exact.intrinsicsOffset = 0;
    exact.distortionZero = false;
    CalibrationInput trueInput = rigInput(rig.scene, exact);
    trueInput.boardStates = trueBoards(rig.scene, trueInput);
    SmartPtr<Orvo::LinearTableFramePositions> exactTable(new Orvo::LinearTableFramePositions(rig.axis.values));
    const TableOutcome fromTruth = calibrateOnTable(trueInput, exactTable, {});
    ASSERT_TRUE(fromTruth.fit.covarianceComputed);
    Worst start;
    const std::vector<double> truth = trueTableParameters(rig.axis);
    start.add(fromTruth.startValues, truth, fromTruth.fit.standardDeviations,
              fromTruth.problem->getParameterLayout().frames.offset, "table");
    // Without noise the line fit's single precision is what is left.
    double angles = 0, origin = 0;  // largest error of a, b and the rotations; of the origin
    for (size_t i = 0; i < truth.size(); ++i)
      (i >= 2 && i < 5 ? origin : angles) =
          std::max(i >= 2 && i < 5 ? origin : angles, std::abs(fromTruth.startValues[i] - truth[i]));
    std::printf(
        "linear table, sigma %.1f: fit in %d iterations, RMS %.3g px, worst error %.2f deviations at %s; start "
        "values from the true cameras and boards %.2f deviations off at %s (largest error %.2e in a, b and the "
        "rotations, %.2e mm in the origin)\n",
        sigma, outcome.fit.iterations, outcome.fit.finalRms, score, where.c_str(), start.score, start.where.c_str(),
        angles, origin);
    if (sigma > 0) {
      EXPECT_LT(start.score, 5.0) << start.where;
    } else {
      EXPECT_LT(angles, 1e-5);
      EXPECT_LT(origin, 1e-3);
    }

    // A second estimation after the fit keeps the values and their sign.
    table->setInitialParameters(outcome.problem->getObservations(), outcome.cams, outcome.boards);
    EXPECT_EQ(table->getTableValues(), rig.axis.withPositiveZ().values);
  }
}

TEST(TableFit, TurnTableFromPerturbedTruth) {
  for (const double sigma : {0.0, 0.1}) {
    const mirvane_sim::TableRig rig = tableRig(sigma);
    const CalibrationInput input = rigInput(rig.scene);
    const mirvane_sim::TableAxis oriented = rig.axis.withPositiveZ();
    SmartPtr<Orvo::TurnTableFramePositions> table(new Orvo::TurnTableFramePositions(oriented.values));
    std::vector<double> start = trueTableParameters(rig.axis);
    for (size_t i = 0; i < start.size(); ++i)
      start[i] += (i < 2 ? 0.02 : i < 5 ? 15.0 : 0.03) * std::sin(1.7 * double(i) + 0.4);
    table->takeFromParameters(start);
    const TableOutcome outcome = calibrateOnTable(input, table, {});
    ASSERT_TRUE(outcome.fit.usable) << outcome.fit.message;
    std::string where;
    const double score = worstScore(outcome, rig, where);
    std::printf("turn table, sigma %.1f: %d iterations, RMS %.3g px, worst error %.2f deviations at %s\n", sigma,
                outcome.fit.iterations, outcome.fit.finalRms, score, where.c_str());
    EXPECT_LT(score, 4.0) << where;
  }
}

}  // namespace
