/*
 * Supplies the field table of the pinhole parameter set, built once on first use.
 */
#include "TeskMirvane/persistence/SingleCalibrationContainer_00.h"

namespace Orvo {

MIRVANE_DEFINE_CONTAINER(SingleCalibrationContainer_00, AttrContainer)
MIRVANE_NO_ATTRIBUTES(SingleCalibrationContainer_00)

const Mirvane::FieldTable* SingleCalibrationContainer_00::fieldTable() {
  // Listed in the order of the header's child indices: cameraMatrix is 0, t is 3.
  static const Mirvane::FieldTable table({
      {L"cameraMatrix", &MatrixContainer::Class},
      {L"distortion", &MatrixContainer::Class},
      {L"r", &MatrixContainer::Class},
      {L"t", &MatrixContainer::Class},
  });
  return &table;
}

}  // namespace Orvo
