#include "TeskMirvane/camera/TableBasedDistortionCorrection.h"

#include <Eigen/Cholesky>
#include <Eigen/Eigenvalues>
#include <climits>
#include <cmath>
#include <cstdint>
#include <fstream>

#include "OrvoLib/Exceptions.h"
#include "TeskMirvane/camera/CameraAssert.h"

namespace Orvo {

namespace {

// Mesh layout counted in 64 bits, so that a hostile stored resolution cannot overflow the int
// positions of the nodes or ask for billions of them.
struct MeshGeometry {
  int step = 0;
  int half = 0;
  size_t columns = 0;
  size_t rows = 0;
  size_t nodes() const { return columns * rows; }
};

MeshGeometry geometryOf(const TableBasedDistortionCorrection::Mesh& mesh) {
  const uint64_t width = mesh.x, height = mesh.y, perRow = mesh.z;
  if (width == 0 || height == 0 || perRow == 0) return {};
  const uint64_t step = width / perRow;
  if (step == 0) return {};
  const uint64_t half = step / 2;
  // Every node position and every looked-up coordinate stays below width (height) + step + half.
  if (width + step + half > static_cast<uint64_t>(INT_MAX) || height + step + half > static_cast<uint64_t>(INT_MAX))
    return {};
  const uint64_t columns = (width + step + half - 1) / step + 1;
  const uint64_t rows = (height + step + half - 1) / step + 1;
  if (columns * rows > TableBasedDistortionCorrection::kMaxNodes) return {};
  MeshGeometry g;
  g.step = static_cast<int>(step);
  g.half = static_cast<int>(half);
  g.columns = static_cast<size_t>(columns);
  g.rows = static_cast<size_t>(rows);
  return g;
}

// Truncation of a finite float to int, clamped to the int range (the caller bounds the result).
int truncatedIndex(float v) {
  if (!(v < 2147483520.0f)) return std::isnan(v) ? 0 : 2147483520;
  if (!(v > -2147483520.0f)) return -2147483520;
  return static_cast<int>(v);
}

// Corners and weights of a point's triangle: A = (i, j), B = (i + 1, j), C = (i + 1, j + 1),
// D = (i, j + 1); the cell is split along A-C.
struct Triangle {
  size_t i = 0, j = 0;
  double fx = 0, fy = 0;
  bool upper() const { return fx > fy; }  // A, B, C; otherwise A, D, C
};

bool isPointType(int type) { return type == CV_32FC2 || type == CV_64FC2; }

// The points of an input as an n x 1 two-channel matrix over continuous storage (a copy when the
// input is not continuous). Raises for anything but 2-D points of CV_32F / CV_64F.
cv::Mat pointsOf(cv::InputArray in) {
  cv::Mat m = in.getMat();
  const int count = m.checkVector(2, -1, false);
  MIRVANE_CV_ASSERT(count >= 0 && (m.depth() == CV_32F || m.depth() == CV_64F));
  if (!m.isContinuous()) m = m.clone();
  return m.reshape(2, count);
}

}  // namespace

TableBasedDistortionCorrection::TableBasedDistortionCorrection() = default;

TableBasedDistortionCorrection::TableBasedDistortionCorrection(const Mesh& mesh, const std::vector<Value>& values)
    : values_(values), mesh_(mesh) {
  init();
}

void TableBasedDistortionCorrection::init() {
  const MeshGeometry g = geometryOf(mesh_);
  step_ = g.step;
  maxX_ = static_cast<float>(mesh_.x - 1u);
  maxY_ = static_cast<float>(mesh_.y - 1u);
  nodes_ = getInterpolationPts(mesh_);
  setupCachedTables(values_, mesh_);
  // Keep a value list of the node count, so that sums and stored containers stay consistent.
  if (values_.size() != nodes_.size()) values_.assign(nodes_.size(), Value(0.0, 0.0));
}

std::vector<Tesk_1_1::SVec2d<int>> TableBasedDistortionCorrection::getInterpolationPts(const Mesh& mesh) {
  const MeshGeometry g = geometryOf(mesh);
  std::vector<Tesk_1_1::SVec2d<int>> nodes;
  nodes.reserve(g.nodes());
  for (size_t k = 0; k < g.columns; ++k)
    for (size_t l = 0; l < g.rows; ++l)
      nodes.emplace_back(-g.half + static_cast<int>(k) * g.step, -g.half + static_cast<int>(l) * g.step);
  return nodes;
}

void TableBasedDistortionCorrection::setupCachedTables(std::vector<Value> values, const Mesh& mesh) {
  const MeshGeometry g = geometryOf(mesh);
  undistortion_.clear();
  distortion_.clear();
  if (g.nodes() == 0 || g.nodes() != values.size()) {
    empty_ = true;
    return;
  }
  undistortion_.assign(g.columns, std::vector<cv::Point2f>(g.rows));
  distortion_.assign(g.columns, std::vector<cv::Point2f>(g.rows));
  for (size_t k = 0; k < g.columns; ++k) {
    for (size_t l = 0; l < g.rows; ++l) {
      const Value& v = values[k * g.rows + l];
      const cv::Point2f u(static_cast<float>(v.x), static_cast<float>(v.y));
      undistortion_[k][l] = u;
      distortion_[k][l] = cv::Point2f(-u.x, -u.y);
    }
  }
  empty_ = false;
}

void TableBasedDistortionCorrection::getInterpolationIndices(const cv::Point2f& p, int step, size_t& i, size_t& j,
                                                             double& fx, double& fy) {
  MIRVANE_CV_ASSERT(step > 0);
  const int half = step / 2;
  const float xs = static_cast<float>(half) + p.x;
  const float ys = static_cast<float>(half) + p.y;
  const int ci = std::isnan(xs) ? 0 : truncatedIndex(xs) / step;
  const int cj = std::isnan(ys) ? 0 : truncatedIndex(ys) / step;
  // Differences in single precision, scaling in double.
  fx = std::isnan(xs) ? 0.0 : (xs - static_cast<float>(ci * step)) * (1.0 / step);
  fy = std::isnan(ys) ? 0.0 : (ys - static_cast<float>(cj * step)) * (1.0 / step);
  i = static_cast<size_t>(ci);
  j = static_cast<size_t>(cj);
}

cv::Point2f TableBasedDistortionCorrection::termAt(const Table& table, float x, float y) const {
  // Written so that NaN fails every test and lands outside. A stored mesh without a step has no
  // cells, whatever mesh setupCachedTables built the tables for.
  if (table.empty() || step_ <= 0 || !(x >= 0.0f && x <= maxX_ && y >= 0.0f && y <= maxY_)) return {0.0f, 0.0f};
  // The cell lookup of getInterpolationIndices, for a point known to lie on the sensor (finite,
  // not negative).
  const float xs = static_cast<float>(step_ / 2) + x;
  const float ys = static_cast<float>(step_ / 2) + y;
  const int ci = truncatedIndex(xs) / step_;
  const int cj = truncatedIndex(ys) / step_;
  const double fx = (xs - static_cast<float>(ci * step_)) * (1.0 / step_);
  const double fy = (ys - static_cast<float>(cj * step_)) * (1.0 / step_);
  const size_t i = static_cast<size_t>(ci), j = static_cast<size_t>(cj);
  // The table may have been rebuilt for another mesh: never read outside it.
  if (i + 1 >= table.size() || j + 1 >= table[i].size() || j + 1 >= table[i + 1].size()) return {0.0f, 0.0f};
  // Triangle A, B, C above the diagonal: B + (A - B)(1 - fx) + (C - B) fy; below it, A, D, C:
  // D + (C - D) fx + (A - D)(1 - fy). Chosen without a branch (random points would mispredict
  // it half of the time). Each difference in single precision, weighted in double, rounded,
  // then summed in single.
  const std::vector<cv::Point2f>& left = table[i];
  const std::vector<cv::Point2f>& right = table[i + 1];
  const bool upper = fx > fy;
  const cv::Point2f& P = upper ? right[j] : left[j + 1];
  const cv::Point2f& Q1 = upper ? left[j] : right[j + 1];
  const cv::Point2f& Q2 = upper ? right[j + 1] : left[j];
  const double w1 = upper ? 1.0 - fx : fx;
  const double w2 = upper ? fy : 1.0 - fy;
  const cv::Point2f d1 = Q1 - P, d2 = Q2 - P;
  return P + cv::Point2f(static_cast<float>(d1.x * w1), static_cast<float>(d1.y * w1)) +
         cv::Point2f(static_cast<float>(d2.x * w2), static_cast<float>(d2.y * w2));
}

namespace {

template <class In, class Out, class Term>
void forEachPoint(const cv::Mat& points, cv::Mat& out, Term term, bool subtract) {
  const In* src = points.ptr<In>();
  Out* dst = out.ptr<Out>();
  const size_t n = points.total();
  for (size_t k = 0; k < n; ++k) {
    // Read before write: in and out may share their storage.
    const In p = src[k];
    const cv::Point2f t = term(static_cast<float>(p[0]), static_cast<float>(p[1]));
    if (subtract) {
      dst[k] = Out(p[0] - static_cast<typename In::value_type>(t.x), p[1] - static_cast<typename In::value_type>(t.y));
    } else {
      dst[k] = Out(static_cast<typename Out::value_type>(t.x), static_cast<typename Out::value_type>(t.y));
    }
  }
}

}  // namespace

void TableBasedDistortionCorrection::getInterpolatedValues(const Table& table, cv::InputArray in, cv::OutputArray out,
                                                           bool subtract) const {
  if (in.total() == 0) {
    if (!out.fixedSize()) out.release();
    return;
  }
  const cv::Mat raw = in.getMat();
  const cv::Mat points = pointsOf(in);
  const int pointType = points.type();
  int outType = raw.type();
  cv::Size shape = raw.size();
  if (subtract) {
    // The difference keeps the input's type and shape.
    MIRVANE_CV_ASSERT(!out.fixedType() || out.type() == raw.type());
  } else {
    outType = pointType;
    if (raw.channels() != 2) shape = points.size();
    if (out.fixedType()) {
      outType = out.type();
      MIRVANE_CV_ASSERT(isPointType(outType));
    } else if (!out.empty() && isPointType(out.type())) {
      outType = out.type();  // a preallocated matrix keeps its type
    }
  }
  out.create(shape, outType, -1, true);
  cv::Mat dst = out.getMat();
  const bool direct = dst.isContinuous();
  cv::Mat work = direct ? dst : cv::Mat(dst.size(), dst.type());
  cv::Mat flat = work.reshape(2, static_cast<int>(points.total()));
  auto term = [&](float x, float y) { return termAt(table, x, y); };
  const bool outFloat = CV_MAT_DEPTH(outType) == CV_32F;
  if (pointType == CV_32FC2 && outFloat)
    forEachPoint<cv::Vec2f, cv::Vec2f>(points, flat, term, subtract);
  else if (pointType == CV_32FC2)
    forEachPoint<cv::Vec2f, cv::Vec2d>(points, flat, term, subtract);
  else if (outFloat)
    forEachPoint<cv::Vec2d, cv::Vec2f>(points, flat, term, subtract);
  else
    forEachPoint<cv::Vec2d, cv::Vec2d>(points, flat, term, subtract);
  if (!direct) work.copyTo(dst);
}

void TableBasedDistortionCorrection::getUndistortionTerm(cv::InputArray points, cv::OutputArray terms) const {
  getInterpolatedValues(undistortion_, points, terms, false);
}

void TableBasedDistortionCorrection::getDistortionTerm(cv::InputArray points, cv::OutputArray terms) const {
  getInterpolatedValues(distortion_, points, terms, false);
}

void TableBasedDistortionCorrection::undistortPoints(cv::InputArray in, cv::OutputArray out) const {
  getInterpolatedValues(undistortion_, in, out, true);
}

void TableBasedDistortionCorrection::distortPoints(cv::InputArray in, cv::OutputArray out) const {
  getInterpolatedValues(distortion_, in, out, true);
}

// ---- fit -----------------------------------------------------------------------------------

TableBasedDistortionCorrection TableBasedDistortionCorrection::matrixBasedFit(
    const std::vector<std::pair<cv::Point2f, cv::Point2f>>& pairs, const Mesh& mesh, double maxAbsValue,
    const std::set<size_t>* excludedPairs) {
  const MeshGeometry g = geometryOf(mesh);
  const size_t nodeCount = g.nodes();
  if (nodeCount == 0) return TableBasedDistortionCorrection(mesh, {});
  const float maxX = static_cast<float>(mesh.x - 1u), maxY = static_cast<float>(mesh.y - 1u);

  // The system has one row per pair with the three weights of its triangle; it is solved through
  // its normal matrix, which has the same right singular vectors and the squared singular values,
  // built from the rows of the pairs instead of a dense pairs x nodes matrix. Nodes that no pair
  // reaches have zero columns: the minimum-norm solution leaves them at 0, so only the reached
  // nodes enter the normal matrix.
  struct Row {
    size_t node[3];
    double w[3];
    double bx, by;
  };
  std::vector<Row> rows;
  rows.reserve(pairs.size());
  constexpr Eigen::Index kUnreached = -1;
  std::vector<Eigen::Index> position(nodeCount, kUnreached);
  Eigen::Index m = 0;
  for (size_t r = 0; r < pairs.size(); ++r) {
    if (excludedPairs && excludedPairs->count(r)) continue;
    const cv::Point2f& at = pairs[r].first;
    if (!(at.x >= 0.0f && at.x <= maxX && at.y >= 0.0f && at.y <= maxY)) continue;  // off the sensor, or NaN
    Triangle t;
    getInterpolationIndices(at, g.step, t.i, t.j, t.fx, t.fy);
    if (t.i + 1 >= g.columns || t.j + 1 >= g.rows) continue;
    Row row;
    row.node[0] = t.i * g.rows + t.j;
    row.node[2] = (t.i + 1) * g.rows + t.j + 1;
    if (t.upper()) {
      row.node[1] = (t.i + 1) * g.rows + t.j;
      row.w[0] = 1.0 - t.fx, row.w[1] = t.fx - t.fy, row.w[2] = t.fy;
    } else {
      row.node[1] = t.i * g.rows + t.j + 1;
      row.w[0] = 1.0 - t.fy, row.w[1] = t.fy - t.fx, row.w[2] = t.fx;
    }
    row.bx = pairs[r].second.x;
    row.by = pairs[r].second.y;
    for (int p = 0; p < 3; ++p)
      if (row.w[p] != 0.0 && position[row.node[p]] == kUnreached) position[row.node[p]] = m++;
    rows.push_back(row);
  }
  if (static_cast<size_t>(m) > kMaxFitNodes) ORVO_THROW(L"Too many mesh nodes reached for the fit");

  std::vector<Value> values(nodeCount, Value(0.0, 0.0));
  if (m > 0) {
    Eigen::MatrixXd M = Eigen::MatrixXd::Zero(m, m);
    Eigen::MatrixXd b = Eigen::MatrixXd::Zero(m, 2);
    for (const Row& row : rows) {
      for (int p = 0; p < 3; ++p) {
        if (row.w[p] == 0.0) continue;
        const Eigen::Index i = position[row.node[p]];
        for (int q = 0; q < 3; ++q)
          if (row.w[q] != 0.0) M(i, position[row.node[q]]) += row.w[p] * row.w[q];
        b(i, 0) += row.w[p] * row.bx;
        b(i, 1) += row.w[p] * row.by;
      }
    }
    // Well-conditioned systems (the usual case) by Cholesky; rank-deficient or nearly so through
    // the eigen-decomposition, dropping directions whose squared singular value is below 1e-12
    // of the largest: the minimum-norm least-squares solution.
    constexpr double kRelativeCut = 1e-12;
    Eigen::MatrixXd x;
    const Eigen::LLT<Eigen::MatrixXd> llt(M);
    if (llt.info() == Eigen::Success && llt.rcond() > 1e3 * kRelativeCut) {
      x = llt.solve(b);
    } else {
      const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eig(M);
      const Eigen::VectorXd& lambda = eig.eigenvalues();
      const double cut = kRelativeCut * lambda.cwiseAbs().maxCoeff();
      Eigen::VectorXd inverse(m);
      for (Eigen::Index k = 0; k < m; ++k) inverse[k] = lambda[k] > cut ? 1.0 / lambda[k] : 0.0;
      const Eigen::MatrixXd& V = eig.eigenvectors();
      x = V * (inverse.asDiagonal() * (V.transpose() * b));
    }
    for (size_t k = 0; k < nodeCount; ++k)
      if (position[k] != kUnreached) values[k] = Value(x(position[k], 0), x(position[k], 1));
  }
  for (Value& v : values)
    if (std::abs(v.x) > maxAbsValue || std::abs(v.y) > maxAbsValue) v = Value(0.0, 0.0);
  return TableBasedDistortionCorrection(mesh, values);
}

// ---- sum -----------------------------------------------------------------------------------

TableBasedDistortionCorrection TableBasedDistortionCorrection::operator+(const TableBasedDistortionCorrection& other) {
  if (empty_) {
    *this = other;
    return *this;
  }
  if (!(mesh_ == other.mesh_)) return *this;
  if (!other.empty_) {
    // Entry by entry where both tables have one (a table rebuilt for another mesh may differ).
    auto add = [](Table& into, const Table& from) {
      for (size_t k = 0; k < into.size() && k < from.size(); ++k)
        for (size_t l = 0; l < into[k].size() && l < from[k].size(); ++l) into[k][l] += from[k][l];
    };
    add(undistortion_, other.undistortion_);
    add(distortion_, other.distortion_);
  }
  if (!nodes_.empty() && nodes_.size() == other.nodes_.size() && values_.size() == other.values_.size()) {
    for (size_t k = 0; k < nodes_.size(); ++k) {
      if (nodes_[k] == other.nodes_[k]) {
        values_[k].x += other.values_[k].x;
        values_[k].y += other.values_[k].y;
      }
    }
  }
  return *this;
}

// ---- export --------------------------------------------------------------------------------

bool TableBasedDistortionCorrection::writeUndistortionData(const Tesk_1_1::String& fileName) const {
  std::ofstream os(fileName.stringAnsi(), std::ios::binary | std::ios::trunc);
  if (!os) return false;
  for (size_t i = 0; i < undistortion_.size(); ++i) {
    for (size_t j = 0; j < undistortion_[i].size(); ++j) {
      Tesk_1_1::String line(L"");
      line << static_cast<int>(i) << L"," << static_cast<int>(j) << L",";
      line += undistortion_[i][j].x;
      line << L",";
      line += undistortion_[i][j].y;
      line << L"\n";
      const std::string text = line.stringAnsi();
      os.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
  }
  os.close();
  return !os.fail();
}

}  // namespace Orvo
