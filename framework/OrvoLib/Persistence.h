#pragma once
// JSON persistence of container trees. Every value round-trips exactly (NaN, infinities and
// -0.0 included; NIL stays distinct from EMPTY). Readers are strict: malformed input, an unknown
// class, a class that cannot be created, a type or size mismatch, an out-of-range integer, a
// declared child of the wrong class or nesting deeper than kMaxDepth throw
// InternalErrorException naming what is wrong and where; no partial tree is returned.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "OrvoLib/AttrContainer.h"
#include "TeskBase/SmartPtr.h"

namespace Orvo {

inline constexpr int kMaxContainerDepth = 256;

nlohmann::json toJson(const AttrContainer& container);
Tesk_1_1::SmartPtr<AttrContainer> fromJson(const nlohmann::json& json);
// Text forms of the same.
std::string toJsonText(const AttrContainer& container, int indent = 1);
Tesk_1_1::SmartPtr<AttrContainer> fromJsonText(std::string_view text);

// Writes to a temporary file beside `path` and renames it over `path`, so an existing file is
// never left half-written. Throws InternalErrorException on an I/O failure.
void saveJsonFile(const std::filesystem::path& path, const AttrContainer& container);
Tesk_1_1::SmartPtr<AttrContainer> loadJsonFile(const std::filesystem::path& path);

}  // namespace Orvo
