/*
 * Fits a parameter vector to a residual function known only by its values, using Ceres with
 * finite-difference Jacobians. The layout tells which parameter blocks each residual block depends
 * on, which lets independent blocks be perturbed in one call. For each point Ceres visits,
 * SharedEvaluation runs the function once for the whole vector through Differencer, and the
 * LeafCost objects copy their slices from the result. After the solve, polish refines the same
 * vector in place, and the covariance is computed there. The steps share one parameter vector and
 * one Jacobian store, so their order matters.
 */
#include "host/optimizer/CeresFit.h"

#include <ceres/ceres.h>

#include <Eigen/Cholesky>
#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

namespace mirvane_host {

const char* blockKindName(BlockKind kind) {
  switch (kind) {
    case BlockKind::Camera:
      return "camera";
    case BlockKind::Frame:
      return "frame";
    case BlockKind::Board:
      return "board";
    case BlockKind::Target:
      return "target";
    case BlockKind::Table:
      return "table";
  }
  return "?";
}

// Throws std::invalid_argument at the first broken rule. Parameter blocks may leave gaps but not
// overlap; residual blocks must tile the residual vector exactly. The code below indexes by
// offsets, rows and block numbers without checking them, so its entry points call this before
// anything else.
void FitLayout::validate() const {
  const auto fail = [](const std::string& what) { throw std::invalid_argument("fit layout: " + what); };
  if (numParameters < 0 || numResiduals < 0) fail("negative counts");
  std::vector<char> owned(numParameters, 0);
  for (size_t b = 0; b < parameters.size(); ++b) {
    const ParameterBlockSpec& p = parameters[b];
    const std::string name = "parameter block " + std::to_string(b);
    // Compared as offset > count - size because offset + size could overflow int for a bad layout.
    // The tests for negative values come first and keep the subtraction itself in range.
    if (p.size < 0 || p.offset < 0 || p.offset > numParameters - p.size) fail(name + " lies outside the vector");
    for (int i = p.offset; i < p.offset + p.size; ++i) {
      if (owned[i]) fail(name + " overlaps another block");
      owned[i] = 1;
    }
  }
  std::vector<const ResidualBlockSpec*> byRow;
  for (size_t r = 0; r < residuals.size(); ++r) {
    const ResidualBlockSpec& res = residuals[r];
    const std::string name = "residual block " + std::to_string(r);
    if (res.size < 0 || res.row < 0 || res.row > numResiduals - res.size) fail(name + " lies outside the vector");
    std::vector<int> seen = res.parameterBlocks;
    std::sort(seen.begin(), seen.end());
    // Ceres does not accept the same parameter block twice in one residual block, so duplicates
    // are caught here with a message that names the block. Sorting a copy leaves the layout's own
    // order alone.
    if (std::adjacent_find(seen.begin(), seen.end()) != seen.end()) fail(name + " lists a parameter block twice");
    for (int p : seen)
      if (p < 0 || p >= static_cast<int>(parameters.size())) fail(name + " names an unknown parameter block");
    byRow.push_back(&res);
  }
  std::sort(byRow.begin(), byRow.end(), [](const auto* a, const auto* b) { return a->row < b->row; });
  int next = 0;
  for (const ResidualBlockSpec* res : byRow) {
    // In row order each block must begin where the previous one ended: sizes 6 and 4 at rows 0 and
    // 6 move `next` from 0 to 6 to 10, which must then equal numResiduals. A larger row means a
    // gap, a smaller one an overlap.
    if (res->row != next)
      fail("residual blocks do not cover the residual vector once (row " + std::to_string(next) + ")");
    next += res->size;
  }
  if (next != numResiduals)
    fail("residual blocks do not cover the residual vector once (row " + std::to_string(next) + ")");
}

namespace {

constexpr double kCentralStep = 1e-5;   // central-difference step, relative to max(|x_j|, 1)
constexpr int kMaxDenseReduced = 3000;  // parameters left after eliminating the frames, for polishing

bool allFinite(const Eigen::VectorXd& v) { return v.allFinite(); }

// Which residual blocks (and at which position of their list) each parameter block affects.
struct BlockUsers {
  std::vector<std::vector<std::pair<int, int>>> users;  // per parameter block: (residual block, position)

