#pragma once
// A small problem with the structure of a rig calibration, for the optimiser alone: line cameras
// (focal length f, offset x0; a known baseline e) see line boards (points at shift + pitch * i)
// over frames (angle theta, distance d): u = f (cos(theta) s + e) / (d + sin(theta) s) + x0.
// Board 0 is the reference (no parameters); board 1 has a target value (its pitch) and a pose
// value (its shift). Layout as in the calibration: cameras, frames, then target, then board.

#include <Eigen/Core>
#include <cmath>
#include <opencv2/core.hpp>
#include <vector>

#include "host/optimizer/CeresFit.h"

namespace host_test {

struct ToyProblem {
  int cameras = 3;
  int frames = 6;
  static constexpr int kPoints = 5;
  std::vector<double> baselines{0.0, 0.4, -0.3, 0.7};
  Eigen::VectorXd truth;
  Eigen::VectorXd observed;  // in residual order
  mirvane_host::FitLayout layout;

  int cameraOffset(int c) const { return 2 * c; }
  int frameOffset(int f) const { return 2 * cameras + 2 * f; }
  int pitchIndex() const { return 2 * cameras + 2 * frames; }
  int shiftIndex() const { return pitchIndex() + 1; }

  ToyProblem(int numCameras, int numFrames, double noise, uint64_t seed = 3) : cameras(numCameras), frames(numFrames) {
    const int n = 2 * cameras + 2 * frames + 2;
    truth.resize(n);
    for (int c = 0; c < cameras; ++c) {
      truth[cameraOffset(c)] = 800 + 60 * c;
      truth[cameraOffset(c) + 1] = 10 - 7 * c;
    }
    for (int f = 0; f < frames; ++f) {
      truth[frameOffset(f)] = 0.5 * std::sin(1.3 * f + 0.2);
      truth[frameOffset(f) + 1] = 6 + 0.8 * std::cos(0.7 * f);
    }
    truth[pitchIndex()] = 0.45;
    truth[shiftIndex()] = 2.6;

    using mirvane_host::BlockKind;
    layout.numParameters = n;
    for (int c = 0; c < cameras; ++c) layout.parameters.push_back({BlockKind::Camera, c, cameraOffset(c), 2});
    for (int f = 0; f < frames; ++f) layout.parameters.push_back({BlockKind::Frame, f, frameOffset(f), 2});
    const int target = static_cast<int>(layout.parameters.size());
    layout.parameters.push_back({BlockKind::Target, 1, pitchIndex(), 1});
    layout.parameters.push_back({BlockKind::Board, 1, shiftIndex(), 1});
    int row = 0;
    for (int f = 0; f < frames; ++f)
      for (int c = 0; c < cameras; ++c)
        for (int b = 0; b < 2; ++b) {
          mirvane_host::ResidualBlockSpec res{row, kPoints, {c, cameras + f}};
          if (b == 1) {
            res.parameterBlocks.push_back(target);
            res.parameterBlocks.push_back(target + 1);
          }
          layout.residuals.push_back(res);
          row += kPoints;
        }
    layout.numResiduals = row;

    predict(truth, observed);
    cv::RNG rng(seed);
    for (Eigen::Index i = 0; i < observed.size(); ++i) observed[i] += rng.gaussian(noise);
  }

  void predict(const Eigen::VectorXd& x, Eigen::VectorXd& u) const {
    u.resize(layout.numResiduals);
    int row = 0;
    for (int f = 0; f < frames; ++f)
      for (int c = 0; c < cameras; ++c)
        for (int b = 0; b < 2; ++b)
          for (int i = 0; i < kPoints; ++i) {
            const double s = b == 0 ? 0.5 * (i - 2) : x[shiftIndex()] + x[pitchIndex()] * i;
            const double theta = x[frameOffset(f)], d = x[frameOffset(f) + 1];
            u[row++] = x[cameraOffset(c)] * (std::cos(theta) * s + baselines[c]) / (d + std::sin(theta) * s) +
                       x[cameraOffset(c) + 1];
          }
  }

  mirvane_host::ResidualFunction function() const {
    return [this](const Eigen::VectorXd& x, Eigen::VectorXd& r) {
      predict(x, r);
      r -= observed;
    };
  }

  // The truth moved by a few percent.
  Eigen::VectorXd start() const {
    Eigen::VectorXd s = truth;
    for (Eigen::Index i = 0; i < s.size(); ++i) s[i] *= 1 + 0.03 * std::sin(2.1 * i + 0.5);
    return s;
  }
};

}  // namespace host_test
