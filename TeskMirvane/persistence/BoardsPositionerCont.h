#pragma once
// The stored boards positioner: the reference board id and, in "Boards", one unnamed
// OptimizedCalibrationBoard per board.

#include "TeskMirvane/persistence/PersistentContainer.h"

namespace Orvo {

class BoardsPositionerCont : public Mirvane::Container<BoardsPositionerCont, AttrContainer> {
  MIRVANE_DECLARE_CONTAINER(BoardsPositionerCont)

 public:
  MIRVANE_ATTRIBUTE(int, ReferenceID, 1)
  MIRVANE_CHILD(ArrayContainer, Boards, 0)
};

}  // namespace Orvo
