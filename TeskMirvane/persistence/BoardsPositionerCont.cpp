/*
 * Supplies the tables that tie the stored names to the numbered members declared in the header.
 */
#include "TeskMirvane/persistence/BoardsPositionerCont.h"

namespace Orvo {

MIRVANE_DEFINE_CONTAINER(BoardsPositionerCont, AttrContainer)

const Mirvane::AttributeTable* BoardsPositionerCont::attributeTable() {
  // ReferenceID is attribute 1 in the header, while child numbers such as that of Boards start at
  // 0.
  static const Mirvane::AttributeTable table(1, 8,
                                             {
                                                 {L"ReferenceID", 0},
                                             });
  return &table;
}

const Mirvane::FieldTable* BoardsPositionerCont::fieldTable() {
  static const Mirvane::FieldTable table({
      {L"Boards", &ArrayContainer::Class},
  });
  return &table;
}

}  // namespace Orvo
