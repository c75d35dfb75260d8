#pragma once
// Residual image distortion as a regular mesh of 2-D correction vectors over the sensor. For an
// image point the correction is interpolated linearly in one of the two triangles of its mesh
// cell (split along the diagonal from the cell's top-left to its bottom-right node);
// undistortPoints subtracts it, distortPoints adds it (one step, not an iterated inverse).
//
// Mesh (width, height, points per row): step = width / points per row (integer division),
// half = step / 2; node columns at -half + k * step while below width + step, node rows at
// -half + l * step while below height + step. Nodes are ordered column by column, each column in
// ascending y: node (k, l) has index k * (row count) + l. A mesh with a zero component, a zero
// step, coordinates past the int range or more than kMaxNodes nodes has no nodes.
//
// Invariant: either the correction is empty (no tables) or both tables hold one column per node
// column with one entry per node row, built from the values; the distortion table is the
// negated undistortion table. Points outside [0, width - 1] x [0, height - 1] (and NaN) get the
// term (0, 0). Copied by value; const operations may run concurrently on one object.

#include <cstddef>
#include <opencv2/core.hpp>
#include <set>
#include <utility>
#include <vector>

#include "TeskBase/String.h"
#include "TeskBase/Types.h"

namespace Orvo {

class TableBasedDistortionCorrection {
 public:
  using Table = std::vector<std::vector<cv::Point2f>>;
  using Mesh = Tesk_1_1::SVec3d<unsigned int>;
  using Value = Tesk_1_1::SVec2d<double>;

  // Largest node count a mesh may have; a stored mesh asking for more has no nodes.
  static constexpr size_t kMaxNodes = size_t(1) << 20;
  // Largest number of nodes the pairs of one fit may reach.
  static constexpr size_t kMaxFitNodes = 4096;

  // The empty correction: no tables, no values, mesh (0, 0, 0).
  TableBasedDistortionCorrection();
  // One value per node, in node order. Values that do not match the node count give an empty
  // correction holding one (0, 0) value per node instead.
  TableBasedDistortionCorrection(const Mesh& mesh, const std::vector<Value>& values);
  TableBasedDistortionCorrection(const TableBasedDistortionCorrection&) = default;
  TableBasedDistortionCorrection& operator=(const TableBasedDistortionCorrection&) = default;
  ~TableBasedDistortionCorrection() = default;

  // Rebuilds both tables from values on the nodes of `mesh` (empty when the counts differ or the
  // mesh has no nodes). The stored node list, values and mesh stay as they are.
  void setupCachedTables(std::vector<Value> values, const Mesh& mesh);

  Mesh getMeshGridParams() const { return mesh_; }
  std::vector<Value> getInterpolationValues() const { return values_; }
  Table getUndistortionCorrection() const { return undistortion_; }
  Table getDistortionCorrection() const { return distortion_; }

  // Node positions (pixels) of a mesh in node order; empty for a mesh without nodes.
  static std::vector<Tesk_1_1::SVec2d<int>> getInterpolationPts(const Mesh& mesh);
  // Cell (i, j) of a point and its position (fx, fy) in [0, 1) inside the cell, in single
  // precision as the tables are read. step <= 0 raises cv::Exception (StsAssert); a NaN
  // coordinate gives cell 0 and fraction 0 on that axis.
  static void getInterpolationIndices(const cv::Point2f& p, int step, size_t& i, size_t& j, double& fx, double& fy);

  // Points: a std::vector of cv::Point2f / cv::Point2d or a 2-channel CV_32F / CV_64F matrix
  // (anything else raises cv::Exception, StsAssert). One output vector per input point.
  //
  // The interpolated table at each point. The output keeps its own type when it has one
  // (CV_32FC2 or CV_64FC2; another fixed type raises); an untyped cv::Mat gets the input's.
  void getUndistortionTerm(cv::InputArray points, cv::OutputArray terms) const;
  void getDistortionTerm(cv::InputArray points, cv::OutputArray terms) const;
  // out = in - undistortion term (measured image points to corrected points), and
  // out = in - distortion term = in + undistortion term at in. out gets in's type; an output of
  // another fixed type raises before it is written. in and out may be the same array.
  void undistortPoints(cv::InputArray in, cv::OutputArray out) const;
  void distortPoints(cv::InputArray in, cv::OutputArray out) const;

  // Least-squares fit of the node values to pairs (image location, correction wanted there),
  // minimum-norm, so nodes that no pair reaches get 0. Pairs named in excludedPairs (may be
  // null) and pairs located off the sensor or at NaN are left out; without usable pairs every
  // node value is 0. A node value with a component above maxAbsValue (strictly) becomes (0, 0).
  // Pairs reaching more than kMaxFitNodes nodes raise InternalErrorException (the solve keeps a
  // dense matrix of the reached nodes).
  static TableBasedDistortionCorrection matrixBasedFit(const std::vector<std::pair<cv::Point2f, cv::Point2f>>& pairs,
                                                       const Mesh& mesh, double maxAbsValue,
                                                       const std::set<size_t>* excludedPairs);

  // Adds other into this correction and returns a copy of the result: an empty correction
  // becomes other; with a different mesh nothing changes; otherwise tables and values are
  // summed entry by entry.
  TableBasedDistortionCorrection operator+(const TableBasedDistortionCorrection& other);

  // Writes one line "column,row,x,y\n" per undistortion-table entry, column by column (an empty
  // correction writes an empty file), replacing the file. false when it cannot be written.
  bool writeUndistortionData(const Tesk_1_1::String& fileName) const;

 private:
  void init();
  // Terms of `table` at the points of in: into out as terms, or out = in - term with subtract.
  void getInterpolatedValues(const Table& table, cv::InputArray in, cv::OutputArray out, bool subtract) const;
  cv::Point2f termAt(const Table& table, float x, float y) const;

  Table undistortion_;
  Table distortion_;
  std::vector<Tesk_1_1::SVec2d<int>> nodes_;
  std::vector<Value> values_;
  Mesh mesh_{0, 0, 0};
  bool empty_ = true;
  // Cached from the mesh for the point lookups.
  int step_ = 0;
  float maxX_ = -1.0f;
  float maxY_ = -1.0f;
};

}  // namespace Orvo
