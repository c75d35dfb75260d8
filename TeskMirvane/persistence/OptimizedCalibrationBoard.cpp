/*
 * Defines what a stored calibration board consists of: three attributes with defaults and one
 * child.
 */
#include "TeskMirvane/persistence/OptimizedCalibrationBoard.h"

namespace Orvo {

MIRVANE_DEFINE_CONTAINER(OptimizedCalibrationBoard, AttrContainer)

const Mirvane::AttributeTable* OptimizedCalibrationBoard::attributeTable() {
  // Tokens count from 1 in this order and must match the header: boardID 1, initialized 2, trafo
  // 3. A new board has no known pose and holds identity.
  static const Mirvane::AttributeTable table(1, 8,
                                             {
                                                 {L"boardID", 0},
                                                 {L"initialized", false},
                                                 {L"trafo", Tesk_1_1::Mat4d<double>::identity()},
                                             });
  return &table;
}

const Mirvane::FieldTable* OptimizedCalibrationBoard::fieldTable() {
  static const Mirvane::FieldTable table({
      {L"TargetData", &AttrContainer::Class},
  });
  return &table;
}

}  // namespace Orvo
