/*
 * Converts between a flat parameter vector and the poses of a rig that travels along a straight
 * table axis. getParameters reads the axis and the rotations out of the stored poses, and
 * takeFromParameters rebuilds those poses from them. The distance along the axis is not in the
 * vector but comes from tableValues_, so both directions must keep to the same order of values and
 * frames.
 */
#include "TeskMirvane/calibration/TableFramePositioner.h"

#include <stdexcept>

#include "OrvoLib/Exceptions.h"

namespace Orvo {

namespace {

constexpr int kAxisValues = 5;

cv::Vec3d normalised(const cv::Vec3d& v) {
  const double squared = v.dot(v);
  // A zero vector comes back unchanged instead of being divided by zero.
  return squared > 0 ? v / std::sqrt(squared) : v;
}

}  // namespace

TableFramePositioner::TableFramePositioner(const std::map<int, double>& tableValues) : tableValues_(tableValues) {
  for (const auto& [id, d] : tableValues_) frames_[id] = Trafo();
}

int TableFramePositioner::getNumParameters() const {
  return valuesPerFrame_ * static_cast<int>(frames_.size()) + kAxisValues;
}

std::vector<double> TableFramePositioner::getParameters() const {
  std::vector<double> params = getParamsFromLinTableTrafo(tablePose_);
  for (const auto& [id, framePose] : frames_) {
    // As F = M⁻¹ · T⁻¹, the inverse of F · T is M. Its first three values are the rotation; the
    // translation is left out because the model fixes it to (0, 0, d).
    const std::vector<double> six = framePose.mult(tablePose_).getInverse().serialized();
    params.insert(params.end(), six.begin(), six.begin() + 3);
  }
  return params;
}

void TableFramePositioner::takeFromParameters(std::vector<double>& params) {
  if (params.size() < static_cast<size_t>(getNumParameters())) ORVO_THROW(L"Not enough parameters.");
  // Every table value is looked up before anything is replaced.
  FrameMap poses;
  const Trafo tablePose = getLinTableToBoardTrafoFromParams({params[2], params[3], params[4]}, params[0], params[1]);
  size_t next = kAxisValues;
  for (const auto& [id, old] : frames_) {
    const double d = tableValueOf(id);
    poses[id] = modelFramePose(tablePose, {params[next], params[next + 1], params[next + 2]}, d);
    next += 3;
  }
  tablePose_ = tablePose;
  frames_ = std::move(poses);
  // Two frames use up 5 + 2 · 3 = 11 values; what follows them stays in the vector.
  params.erase(params.begin(), params.begin() + static_cast<std::ptrdiff_t>(next));
}

std::vector<ParameterBlock> TableFramePositioner::getParameterBlocks() const {
  std::vector<ParameterBlock> blocks{{-1, 0, kAxisValues}};
  int offset = kAxisValues;
  for (const auto& [id, pose] : frames_) {
    blocks.push_back({id, offset, valuesPerFrame_});
    offset += valuesPerFrame_;
  }
  return blocks;
}

Trafo TableFramePositioner::getLinTableToBoardTrafoFromParams(const cv::Vec3d& origin, double a, double b) {
  const cv::Vec3d z = normalised({a, b, 1.0});
  // The third component of z is positive, so x cannot have zero length. With a = b = 0 the three
  // axes form the identity.
  const cv::Vec3d x = normalised({z[2], 0.0, -z[0]});
  const cv::Vec3d y = normalised(z.cross(x));
  cv::Mat rotation(3, 3, CV_64F);
  for (int r = 0; r < 3; ++r) {
    rotation.at<double>(r, 0) = x[r];
    rotation.at<double>(r, 1) = y[r];
    rotation.at<double>(r, 2) = z[r];
  }
  return Trafo(rotation, cv::Mat(origin));
}

std::vector<double> TableFramePositioner::getParamsFromLinTableTrafo(const Trafo& pose) {
  const cv::Matx33d R = pose.getMat4().rotation();
  const cv::Vec3d t = pose.getMat4().translation();
  // Dividing by R(2,2) undoes the normalising: a = 0.75, b = 0 gives z = (0.6, 0, 0.8), and 0.6 /
  // 0.8 is 0.75 again. R(2,2) must not be zero, which holds for rotations built from a and b.
  return {R(0, 2) / R(2, 2), R(1, 2) / R(2, 2), t[0], t[1], t[2]};
}

double TableFramePositioner::tableValueOf(int frameID) const {
  const auto it = tableValues_.find(frameID);
  if (it == tableValues_.end()) throw std::out_of_range("invalid map<K, T> key");
  return it->second;
}

Trafo TableFramePositioner::modelFramePose(const Trafo& tablePose, const cv::Vec3d& rotation, double d) {
  const Trafo rigInTable(std::vector<double>{rotation[0], rotation[1], rotation[2], 0.0, 0.0, d});
  return rigInTable.getInverse().mult(tablePose.getInverse());
}

}  // namespace Orvo
