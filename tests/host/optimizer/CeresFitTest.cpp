// The optimiser on a toy problem with a rig's structure: the grouped differences against column
// by column ones, the optimum against Eigen's Levenberg-Marquardt, the standard deviations
// against (J^T J)^-1 from central differences, failures and reproducibility.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cstdio>
#include <stdexcept>
#include <unsupported/Eigen/NonLinearOptimization>
#include <unsupported/Eigen/NumericalDiff>

#include "ToyFitProblem.h"
#include "host/optimizer/CeresFit.h"

namespace {

using host_test::ToyProblem;
using namespace mirvane_host;

double maxRelative(const Eigen::VectorXd& a, const Eigen::VectorXd& b) {
  return ((a - b).array().abs() / (1 + b.array().abs())).maxCoeff();
}

TEST(CeresFit, GroupedDifferencesEqualColumnByColumnOnes) {
  const ToyProblem toy(3, 5, 0.01);
  const Eigen::VectorXd x = toy.start();
  Eigen::MatrixXd grouped;
  ASSERT_TRUE(finiteDifferenceJacobian(toy.layout, toy.function(), x, 1e-7, grouped));

  // One column at a time with the same steps: every row sees only its own blocks' columns, so
  // the two agree to the last bit.
  Eigen::MatrixXd single = Eigen::MatrixXd::Zero(toy.layout.numResiduals, toy.layout.numParameters);
  Eigen::VectorXd r0, r;
  toy.function()(x, r0);
  for (int j = 0; j < toy.layout.numParameters; ++j) {
    Eigen::VectorXd xp = x;
    xp[j] += 1e-7 * std::max(std::abs(x[j]), 1.0);
    toy.function()(xp, r);
    single.col(j) = (r - r0) / (xp[j] - x[j]);
  }
  EXPECT_EQ(grouped, single);

  // Camera, frame, board and target columns: 2 + 2 + 1 + 1 calls, whatever the number of frames.
  for (int frames : {2, 5, 40}) {
    const ToyProblem other(3, frames, 0.0);
    const auto groups = columnGroups(other.layout);
    ASSERT_EQ(groups.size(), 4u) << frames;
    EXPECT_EQ(groups[1].size(), static_cast<size_t>(frames));
    const FitSummary s = fitWithCeres(other.layout, other.function(), other.start());
    EXPECT_EQ(s.columnGroups, 6) << frames;
  }
}

TEST(CeresFit, ExactObservationsGiveTheTruth) {
  const ToyProblem toy(3, 6, 0.0);
  int reports = 0;
  double lastRms = 1e300;
  FitOptions options;
  options.progress = [&](const IterationReport& r) {
    ++reports;
    if (r.stepSuccessful) {
      EXPECT_LE(r.rms, lastRms * (1 + 1e-12));
      lastRms = r.rms;
    }
  };
  const FitSummary s = fitWithCeres(toy.layout, toy.function(), toy.start(), options);
  EXPECT_TRUE(s.usable);
  EXPECT_EQ(s.termination, "CONVERGENCE");
  EXPECT_EQ(s.linearSolver, "DENSE_SCHUR");
  EXPECT_LT(maxRelative(s.solution, toy.truth), 1e-9);
  EXPECT_LT(s.finalRms, 1e-9);
  EXPECT_GT(s.initialRms, 1.0);
  EXPECT_EQ(reports, s.iterations + 1);
  EXPECT_EQ(s.freeParameters, toy.layout.numParameters);
  std::printf("toy fit, exact: %d iterations, %ld function calls, RMS %.3g -> %.3g, largest relative error %.2e\n",
              s.iterations, s.functionCalls, s.initialRms, s.finalRms, maxRelative(s.solution, toy.truth));
}

struct EigenToy {
  using Scalar = double;
  enum { InputsAtCompileTime = Eigen::Dynamic, ValuesAtCompileTime = Eigen::Dynamic };
  using InputType = Eigen::VectorXd;
  using ValueType = Eigen::VectorXd;
  using JacobianType = Eigen::MatrixXd;
  const ToyProblem* toy;
  int inputs() const { return toy->layout.numParameters; }
  int values() const { return toy->layout.numResiduals; }
  int operator()(const Eigen::VectorXd& x, Eigen::VectorXd& fvec) const {
    toy->function()(x, fvec);
    return 0;
  }
};

TEST(CeresFit, NoisyOptimumAndDeviationsAgreeWithIndependentSolvers) {
  const double sigma = 0.05;
  const ToyProblem toy(3, 8, sigma);
  const FitSummary s = fitWithCeres(toy.layout, toy.function(), toy.start());
  ASSERT_TRUE(s.usable);
  ASSERT_TRUE(s.covarianceComputed);

  Eigen::VectorXd x = toy.start();
  EigenToy functor{&toy};
  Eigen::NumericalDiff<EigenToy> numeric(functor);
  Eigen::LevenbergMarquardt<Eigen::NumericalDiff<EigenToy>> lm(numeric);
  lm.parameters.ftol = 1e-15;
  lm.parameters.xtol = 1e-15;
  lm.parameters.maxfev = 20000;
  lm.minimize(x);
  const double optimumDifference = maxRelative(s.solution, x);
  EXPECT_LT(optimumDifference, 1e-8);

  // Standard deviations from central differences at the optimum.
  Eigen::MatrixXd J(toy.layout.numResiduals, toy.layout.numParameters);
  Eigen::VectorXd rp, rm;
  for (int j = 0; j < J.cols(); ++j) {
    const double h = 1e-5 * std::max(std::abs(s.solution[j]), 1.0);
    Eigen::VectorXd xp = s.solution, xm = s.solution;
    xp[j] += h;
    xm[j] -= h;
    toy.function()(xp, rp);
    toy.function()(xm, rm);
    J.col(j) = (rp - rm) / (2 * h);
  }
  const double variance = s.sumOfSquares / (J.rows() - J.cols());
  const Eigen::VectorXd expected = ((J.transpose() * J).inverse().diagonal() * variance).cwiseSqrt();
  const double deviationDifference =
      maxRelative(s.standardDeviations.cwiseQuotient(expected), Eigen::VectorXd::Ones(expected.size()));
  EXPECT_LT(deviationDifference, 1e-4);
  // The estimated noise is the noise put in, and the truth lies within 4 deviations.
  EXPECT_NEAR(std::sqrt(variance), sigma, 0.15 * sigma);
  const double worstScore = ((s.solution - toy.truth).cwiseQuotient(s.standardDeviations)).cwiseAbs().maxCoeff();
  EXPECT_LT(worstScore, 4.0);
  std::printf(
      "toy fit, sigma %.2f: optimum vs Eigen LM %.2e, deviations vs central differences %.2e, "
      "estimated sigma %.4f, worst error %.2f deviations\n",
      sigma, optimumDifference, deviationDifference, std::sqrt(variance), worstScore);
}

TEST(CeresFit, ReproducibleBitForBit) {
  const ToyProblem toy(2, 7, 0.02);
  const FitSummary a = fitWithCeres(toy.layout, toy.function(), toy.start());
  const FitSummary b = fitWithCeres(toy.layout, toy.function(), toy.start());
  EXPECT_EQ(a.solution, b.solution);
  EXPECT_EQ(a.standardDeviations, b.standardDeviations);
  EXPECT_EQ(a.iterations, b.iterations);
}

TEST(CeresFit, NonFiniteResidualsFailThatEvaluation) {
  const ToyProblem toy(3, 6, 0.0);
  // A start without finite residuals cannot be fitted.
  Eigen::VectorXd bad = toy.start();
  bad[toy.frameOffset(2) + 1] = std::nan("");
  const FitSummary failed = fitWithCeres(toy.layout, toy.function(), bad);
  EXPECT_FALSE(failed.usable);
  EXPECT_EQ(failed.termination, "FAILURE");

  // The first real step lands where the function answers NaN: the step is refused, a shorter
  // one taken, and the fit ends at the truth all the same.
  const Eigen::VectorXd start = toy.start();
  bool refused = false;
  const ResidualFunction f = [&](const Eigen::VectorXd& x, Eigen::VectorXd& r) {
    toy.function()(x, r);
    if (!refused && (x - start).cwiseAbs().maxCoeff() > 1e-3) {
      refused = true;
      r[7] = std::numeric_limits<double>::infinity();
    }
  };
  int unsuccessful = 0;
  FitOptions options;
  options.progress = [&](const IterationReport& r) { unsuccessful += !r.stepSuccessful && r.iteration > 0; };
  const FitSummary s = fitWithCeres(toy.layout, f, start, options);
  EXPECT_TRUE(refused);
  EXPECT_GE(unsuccessful, 1);
  EXPECT_TRUE(s.usable);
  EXPECT_LT(maxRelative(s.solution, toy.truth), 1e-9);
}

TEST(CeresFit, AnErrorOfTheFunctionEndsTheFit) {
  const ToyProblem toy(2, 4, 0.0);
  int calls = 0;
  const ResidualFunction f = [&](const Eigen::VectorXd& x, Eigen::VectorXd& r) {
    if (++calls == 5) throw std::runtime_error("camera gone");
    toy.function()(x, r);
  };
  EXPECT_THROW(
      {
        try {
          fitWithCeres(toy.layout, f, toy.start());
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "camera gone");
          throw;
        }
      },
      std::runtime_error);
}