  explicit BlockUsers(const FitLayout& layout) : users(layout.parameters.size()) {
    for (size_t r = 0; r < layout.residuals.size(); ++r) {
      const ResidualBlockSpec& res = layout.residuals[r];
      // Empty residual and parameter blocks are left out, so a parameter block that meets only
      // empty residual blocks counts as unused. It is then not handed to Ceres and keeps its start
      // value.
      if (res.size == 0) continue;
      for (size_t k = 0; k < res.parameterBlocks.size(); ++k) {
        const int p = res.parameterBlocks[k];
        if (layout.parameters[p].size > 0) users[p].emplace_back(static_cast<int>(r), static_cast<int>(k));
      }
    }
  }
  bool used(int p) const { return !users[p].empty(); }
};

// Greedy colouring: a block joins the first group in which no member affects any of its residual
// blocks, so each changed row can be traced to one member. Take 2 cameras of 15 values and 3
// frames of 6, with a residual block for each camera-frame pair. The cameras form one group and
// the frames another, and a forward Jacobian needs 15 + 6 = 21 perturbed calls instead of 48.
std::vector<std::vector<int>> groupsOf(const FitLayout& layout, const BlockUsers& users) {
  std::vector<std::vector<int>> groups;
  std::vector<std::vector<char>> touched;  // per group: residual blocks its members affect
  // The order of kinds decides which groups form. A kind absent from this list would end up in no
  // group, and its Jacobian columns would stay zero without any error, so a new BlockKind must be
  // added here too.
  for (BlockKind kind : {BlockKind::Camera, BlockKind::Frame, BlockKind::Board, BlockKind::Target, BlockKind::Table}) {
    for (size_t p = 0; p < layout.parameters.size(); ++p) {
      if (layout.parameters[p].kind != kind || !users.used(static_cast<int>(p))) continue;
      size_t g = 0;
      for (; g < groups.size(); ++g) {
        bool disjoint = true;
        for (const auto& [r, k] : users.users[p])
          if (touched[g][r]) {
            disjoint = false;
            break;
          }
        if (disjoint) break;
      }
      if (g == groups.size()) {
        groups.emplace_back();
        touched.emplace_back(layout.residuals.size(), 0);
      }
      groups[g].push_back(static_cast<int>(p));
      for (const auto& [r, k] : users.users[p]) touched[g][r] = 1;
    }
  }
  return groups;
}

// The residual function with its checks, and the forward-difference Jacobian by column groups,
// stored per residual block and parameter block (row-major, as Ceres reads it).
class Differencer {
 public:
  Differencer(const FitLayout& layout, const ResidualFunction& function, double relativeStep)
      : layout_(layout), function_(function), relativeStep_(relativeStep), users_(layout) {
    groups_ = groupsOf(layout, users_);
    // A group costs as many perturbed calls as its widest member has values.
    for (const auto& group : groups_) {
      int width = 0;
      for (int p : group) width = std::max(width, layout.parameters[p].size);
      widths_.push_back(width);
    }
    blocks_.resize(layout.residuals.size());
    for (size_t r = 0; r < layout.residuals.size(); ++r) {
      const ResidualBlockSpec& res = layout.residuals[r];
      blocks_[r].resize(res.parameterBlocks.size());
      for (size_t k = 0; k < res.parameterBlocks.size(); ++k)
        blocks_[r][k].assign(static_cast<size_t>(res.size) * layout.parameters[res.parameterBlocks[k]].size, 0.0);
    }
  }

  // residuals = f(x); false when one is not finite.
  bool evaluate(const Eigen::VectorXd& x, Eigen::VectorXd& residuals) {
    // Counted before the call, so a call that throws is counted as well. The length is checked
    // because the layout's rows are later used as indices into this vector.
    ++calls_;
    function_(x, residuals);
    if (residuals.size() != layout_.numResiduals)
      throw std::invalid_argument("residual function gave " + std::to_string(residuals.size()) +
                                  " values where the layout has " + std::to_string(layout_.numResiduals));
    return allFinite(residuals);
  }

