/*
 * Supplies the attributes that a single-camera run adds to its base result, all of them lists that
 * start empty. The entries take tokens 4 to 7 in the order written, which has to stay the order of
 * the numbers in the header.
 */
#include "TeskMirvane/persistence/SingleCameraCalibrationModel.h"

namespace Orvo {

MIRVANE_DEFINE_CONTAINER(SingleCameraCalibrationModel, OptimizationResult)
MIRVANE_NO_FIELDS(SingleCameraCalibrationModel)

const Mirvane::AttributeTable* SingleCameraCalibrationModel::attributeTable() {
  // Continues after the base's last token (3).
  static const Mirvane::AttributeTable table(4, 8,
                                             {
                                                 {L"PictureList", std::vector<Tesk_1_1::String>{}},
                                                 {L"FrameIDs", std::vector<int>{}},
                                                 {L"BoardsList", std::vector<Tesk_1_1::String>{}},
                                                 {L"BoardIDs", std::vector<int>{}},
                                             });
  return &table;
}

}  // namespace Orvo
