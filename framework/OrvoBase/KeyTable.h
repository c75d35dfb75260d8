#pragma once
// Two-way table between names and 32-bit tokens.

#include <cstdint>
#include <map>
#include <unordered_map>

#include "TeskBase/String.h"

namespace Orvo {

class KeyTable {
 public:
  static constexpr uint32_t kNoToken = 0xFFFFFFFF;

  // A name or token already present keeps its first entry.
  void addEntry(uint32_t token, const Tesk_1_1::String& name);
  // The name's token, 0xFFFFFFFF when absent.
  uint32_t keyToToken(const Tesk_1_1::String& name) const;
  // The token's name, NIL when absent.
  const Tesk_1_1::String& tokenToKey(uint32_t token) const;
  size_t size() const { return byToken_.size(); }

 private:
  std::unordered_map<Tesk_1_1::String, uint32_t> byName_;
  std::map<uint32_t, Tesk_1_1::String> byToken_;
};

}  // namespace Orvo