  // The Jacobian blocks at x, whose residuals are r0; false when a perturbed residual is not
  // finite. Forward differences, or central ones (twice the calls, far less rounding noise).
  bool jacobian(const Eigen::VectorXd& x, const Eigen::VectorXd& r0, bool central = false) {
    Eigen::VectorXd plus = x, minus = x;
    Eigen::VectorXd rPlus, rMinus;
    std::vector<double> steps;
    const double relative = central ? kCentralStep : relativeStep_;
    for (size_t g = 0; g < groups_.size(); ++g) {
      // Column k of every member is moved in the same call. With members of sizes 6 and 3 there
      // are six rounds, and the smaller one sits out rounds 3 to 5.
      for (int k = 0; k < widths_[g]; ++k) {
        steps.assign(groups_[g].size(), 0.0);
        for (size_t m = 0; m < groups_[g].size(); ++m) {
          const ParameterBlockSpec& p = layout_.parameters[groups_[g][m]];
          if (k >= p.size) continue;
          const int j = p.offset + k;
          // The floor of 1 keeps the step from vanishing near zero. With a relative step of 1e-5,
          // a value of 2000 moves by 0.02 and a value of 0.1 by 1e-5.
          const double h = relative * std::max(std::abs(x[j]), 1.0);
          plus[j] = x[j] + h;
          minus[j] = central ? x[j] - h : x[j];
          steps[m] = plus[j] - minus[j];  // the step the rounding left
        }
        bool finite = evaluate(plus, rPlus);
        if (central) finite = evaluate(minus, rMinus) && finite;
        // Central differences subtract f(x - h) and steps[m] is then about 2h; forward ones
        // subtract f(x) with a step of about h. The division below therefore serves both.
        const Eigen::VectorXd& base = central ? rMinus : r0;
        for (size_t m = 0; m < groups_[g].size(); ++m) {
          const int pIndex = groups_[g][m];
          const ParameterBlockSpec& p = layout_.parameters[pIndex];
          if (k >= p.size) continue;
          // The perturbation is undone before the finite check, so both vectors equal x again when
          // the next column or group starts.
          plus[p.offset + k] = minus[p.offset + k] = x[p.offset + k];
          if (!finite) continue;
          // Just the rows the layout links to this block are read. If the function makes other
          // rows depend on it, that dependence is lost or credited to another member of the group,
          // so the layout must list every real dependence.
          for (const auto& [resIndex, position] : users_.users[pIndex]) {
            const ResidualBlockSpec& res = layout_.residuals[resIndex];
            std::vector<double>& block = blocks_[resIndex][position];
            for (int i = 0; i < res.size; ++i)
              block[static_cast<size_t>(i) * p.size + k] = (rPlus[res.row + i] - base[res.row + i]) / steps[m];
          }
        }
        // A false return leaves the stored blocks partly from this point and partly from an
        // earlier one; callers must not use them.
        if (!finite) return false;
      }
    }
    return true;
  }

  const std::vector<double>& block(int residualBlock, int position) const { return blocks_[residualBlock][position]; }
  // Sums the group widths, so this is the number of perturbed calls in one forward-difference
  // Jacobian, not the number of groups. Central differences need twice as many.
  int columnGroups() const {
    int total = 0;
    for (int w : widths_) total += w;
    return total;
  }
  long calls() const { return calls_; }
  const BlockUsers& users() const { return users_; }

 private:
  // Layout and function are held by reference and must outlive this object.
  const FitLayout& layout_;
  const ResidualFunction& function_;
  double relativeStep_;
  BlockUsers users_;
  std::vector<std::vector<int>> groups_;
  std::vector<int> widths_;
  // Indexed by residual block, then by position in its parameter list. jacobian() overwrites the
  // values in place for Ceres and for polish() alike, so they belong to the last point
  // differentiated.
  std::vector<std::vector<std::vector<double>>> blocks_;
  long calls_ = 0;
};

// Runs the residual function once per point Ceres visits and the differences when Ceres asks
// for the Jacobian there; the residual blocks only read what it computed.
class SharedEvaluation : public ceres::EvaluationCallback {
 public:
  SharedEvaluation(Differencer& differencer, const std::vector<double>& x) : differencer_(differencer), x_(x) {}

  // Ceres calls this after writing a point into the parameter memory and before it evaluates the
  // cost functions there. The "have" flags record that a result was attempted, the "valid" flags
  // that it was finite, so a failed point is not computed again. When Ceres later wants the
  // Jacobian at an unchanged point, the residuals are reused.
  void PrepareForEvaluation(bool evaluateJacobians, bool newEvaluationPoint) override {
    if (error_) {  // the fit is being aborted: fail every further evaluation
      residualsValid_ = jacobianValid_ = false;
      return;
    }
    try {
      if (newEvaluationPoint || !haveResiduals_) {
        point_ = Eigen::Map<const Eigen::VectorXd>(x_.data(), static_cast<Eigen::Index>(x_.size()));
        residualsValid_ = differencer_.evaluate(point_, residuals_);
        haveResiduals_ = true;
        jacobianValid_ = false;
        haveJacobian_ = false;
        ++residualEvaluations_;
      }
      if (evaluateJacobians && !haveJacobian_) {
        jacobianValid_ = residualsValid_ && differencer_.jacobian(point_, residuals_);
        haveJacobian_ = true;
        ++jacobianEvaluations_;
      }
    } catch (...) {
      // An exception from the residual function is kept here instead of unwinding through Ceres.
      // The progress callback sees it and aborts, and fitWithCeres rethrows it once Ceres has
      // returned.
      error_ = std::current_exception();
      residualsValid_ = jacobianValid_ = false;
    }
  }

