#include "host/optimizer/FitAdapter.h"

#include <map>
#include <stdexcept>
#include <string>

#include "TeskMirvane/calibration/BoardsPositioner.h"
#include "TeskMirvane/calibration/CamSystemPositioner.h"
#include "TeskMirvane/calibration/CamsModifier.h"

namespace mirvane_host {

namespace {

using Orvo::CameraCalibrationFit;

// Block indices by owner id.
std::map<int, int> addBlocks(FitLayout& layout, const std::vector<Orvo::ParameterBlock>& blocks, BlockKind kind) {
  std::map<int, int> byId;
  for (const Orvo::ParameterBlock& b : blocks) {
    byId[b.id] = static_cast<int>(layout.parameters.size());
    layout.parameters.push_back({kind, b.id, b.offset, b.count});
  }
  return byId;
}

}  // namespace

FitLayout layoutOf(const CameraCalibrationFit& fit) {
  const CameraCalibrationFit::ParameterLayout owners = fit.getParameterLayout();
  FitLayout layout;
  layout.numParameters = fit.inputs();
  layout.numResiduals = fit.values();
  const std::map<int, int> cameras = addBlocks(layout, owners.cameras, BlockKind::Camera);
  // A table positioner has one axis block (id -1) for all frames beside a block per frame: the axis
  // is a block of its own kind, which every leaf depends on and which is not eliminated.
  std::vector<Orvo::ParameterBlock> perFrame, shared;
  for (const Orvo::ParameterBlock& b : owners.framePoses) (b.id == -1 ? shared : perFrame).push_back(b);
  const bool tableAxis = !shared.empty() && !perFrame.empty();
  const std::map<int, int> table = tableAxis ? addBlocks(layout, shared, BlockKind::Table) : std::map<int, int>{};
  const std::map<int, int> frames = addBlocks(layout, tableAxis ? perFrame : owners.framePoses, BlockKind::Frame);
  const std::map<int, int> targets = addBlocks(layout, owners.targets, BlockKind::Target);
  const std::map<int, int> boards = addBlocks(layout, owners.boardPoses, BlockKind::Board);
  // A positioner whose values are not per frame has one block for all frames.
  const auto allFrames = frames.find(-1);

  for (const CameraCalibrationFit::ResidualBlock& leaf : fit.getResidualBlocks()) {
    ResidualBlockSpec res{leaf.offset, leaf.count, {}};
    const auto camera = cameras.find(leaf.cameraID);
    if (camera == cameras.end())
      throw std::invalid_argument("fit layout: no parameter block for camera " + std::to_string(leaf.cameraID));
    res.parameterBlocks.push_back(camera->second);
    const auto frame = frames.find(leaf.frameID);
    if (frame != frames.end())
      res.parameterBlocks.push_back(frame->second);
    else if (allFrames != frames.end())
      res.parameterBlocks.push_back(allFrames->second);
    else
      throw std::invalid_argument("fit layout: no parameter block for frame " + std::to_string(leaf.frameID));
    if (tableAxis) res.parameterBlocks.push_back(table.begin()->second);
    // Boards without a target or pose block (the reference, fixed boards) have no values.
    if (const auto t = targets.find(leaf.boardID); t != targets.end()) res.parameterBlocks.push_back(t->second);
    if (const auto b = boards.find(leaf.boardID); b != boards.end()) res.parameterBlocks.push_back(b->second);
    layout.residuals.push_back(std::move(res));
  }
  return layout;
}

ResidualFunction residualsOf(const CameraCalibrationFit& fit) {
  return [&fit](const Eigen::VectorXd& x, Eigen::VectorXd& residuals) { fit(x, residuals); };
}

FitSummary fitCalibration(CameraCalibrationFit& fit, const Eigen::VectorXd& start, const FitOptions& options) {
  return fitCalibration(fit, layoutOf(fit), start, options);
}

FitSummary fitCalibration(CameraCalibrationFit& fit, const FitLayout& layout, const Eigen::VectorXd& start,
                          const FitOptions& options) {
  FitSummary summary = fitWithCeres(layout, residualsOf(fit), start, options);
  // The owners hold whatever the optimiser evaluated last.
  Tesk_1_1::SmartPtr<Orvo::CamsModifier> cams = fit.getCamsModifier();
  Tesk_1_1::SmartPtr<Orvo::BoardsPositioner> boards = fit.getBoardsPositioner();
  CameraCalibrationFit::fromEigen(summary.solution, cams, fit.getCamSystemPositioner(), boards);
  return summary;
}

}  // namespace mirvane_host
