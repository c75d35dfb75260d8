#include "OrvoLib/PlaneFit.h"

#include <Eigen/Dense>

namespace Orvo {

namespace {

// Least-squares plane through the centroid: the normal is the direction of least spread.
// The points must span a plane: the two larger spreads well above rounding.
TeskFitPlane::PlaneParam fitPlane(const std::vector<Tesk_1_1::Vec3d<double>>& points) {
  TeskFitPlane::PlaneParam result;
  if (points.size() < 3) return result;
  Eigen::Vector3d centroid = Eigen::Vector3d::Zero();
  for (const auto& p : points) centroid += Eigen::Vector3d(p.x, p.y, p.z);
  centroid /= static_cast<double>(points.size());
  Eigen::Matrix3d scatter = Eigen::Matrix3d::Zero();
  double scale = 0.0;
  for (const auto& p : points) {
    const Eigen::Vector3d d = Eigen::Vector3d(p.x, p.y, p.z) - centroid;
    scatter += d * d.transpose();
    scale = std::max(scale, d.cwiseAbs().maxCoeff());
  }
  if (!scatter.allFinite() || scale == 0.0) return result;
  Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver(scatter);
  if (solver.info() != Eigen::Success) return result;
  const Eigen::Vector3d values = solver.eigenvalues();  // ascending
  const double tolerance = 1e-12 * scale * scale * static_cast<double>(points.size());
  if (values(1) <= tolerance) return result;  // all points on one line (or one point)
  const Eigen::Vector3d n = solver.eigenvectors().col(0).normalized();
  result.point = {centroid.x(), centroid.y(), centroid.z()};
  result.normal = {n.x(), n.y(), n.z()};
  result.valid = true;
  return result;
}

}  // namespace

bool ExtractPlaneParam::calcPlaneParam(int /*mode*/) {
  normal_ = {};
  point_ = {};
  valid_ = false;
  if (!iterator_) return false;
  const TeskFitPlane::PlaneParam p = fitPlane(iterator_->points());
  if (!p.valid) return false;
  normal_ = p.normal;
  point_ = p.point;
  valid_ = true;
  return true;
}

TeskFitPlane::PlaneParam TeskFitPlane::fit(const std::vector<Tesk_1_1::Vec3d<double>>& points, bool /*robust*/) {
  return fitPlane(points);
}

}  // namespace Orvo