  bool residualsValid() const { return residualsValid_; }
  bool jacobianValid() const { return jacobianValid_; }
  const Eigen::VectorXd& residuals() const { return residuals_; }
  const Differencer& differencer() const { return differencer_; }
  std::exception_ptr error() const { return error_; }
  int residualEvaluations() const { return residualEvaluations_; }
  int jacobianEvaluations() const { return jacobianEvaluations_; }

 private:
  Differencer& differencer_;
  const std::vector<double>& x_;
  Eigen::VectorXd point_, residuals_;
  bool haveResiduals_ = false, haveJacobian_ = false;
  bool residualsValid_ = false, jacobianValid_ = false;
  std::exception_ptr error_;
  int residualEvaluations_ = 0, jacobianEvaluations_ = 0;
};

// One residual block of the layout: its rows of the shared residuals and Jacobian.
class LeafCost : public ceres::CostFunction {
 public:
  // `positions` omits empty parameter blocks, so Ceres' block j is the layout's positions_[j]:
  // sizes 6, 0, 3 give positions 0 and 2. The pointers passed to AddResidualBlock must follow the
  // same order.
  LeafCost(const SharedEvaluation& shared, const FitLayout& layout, int residualBlock, std::vector<int> positions)
      : shared_(shared), residualBlock_(residualBlock), positions_(std::move(positions)) {
    const ResidualBlockSpec& res = layout.residuals[residualBlock];
    row_ = res.row;
    set_num_residuals(res.size);
    for (int k : positions_) mutable_parameter_block_sizes()->push_back(layout.parameters[res.parameterBlocks[k]].size);
  }

  // The parameters are ignored because the shared evaluation has already been run for this point.
  // Returning false tells Ceres that the evaluation failed, so it can reject a trial step that
  // leads to non-finite residuals.
  bool Evaluate(double const* const* /*parameters*/, double* residuals, double** jacobians) const override {
    if (!shared_.residualsValid()) return false;
    const Eigen::VectorXd& r = shared_.residuals();
    std::copy(r.data() + row_, r.data() + row_ + num_residuals(), residuals);
    if (!jacobians) return true;
    if (!shared_.jacobianValid()) return false;
    for (size_t j = 0; j < positions_.size(); ++j) {
      // Ceres passes a null pointer for a Jacobian block it does not need.
      if (!jacobians[j]) continue;
      const std::vector<double>& block = shared_.differencer().block(residualBlock_, positions_[j]);
      std::copy(block.begin(), block.end(), jacobians[j]);
    }
    return true;
  }

 private:
  const SharedEvaluation& shared_;
  int residualBlock_;
  int row_ = 0;
  std::vector<int> positions_;  // positions in the block's parameter list that Ceres sees
};

class ProgressCallback : public ceres::IterationCallback {
 public:
  ProgressCallback(const FitOptions& options, const SharedEvaluation& shared, double constantCost, int numResiduals)
      : options_(options), shared_(shared), constantCost_(constantCost), numResiduals_(numResiduals) {}

  ceres::CallbackReturnType operator()(const ceres::IterationSummary& s) override {
    if (shared_.error()) return ceres::SOLVER_ABORT;
    if (options_.progress) {
      IterationReport report;
      report.iteration = s.iteration;
      // Ceres' cost is half the sum of squares, hence the factor 2: a total cost of 8 over 4
      // residuals gives sqrt(16 / 4) = 2. The constant rows are added back so that the value
      // covers the whole residual vector.
      report.rms = numResiduals_ > 0 ? std::sqrt(2 * (s.cost + constantCost_) / numResiduals_) : 0.0;
      report.costChange = s.cost_change;
      report.stepNorm = s.step_norm;
      report.gradientMaxNorm = s.gradient_max_norm;
      report.trustRegionRadius = s.trust_region_radius;
      report.stepSuccessful = s.step_is_successful;
      options_.progress(report);
    }
    return ceres::SOLVER_CONTINUE;
  }

