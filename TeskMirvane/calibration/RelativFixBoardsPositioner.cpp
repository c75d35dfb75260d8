/*
 * Appends the poses of the free boards to the values the base class handles for the targets.
 * freeBoards decides which boards these are and in what order, and reading, writing and block
 * layout all go through it, so they agree. A reference must be set before any of these calls; only
 * the count works without one.
 */
#include "TeskMirvane/calibration/RelativFixBoardsPositioner.h"

#include "OrvoLib/Exceptions.h"

namespace Orvo {

RelativFixBoardsPositioner::RelativFixBoardsPositioner(const TargetMap& targets, const std::set<int>& fixedBoards)
    : BoardsPositioner(targets) {
  for (const int id : fixedBoards)
    if (targets.find(id) == targets.end()) ORVO_THROW(L"Board set to fixed that does not exist.");
  fixed_ = fixedBoards;
}

int RelativFixBoardsPositioner::getNumParameters() const {
  int nonFixed = 0;
  for (const auto& [id, target] : getTargets()) nonFixed += fixed_.count(id) == 0;
  // Uses the stored id, as getRefID throws when no reference is set. For boards 1, 2, 3 with 2
  // fixed, two are non-fixed: no reference or reference 1 leaves one free, reference 2 leaves
  // both.
  const int ref = getStoredRefID();
  int free = nonFixed;
  if (ref < 0) {
    // The clamp keeps the count at zero when all boards are fixed.
    free = std::max(nonFixed - 1, 0);
  } else if (getTargets().count(ref) != 0 && fixed_.count(ref) == 0) {
    free = nonFixed - 1;
  }
  return BoardsPositioner::getNumParameters() + 6 * free;
}

std::vector<int> RelativFixBoardsPositioner::freeBoards() const {
  const int ref = getRefID();
  if (getTargets().count(ref) == 0) {
    Tesk_1_1::String message(L"Reference board is not one of the boards: ");
    message << ref;
    ORVO_THROW(message);
  }
  std::vector<int> boards;
  for (const auto& [id, target] : getTargets())
    if (id != ref && fixed_.count(id) == 0) boards.push_back(id);
  return boards;
}

std::vector<double> RelativFixBoardsPositioner::getParameters() const {
  const std::vector<int> free = freeBoards();
  std::vector<double> params = BoardsPositioner::getParameters();
  for (const int id : free) {
    const std::vector<double> six = poses().at(id).serialized();
    params.insert(params.end(), six.begin(), six.end());
  }
  return params;
}

void RelativFixBoardsPositioner::takeFromParameters(std::vector<double>& params) {
  // The whole length is checked up front because the base call below already removes the targets'
  // values.
  if (params.size() < static_cast<size_t>(getNumParameters()))
    ORVO_THROW(L"Not enough parameters to set board positions.");
  const std::vector<int> free = freeBoards();
  BoardsPositioner::takeFromParameters(params);
  // Taken only now, since the base call erases from the front and would invalidate an earlier
  // iterator.
  auto next = params.begin();
  for (const int id : free) {
    poses()[id] = Trafo(std::vector<double>(next, next + 6));
    next += 6;
  }
  params.erase(params.begin(), next);
}

BoardsPositioner::ParameterBlocks RelativFixBoardsPositioner::getParameterBlocks() const {
  ParameterBlocks blocks = BoardsPositioner::getParameterBlocks();
  // Poses start behind the targets' values: with 4 of those, the first free board sits at offset 4
  // and the second at 10.
  int offset = BoardsPositioner::getNumParameters();
  for (const int id : freeBoards()) {
    blocks.poses.push_back({id, offset, 6});
    offset += 6;
  }
  return blocks;
}

}  // namespace Orvo
