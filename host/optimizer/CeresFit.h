#pragma once
// Nonlinear least squares over a residual function without derivatives, solved with Ceres.
//
// The problem is described by a layout: parameter blocks (slices of the flat parameter vector,
// each owned by a camera, a frame, a board or a target) and residual blocks (slices of the
// residual vector, each affected by the parameter blocks it lists and by no other). The function
// evaluates all residuals at once; the Jacobian is formed by forward differences, perturbing
// together the columns of blocks whose residual rows are disjoint (component k of every frame
// at once, of every camera, of every board), so a Jacobian costs about as many function calls as
// the widest blocks of each kind have components, whatever the number of frames. Frame blocks
// are eliminated by the Schur complement. A few Gauss-Newton steps with central differences end
// the fit where the trust-region steps no longer resolve the cost. Ceres runs on one thread, so
// a fit is reproducible; the residual function may run in parallel inside.

#include <Eigen/Core>
#include <functional>
#include <string>
#include <vector>

namespace mirvane_host {

// Table: values shared by every frame (a table axis) beside per-frame blocks of their own.
enum class BlockKind { Camera, Frame, Board, Target, Table };

const char* blockKindName(BlockKind kind);

struct ParameterBlockSpec {
  BlockKind kind = BlockKind::Camera;
  int ownerId = 0;  // camera, frame or board id
  int offset = 0;   // first element in the parameter vector
  int size = 0;
};

struct ResidualBlockSpec {
  int row = 0;  // first element in the residual vector
  int size = 0;
  std::vector<int> parameterBlocks;  // indices into FitLayout::parameters, each at most once
};

struct FitLayout {
  int numParameters = 0;
  int numResiduals = 0;
  std::vector<ParameterBlockSpec> parameters;  // disjoint slices; elements outside any block stay fixed
  std::vector<ResidualBlockSpec> residuals;    // disjoint slices covering [0, numResiduals)

  // Throws std::invalid_argument naming the first inconsistency.
  void validate() const;
};

// Fills `residuals` (resized by the function to FitLayout::numResiduals) for the parameter
// vector x. Non-finite values make that evaluation fail; an exception ends the fit.
using ResidualFunction = std::function<void(const Eigen::VectorXd& x, Eigen::VectorXd& residuals)>;

struct IterationReport {
  int iteration = 0;
  double rms = 0;  // root mean square of all residual components at the current point
  double costChange = 0;
  double stepNorm = 0;
  double gradientMaxNorm = 0;
  double trustRegionRadius = 0;
  bool stepSuccessful = false;
};

struct FitOptions {
  int maxIterations = 100;
  double functionTolerance = 1e-14;
  double gradientTolerance = 1e-16;
  double parameterTolerance = 1e-14;
  double relativeStep = 1e-7;  // forward-difference step: relativeStep * max(|x_j|, 1)
  bool computeCovariance = true;
  // Gauss-Newton steps with central differences after the trust-region solve, up to this many:
  // they reach the optimum where the cost no longer resolves the last steps (each costs about
  // twice the function calls of a forward-difference Jacobian).
  int polishSteps = 2;
  std::function<void(const IterationReport&)> progress;  // once per iteration, may be empty
};

struct FitSummary {
  std::string termination;  // Ceres' termination type: "CONVERGENCE", "NO_CONVERGENCE", "FAILURE", ...
  std::string message;      // Ceres' reason
  bool usable = false;      // the solution may be used (converged, or stopped at the iteration limit)
  int iterations = 0;
  int residualEvaluations = 0;  // points at which Ceres asked for residuals
  int jacobianEvaluations = 0;
  long functionCalls = 0;    // calls of the residual function, all purposes
  int columnGroups = 0;      // function calls per Jacobian (besides the one at the point)
  int polishSteps = 0;       // Gauss-Newton steps taken after the trust-region solve
  std::string linearSolver;  // "DENSE_SCHUR" when the frames are eliminated, else "DENSE_QR"
  double initialRms = 0;     // root mean square of all residual components
  double finalRms = 0;
  double sumOfSquares = 0;  // at the solution
  int freeParameters = 0;   // elements in blocks that some residual block depends on
  Eigen::VectorXd solution;
  Eigen::VectorXd residuals;  // at the solution
  // Standard deviations from the covariance scaled by the residual variance
  // sumOfSquares / (numResiduals - freeParameters); NaN where there is none (not asked for, not
  // in a used block, rank deficient, or no redundancy).
  Eigen::VectorXd standardDeviations;
  // Per parameter block of the layout: the covariance of its values, scaled as the standard
  // deviations are (empty where there is none).
  std::vector<Eigen::MatrixXd> blockCovariances;
  bool covarianceComputed = false;
};

// Fits from `start` (length numParameters). Throws std::invalid_argument for a layout that does
// not validate, a start of the wrong length or a function that answers the wrong number of
// residuals; rethrows an exception of the function. A start point without finite residuals
// gives termination "FAILURE" and usable false.
FitSummary fitWithCeres(const FitLayout& layout, const ResidualFunction& function, const Eigen::VectorXd& start,
                        const FitOptions& options = {});

// The groups of parameter blocks whose columns are perturbed together: within a group no two
// blocks share a residual block. Blocks of size 0 and blocks no residual block depends on are
// left out.
std::vector<std::vector<int>> columnGroups(const FitLayout& layout);

// The forward-difference Jacobian of `function` at x as the fit forms it (numResiduals x
// numParameters, zero outside the blocks); false when a residual is not finite.
bool finiteDifferenceJacobian(const FitLayout& layout, const ResidualFunction& function, const Eigen::VectorXd& x,
                              double relativeStep, Eigen::MatrixXd& jacobian);

}  // namespace mirvane_host
