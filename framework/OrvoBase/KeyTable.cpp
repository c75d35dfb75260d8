/*
 * Fills two maps with one call and answers lookups from either side; a null name adds nothing, and
 * emplace leaves a key that is already present unchanged.
 */
#include "OrvoBase/KeyTable.h"

namespace Orvo {

void KeyTable::addEntry(uint32_t token, const Tesk_1_1::String& name) {
  if (name.isNull()) return;
  byName_.emplace(name, token);
  byToken_.emplace(token, name);
}

uint32_t KeyTable::keyToToken(const Tesk_1_1::String& name) const {
  const auto it = byName_.find(name);
  return it == byName_.end() ? kNoToken : it->second;
}

const Tesk_1_1::String& KeyTable::tokenToKey(uint32_t token) const {
  const auto it = byToken_.find(token);
  return it == byToken_.end() ? Tesk_1_1::String::NIL : it->second;
}

}  // namespace Orvo