TEST(CeresFit, BlocksWithoutResidualsStayFixed) {
  ToyProblem toy(2, 4, 0.0);
  // A third camera block that no residual block depends on, and a constant residual block.
  toy.layout.parameters.push_back({BlockKind::Camera, 9, toy.layout.numParameters, 2});
  toy.layout.numParameters += 2;
  toy.layout.residuals.push_back({toy.layout.numResiduals, 1, {}});
  toy.layout.numResiduals += 1;
  const ResidualFunction f = [&](const Eigen::VectorXd& x, Eigen::VectorXd& r) {
    toy.predict(x.head(x.size() - 2), r);  // sized to the layout, the last row left for us
    r.head(toy.observed.size()) -= toy.observed;
    r[r.size() - 1] = 0.5;
  };
  Eigen::VectorXd start(toy.layout.numParameters);
  start << toy.start(), 11, 12;
  const FitSummary s = fitWithCeres(toy.layout, f, start);
  ASSERT_TRUE(s.usable);
  EXPECT_EQ(s.solution.tail(2), Eigen::Vector2d(11, 12));
  EXPECT_TRUE(std::isnan(s.standardDeviations[toy.layout.numParameters - 1]));
  EXPECT_LT(maxRelative(s.solution.head(toy.truth.size()), toy.truth), 1e-9);
  EXPECT_NEAR(s.finalRms, std::sqrt(0.25 / toy.layout.numResiduals), 1e-9);
}

}  // namespace
