/*
 * Supplies the attribute table for two lists, with no child fields of its own.
 */
#include "TeskMirvane/persistence/CamSystemPositionerCont.h"

namespace Orvo {

MIRVANE_DEFINE_CONTAINER(CamSystemPositionerCont, AttrContainer)
MIRVANE_NO_FIELDS(CamSystemPositionerCont)

const Mirvane::AttributeTable* CamSystemPositionerCont::attributeTable() {
  // Entry order follows the header: FrameIds is 1, FramePositions 2. Both lists start out empty
  // here.
  static const Mirvane::AttributeTable table(1, 8,
                                             {
                                                 {L"FrameIds", std::vector<int>{}},
                                                 {L"FramePositions", std::vector<Tesk_1_1::Mat4d<double>>{}},
                                             });
  return &table;
}

}  // namespace Orvo