 private:
  const FitOptions& options_;
  const SharedEvaluation& shared_;
  double constantCost_;
  int numResiduals_;
};

// Gauss-Newton steps on the normal equations with a central-difference Jacobian, each frame block
// eliminated on its own when every residual block sees one frame. Near the optimum the
// trust-region method stops where the cost differences of its steps drown in rounding, and the
// forward differences' rounding noise moves the gradient's zero; these steps need only the
// gradient, and the central differences have far less noise. A step that raises the cost beyond
// rounding ends them. Returns the number of steps taken; x moves with them.
int polish(Differencer& differencer, const FitLayout& layout, const std::vector<int>& usedBlocks, bool eliminateFrames,
           int maxSteps, std::vector<double>& x) {
  using RowMajor = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
  // `reduced` holds the first column of a block that stays in the reduced system, `frameSlot` the
  // index of an eliminated frame; -1 means not applicable. For a camera of 15, two frames of 6 and
  // a board of 6, the columns are 0, -1, -1, 15 and nReduced is 21.
  std::vector<int> reduced(layout.parameters.size(), -1), frameSlot(layout.parameters.size(), -1);
  std::vector<int> frames;
  int nReduced = 0;
  for (int p : usedBlocks) {
    if (eliminateFrames && layout.parameters[p].kind == BlockKind::Frame) {
      frameSlot[p] = static_cast<int>(frames.size());
      frames.push_back(p);
    } else {
      reduced[p] = nReduced;
      nReduced += layout.parameters[p].size;
    }
  }
  // The reduced matrix is dense: at the limit of 3000 it takes 3000 * 3000 * 8 bytes, or 72 MB.
  // Without elimination the frames count towards this limit too.
  if (nReduced > kMaxDenseReduced || maxSteps <= 0) return 0;

  Eigen::VectorXd point = Eigen::Map<const Eigen::VectorXd>(x.data(), static_cast<Eigen::Index>(x.size()));
  Eigen::VectorXd r, candidate, rCandidate;
  if (!differencer.evaluate(point, r)) return 0;
  double cost = r.squaredNorm();
  int steps = 0;
  while (steps < maxSteps && differencer.jacobian(point, r, true)) {
    // The normal equations are split into A (one block per frame), B (frame against reduced
    // columns) and C (reduced against reduced). Products between two different frames are not
    // accumulated, so elimination is valid only when no residual block sees two frames.
    Eigen::MatrixXd C = Eigen::MatrixXd::Zero(nReduced, nReduced);
    Eigen::VectorXd gReduced = Eigen::VectorXd::Zero(nReduced);
    std::vector<Eigen::MatrixXd> A(frames.size()), B(frames.size());
    std::vector<Eigen::VectorXd> gFrame(frames.size());
    for (size_t f = 0; f < frames.size(); ++f) {
      const int size = layout.parameters[frames[f]].size;
      A[f] = Eigen::MatrixXd::Zero(size, size);
      B[f] = Eigen::MatrixXd::Zero(size, nReduced);
      gFrame[f] = Eigen::VectorXd::Zero(size);
    }
    for (size_t rb = 0; rb < layout.residuals.size(); ++rb) {
      const ResidualBlockSpec& res = layout.residuals[rb];
      if (res.size == 0) continue;
      const Eigen::VectorXd rLeaf = r.segment(res.row, res.size);
      std::vector<std::pair<int, Eigen::Map<const RowMajor>>> jacobians;
      for (size_t k = 0; k < res.parameterBlocks.size(); ++k) {
        const int p = res.parameterBlocks[k];
        if (layout.parameters[p].size == 0) continue;
        const std::vector<double>& block = differencer.block(static_cast<int>(rb), static_cast<int>(k));
        jacobians.emplace_back(p, Eigen::Map<const RowMajor>(block.data(), res.size, layout.parameters[p].size));
      }
      for (const auto& [p, Jp] : jacobians) {
        const int sp = layout.parameters[p].size;
        const int f = frameSlot[p];
        if (f >= 0) {
          gFrame[f] += Jp.transpose() * rLeaf;
          A[f] += Jp.transpose() * Jp;
        } else {
          gReduced.segment(reduced[p], sp) += Jp.transpose() * rLeaf;
        }
        for (const auto& [q, Jq] : jacobians) {
          if (reduced[q] < 0) continue;
          const int sq = layout.parameters[q].size;
          if (f >= 0)
            B[f].middleCols(reduced[q], sq) += Jp.transpose() * Jq;
          else
            C.block(reduced[p], reduced[q], sp, sq) += Jp.transpose() * Jq;
        }
      }
    }
    // Schur complement: each frame subtracts B^T A^-1 B from C and adds B^T A^-1 g to the
    // right-hand side. The largest system left to solve has nReduced unknowns, however many frames
    // there are.
    Eigen::MatrixXd S = C;
    Eigen::VectorXd rhs = -gReduced;
    std::vector<Eigen::LDLT<Eigen::MatrixXd>> frameSolvers;
    for (size_t f = 0; f < frames.size(); ++f) {
      frameSolvers.emplace_back(A[f]);
      if (frameSolvers.back().info() != Eigen::Success) return steps;
      S.noalias() -= B[f].transpose() * frameSolvers.back().solve(B[f]);
      rhs.noalias() += B[f].transpose() * frameSolvers.back().solve(gFrame[f]);
    }
    const Eigen::LDLT<Eigen::MatrixXd> reducedSolver(S);
    if (reducedSolver.info() != Eigen::Success) return steps;
    const Eigen::VectorXd deltaReduced = nReduced > 0 ? Eigen::VectorXd(reducedSolver.solve(rhs)) : Eigen::VectorXd();
    if (!deltaReduced.allFinite()) return steps;
    candidate = point;
    double largest = 0;
    for (int p : usedBlocks) {
      const ParameterBlockSpec& spec = layout.parameters[p];
      Eigen::VectorXd delta;
      if (frameSlot[p] >= 0) {
        const int f = frameSlot[p];
        // Back substitution: with the reduced step known, each frame's step follows from its own
        // small system, reusing the factorisation made above.
        delta = frameSolvers[f].solve(-gFrame[f] - B[f] * deltaReduced);
      } else {
        delta = deltaReduced.segment(reduced[p], spec.size);
      }
      if (!delta.allFinite()) return steps;
      for (int i = 0; i < spec.size; ++i) {
        candidate[spec.offset + i] += delta[i];
        // The size of a change is taken relative to 1 + |x|, so a move of 1e-9 counts as 1e-12 for
        // a value of 999 and as 1e-9 for a value of 0. Below 1e-12 in all values the loop stops.
        largest = std::max(largest, std::abs(delta[i]) / (1 + std::abs(point[spec.offset + i])));
      }
    }
    if (!differencer.evaluate(candidate, rCandidate)) break;
    const double candidateCost = rCandidate.squaredNorm();
    // Near the optimum rounding can make a good step look slightly worse, so a rise of up to one
    // part in 1e9 is accepted: from 100, a cost of 100.00000005 passes and 100.000001 does not. A
    // rejected candidate leaves `point` unchanged.
    if (candidateCost > cost * (1 + 1e-9)) break;
    point = candidate;
    r = rCandidate;
    cost = candidateCost;
    ++steps;
    if (largest < 1e-12) break;
  }
  std::copy(point.data(), point.data() + point.size(), x.begin());
  return steps;
}

double rmsOf(const Eigen::VectorXd& r) { return r.size() > 0 ? std::sqrt(r.squaredNorm() / r.size()) : 0.0; }

}  // namespace

// Blocks that affect no residual appear in no group.
std::vector<std::vector<int>> columnGroups(const FitLayout& layout) {
  layout.validate();
  return groupsOf(layout, BlockUsers(layout));
}

// Columns of unused parameters, and entries for pairs the layout does not link, are zero. When a
// residual is not finite the function returns false and leaves `jacobian` as it was.
bool finiteDifferenceJacobian(const FitLayout& layout, const ResidualFunction& function, const Eigen::VectorXd& x,
                              double relativeStep, Eigen::MatrixXd& jacobian) {
  layout.validate();
  if (x.size() != layout.numParameters) throw std::invalid_argument("parameter vector of the wrong length");
  Differencer differencer(layout, function, relativeStep);
  Eigen::VectorXd r0;
  if (!differencer.evaluate(x, r0) || !differencer.jacobian(x, r0)) return false;
  jacobian = Eigen::MatrixXd::Zero(layout.numResiduals, layout.numParameters);
  for (size_t r = 0; r < layout.residuals.size(); ++r) {
    const ResidualBlockSpec& res = layout.residuals[r];
    for (size_t k = 0; k < res.parameterBlocks.size(); ++k) {
      const ParameterBlockSpec& p = layout.parameters[res.parameterBlocks[k]];
      const std::vector<double>& block = differencer.block(static_cast<int>(r), static_cast<int>(k));
      for (int i = 0; i < res.size; ++i)
        for (int c = 0; c < p.size; ++c)
          jacobian(res.row + i, p.offset + c) = block[static_cast<size_t>(i) * p.size + c];
    }
  }
  return true;
}

// A bad layout or start length throws, and exceptions from the residual function pass through to
// the caller. Non-finite residuals at the start are instead reported in the summary as a failure,
// with the start vector as the solution.
FitSummary fitWithCeres(const FitLayout& layout, const ResidualFunction& function, const Eigen::VectorXd& start,
                        const FitOptions& options) {
  layout.validate();
  if (start.size() != layout.numParameters)
    throw std::invalid_argument("start vector has " + std::to_string(start.size()) + " values where the layout has " +
                                std::to_string(layout.numParameters));

  // Ceres reports through glog; what it would say there reaches the caller in the summary.
  static const bool quiet = [] {
    // Runs once per process, and the setting is global to glog, so other code logging through it
    // is affected too. Taking the maximum keeps a stricter level that is already set.
    FLAGS_minloglevel = std::max<int>(FLAGS_minloglevel, google::GLOG_FATAL);
    return true;
  }();
  (void)quiet;

  FitSummary summary;
  Differencer differencer(layout, function, options.relativeStep);
  summary.columnGroups = differencer.columnGroups();
  Eigen::VectorXd startResiduals;
  const bool startFinite = differencer.evaluate(start, startResiduals);
  summary.initialRms = rmsOf(startResiduals);

  // Ceres works in place on x: the parameter blocks are slices of it.
  std::vector<double> x(start.data(), start.data() + start.size());
  // From here on x must keep its storage: `shared`, the Ceres problem and the covariance request
  // all refer to addresses inside it. `shared` is declared before the problem and therefore
  // outlives it.
  SharedEvaluation shared(differencer, x);
  ceres::Problem::Options problemOptions;
  problemOptions.evaluation_callback = &shared;
  ceres::Problem problem(problemOptions);

  const BlockUsers& users = differencer.users();
  std::vector<int> usedBlocks;
  for (size_t p = 0; p < layout.parameters.size(); ++p) {
    // Unused blocks stay out of the problem, so they keep their start values in the solution and
    // do not count as free parameters.
    if (!users.used(static_cast<int>(p))) continue;
    usedBlocks.push_back(static_cast<int>(p));
    summary.freeParameters += layout.parameters[p].size;
    problem.AddParameterBlock(x.data() + layout.parameters[p].offset, layout.parameters[p].size);
  }
  // Rows no parameter block affects are constant: they count in the RMS, not in the problem.
  double constantCost = 0;
  // A single residual block with two non-empty frame blocks turns this off for the whole fit, and
  // with it the frame elimination in both Ceres and polish.
  bool framesIndependent = true;
  for (size_t r = 0; r < layout.residuals.size(); ++r) {
    const ResidualBlockSpec& res = layout.residuals[r];
    if (res.size == 0) continue;
    std::vector<int> positions;
    std::vector<double*> blocks;
    int frames = 0;
    for (size_t k = 0; k < res.parameterBlocks.size(); ++k) {
      const ParameterBlockSpec& p = layout.parameters[res.parameterBlocks[k]];
      if (p.size == 0) continue;
      positions.push_back(static_cast<int>(k));
      blocks.push_back(x.data() + p.offset);
      frames += p.kind == BlockKind::Frame;
    }
    framesIndependent = framesIndependent && frames <= 1;
    if (blocks.empty()) {
      // The factor 0.5 matches Ceres' definition of cost so that the progress callback can add the
      // two: constant residuals 3 and 4 contribute 12.5.
      if (startFinite) constantCost += 0.5 * startResiduals.segment(res.row, res.size).squaredNorm();
      continue;
    }
    // The problem takes ownership of the cost function. The null loss means plain least squares.
    problem.AddResidualBlock(new LeafCost(shared, layout, static_cast<int>(r), std::move(positions)), nullptr, blocks);
  }

  Eigen::VectorXd solution = start;
  if (!startFinite) {
    summary.termination = "FAILURE";
    summary.message = "the residuals at the start point are not all finite";
  } else if (usedBlocks.empty()) {
    // Ceres is not run here: the start vector is the solution and counts as usable, while the
    // covariance is skipped further down.
    summary.termination = "CONVERGENCE";
    summary.message = "no parameter affects a residual";
    summary.usable = true;
  } else {
    ceres::Solver::Options solverOptions;
    solverOptions.num_threads = 1;
    solverOptions.max_num_iterations = options.maxIterations;
    solverOptions.function_tolerance = options.functionTolerance;
    solverOptions.gradient_tolerance = options.gradientTolerance;
    solverOptions.parameter_tolerance = options.parameterTolerance;
    solverOptions.logging_type = ceres::SILENT;
    solverOptions.minimizer_progress_to_stdout = false;
    bool anyFrame = false, anyOther = false;
    // The conditional selects which of the two flags is set to true.
    for (int p : usedBlocks) (layout.parameters[p].kind == BlockKind::Frame ? anyFrame : anyOther) = true;
    if (anyFrame && anyOther && framesIndependent) {
      // Frames first: each residual block sees one frame, so they drop out block by block.
      auto ordering = std::make_shared<ceres::ParameterBlockOrdering>();
      for (int p : usedBlocks)
        ordering->AddElementToGroup(x.data() + layout.parameters[p].offset,
                                    layout.parameters[p].kind == BlockKind::Frame ? 0 : 1);
      solverOptions.linear_solver_ordering = ordering;
      solverOptions.linear_solver_type = ceres::DENSE_SCHUR;
    } else {
      // Dense QR needs no elimination order, so it covers layouts with frames alone, with no
      // frames, or with a residual block that sees several.
      solverOptions.linear_solver_type = ceres::DENSE_QR;
    }
    ProgressCallback progress(options, shared, constantCost, layout.numResiduals);
    solverOptions.callbacks.push_back(&progress);

    summary.linearSolver = ceres::LinearSolverTypeToString(solverOptions.linear_solver_type);
    ceres::Solver::Summary ceresSummary;
    ceres::Solve(solverOptions, &problem, &ceresSummary);
    if (shared.error()) std::rethrow_exception(shared.error());
    summary.termination = ceres::TerminationTypeToString(ceresSummary.termination_type);
    summary.message = ceresSummary.message;
    summary.usable = ceresSummary.IsSolutionUsable();
    // Ceres lists the start state as iteration 0, so five entries mean four iterations.
    summary.iterations = static_cast<int>(ceresSummary.iterations.size()) - 1;
    if (summary.usable)
      summary.polishSteps =
          polish(differencer, layout, usedBlocks, anyFrame && anyOther && framesIndependent, options.polishSteps, x);
    solution = Eigen::Map<const Eigen::VectorXd>(x.data(), static_cast<Eigen::Index>(x.size()));
  }

  summary.solution = solution;
  summary.standardDeviations =
      Eigen::VectorXd::Constant(layout.numParameters, std::numeric_limits<double>::quiet_NaN());
  if (startFinite) {
    // Computed afresh because the last point evaluated may have been a rejected trial step or a
    // perturbed one, not the solution.
    differencer.evaluate(solution, summary.residuals);
    summary.sumOfSquares = summary.residuals.squaredNorm();
    summary.finalRms = rmsOf(summary.residuals);
  }

  // Variance is the sum of squares over this redundancy: 200 residuals, 50 free parameters and a
  // sum of 15 give 0.1. With no redundancy there is no variance estimate, so the covariance is
  // skipped.
  const int redundancy = layout.numResiduals - summary.freeParameters;
  if (options.computeCovariance && summary.usable && !usedBlocks.empty() && redundancy > 0) {
    ceres::Covariance::Options covarianceOptions;
    covarianceOptions.num_threads = 1;
    // Sparse QR: the Jacobian of a rig is mostly frame blocks.
    covarianceOptions.algorithm_type = ceres::SPARSE_QR;
    ceres::Covariance covariance(covarianceOptions);
    std::vector<std::pair<const double*, const double*>> pairs;
    // Just each block paired with itself is requested, so correlations between different blocks
    // are not available in the summary.
    for (int p : usedBlocks) {
      const double* block = x.data() + layout.parameters[p].offset;
      pairs.emplace_back(block, block);
    }
    // Compute fails when the Jacobian is rank deficient, for example when the rig can move as a
    // whole without changing a residual. The standard deviations then stay NaN and the fit result
    // itself is kept.
    const bool computed = covariance.Compute(pairs, &problem);
    if (shared.error()) std::rethrow_exception(shared.error());
    if (computed) {
      const double variance = summary.sumOfSquares / redundancy;
      // Sized for all the layout's blocks so that layout indices apply directly; the entries of
      // unused blocks stay as constructed.
      summary.blockCovariances.resize(layout.parameters.size());
      for (int p : usedBlocks) {
        const ParameterBlockSpec& spec = layout.parameters[p];
        std::vector<double> c(static_cast<size_t>(spec.size) * spec.size);
        const double* block = x.data() + spec.offset;
        covariance.GetCovarianceBlock(block, block, c.data());
        // Ceres' covariance assumes unit residual variance, so it is scaled by the estimate: a
        // diagonal entry of 4e-4 with a variance of 0.25 gives sqrt(1e-4) = 0.01.
        for (int i = 0; i < spec.size; ++i)
          summary.standardDeviations[spec.offset + i] = std::sqrt(c[static_cast<size_t>(i) * spec.size + i] * variance);
        summary.blockCovariances[p] =
            Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>(
                c.data(), spec.size, spec.size) *
            variance;
      }
      summary.covarianceComputed = true;
    }
  }
  // The first two numbers cover what Ceres requested through the callback. functionCalls is
  // larger: it also includes the perturbed calls, the start and final evaluations and the
  // polishing.
  summary.residualEvaluations = shared.residualEvaluations();
  summary.jacobianEvaluations = shared.jacobianEvaluations();
  summary.functionCalls = differencer.calls();
  return summary;
}

}  // namespace mirvane_host
