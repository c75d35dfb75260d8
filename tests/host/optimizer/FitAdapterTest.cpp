// The layout the optimiser gets for a calibration fit: the columns it perturbs together must
// touch disjoint residual rows, so the grouped Jacobian must equal one formed column by column
// on the very residual operator, and no row may depend on a column outside its blocks.
#include <gtest/gtest.h>

#include <cstdio>

#include "host/commands/Calibrate.h"
#include "host/optimizer/FitAdapter.h"
#include "host/demo/RigInput.h"

namespace {

using namespace mirvane_host;

TEST(FitAdapter, GroupedJacobianOfARigEqualsTheColumnByColumnOne) {
  // Two cameras and a projector (whose scales are per frame but sit in its camera block), two
  // boards in a fixed relative pose.
  mirvane_sim::RigSceneOptions options;
  options.cameras = 3;
  options.frames = 4;
  options.noiseSigma = 0.1;
  options.projectorInPlaceOf = 2;
  const CalibrationInput input = rigInput(mirvane_sim::makeRigScene(options));
  const CalibrationProblem problem = prepareCalibration(input);
  const FitLayout layout = layoutOf(*problem.problem);
  const ResidualFunction f = residualsOf(*problem.problem);
  const double relativeStep = 1e-7;

  Eigen::MatrixXd grouped;
  ASSERT_TRUE(finiteDifferenceJacobian(layout, f, problem.start, relativeStep, grouped));

  Eigen::MatrixXd single(layout.numResiduals, layout.numParameters);
  Eigen::VectorXd r0, r;
  f(problem.start, r0);
  for (int j = 0; j < layout.numParameters; ++j) {
    Eigen::VectorXd x = problem.start;
    x[j] += relativeStep * std::max(std::abs(x[j]), 1.0);
    f(x, r);
    single.col(j) = (r - r0) / (x[j] - problem.start[j]);
  }
  // Every element, the zeros outside a row's blocks included.
  EXPECT_EQ(grouped, single);
  const size_t groups = columnGroups(layout).size();
  EXPECT_LT(groups, static_cast<size_t>(layout.numParameters));
  std::printf("rig Jacobian %d x %d: %zu column groups, grouped equals column by column: %s\n", layout.numResiduals,
              layout.numParameters, groups, grouped == single ? "yes" : "no");
}

}  // namespace
