/*
 * Turns a container tree into JSON and back, and stores that JSON in files. Writing goes from
 * saveJsonFile through toJsonText and toJson to encodeNode, which recurses over the children and
 * encodes each attribute value by its C++ type. Reading goes from loadJsonFile through
 * fromJsonText, where parseBounded limits nesting, to decodeNode, which creates each node from its
 * registered class and fills in the attributes that the class already has. Each encode function
 * has a decode counterpart that expects the same JSON shape, so the two must change together.
 * Reading is strict: an unknown entry, a wrong type or a missing declared field ends in an
 * InternalErrorException that names the place in the document.
 */
#include "OrvoLib/Persistence.h"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>

#include "OrvoLib/Exceptions.h"
#include "TeskBase/ClassRegistry.h"

namespace Orvo {

using nlohmann::json;
using Tesk_1_1::OrvoClass;
using Tesk_1_1::SmartPtr;
using Tesk_1_1::String;

namespace {

// ---- writing ----------------------------------------------------------------------------

json encodeDouble(double v) {
  // JSON has no number for infinities or NaN, and the library would write them as null, so only
  // finite values stay numbers; the rest become strings that decodeDouble recognises.
  if (std::isfinite(v)) return v;
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  // The bits are compared because a NaN never equals another by value. The platform's usual quiet
  // NaN gets the short form, while one with another sign or payload keeps its bits, which matters
  // because attrValuesIdentical tells such NaNs apart.
  uint64_t bits = 0;
  std::memcpy(&bits, &v, sizeof bits);
  const double canonical = std::numeric_limits<double>::quiet_NaN();
  uint64_t canonicalBits = 0;
  std::memcpy(&canonicalBits, &canonical, sizeof canonicalBits);
  if (bits == canonicalBits) return "NaN";
  char text[32];
  // The prefix of 4 characters plus 16 zero-padded hex digits always gives 20 characters, the
  // exact length decodeDouble tests for. The digits are lower case, the only case the reader
  // takes.
  std::snprintf(text, sizeof text, "NaN:%016llx", static_cast<unsigned long long>(bits));
  return text;
}

// A null String becomes JSON null and an empty one becomes "", so the two stay distinct after
// decodeString reads them back.
json encodeString(const String& s) {
  if (s.isNull()) return nullptr;
  try {
    return s.stringAnsi();
  } catch (const std::invalid_argument&) {
    ORVO_THROW(L"A text holds a character that cannot be stored");
  }
}

json encodeVec3(const Tesk_1_1::Vec3d<double>& v) {
  return json::array({encodeDouble(v.x), encodeDouble(v.y), encodeDouble(v.z)});
}
json encodeVec2(const Tesk_1_1::SVec2d<double>& v) { return json::array({encodeDouble(v.x), encodeDouble(v.y)}); }
// Writes the 16 numbers in the storage order of m.m. decodeMat4 fills the same indices, so neither
// side depends on a row or column convention.
json encodeMat4(const Tesk_1_1::Mat4d<double>& m) {
  json a = json::array();
  for (double v : m.m) a.push_back(encodeDouble(v));
  return a;
}

template <class T, class F>
json encodeList(const std::vector<T>& list, F encode) {
  json a = json::array();
  for (const T& v : list) a.push_back(encode(v));
  return a;
}

// Writes the bare value without its type. The JSON alone is ambiguous, since three numbers may be
// a Vec3d or a list of doubles, so encodeNode stores the type code beside it and decodeValue
// chooses its decoder by that code.
json encodeValue(const AttrValue& value) {
  return std::visit(
      [](const auto& v) -> json {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, int> || std::is_same_v<T, bool>) {
          return v;
        } else if constexpr (std::is_same_v<T, double>) {
          return encodeDouble(v);
        } else if constexpr (std::is_same_v<T, String>) {
          return encodeString(v);
        } else if constexpr (std::is_same_v<T, Tesk_1_1::Vec3d<double>>) {
          return encodeVec3(v);
        } else if constexpr (std::is_same_v<T, Tesk_1_1::SVec2d<double>>) {
          return encodeVec2(v);
        } else if constexpr (std::is_same_v<T, Tesk_1_1::SVec2d<unsigned int>>) {
          return json::array({v.x, v.y});
        } else if constexpr (std::is_same_v<T, Tesk_1_1::Mat4d<double>>) {
          return encodeMat4(v);
        } else if constexpr (std::is_same_v<T, std::vector<String>>) {
          return encodeList(v, encodeString);
        } else if constexpr (std::is_same_v<T, std::vector<double>>) {
          return encodeList(v, encodeDouble);
        } else if constexpr (std::is_same_v<T, std::vector<Tesk_1_1::Vec3d<double>>>) {
          return encodeList(v, encodeVec3);
        } else if constexpr (std::is_same_v<T, std::vector<Tesk_1_1::SVec2d<double>>>) {
          return encodeList(v, encodeVec2);
        } else if constexpr (std::is_same_v<T, std::vector<int>>) {
          return json(v);
        } else {
          // Stops compilation when AttrValue gains an alternative that has no branch here, instead
          // of sending it to the matrix encoder. A new alternative also needs a case in
          // decodeValue.
          static_assert(std::is_same_v<T, std::vector<Tesk_1_1::Mat4d<double>>>);
          return encodeList(v, encodeMat4);
        }
      },
      value);
}

// The root has depth 0 and a node at depth kMaxContainerDepth is still written; the next level
// throws. decodeNode uses the same limit, so a tree that can be written is not refused for its
// depth when read.
json encodeNode(const AttrContainer& c, int depth) {
  if (depth > kMaxContainerDepth) ORVO_THROW(L"Container tree nested deeper than 256 levels");
  json node = json::object();
  node["class"] = encodeString(c.getClassType()->name());
  node["name"] = encodeString(c.getName());
  json attributes = json::array();
  for (const Attribute* a : c.attributes()) {
    attributes.push_back({{"token", a->token()},
                          {"name", encodeString(a->name())},
                          {"type", a->type()},
                          {"flags", a->flags()},
                          {"value", encodeValue(a->value())}});
  }
  node["attributes"] = std::move(attributes);
  json children = json::array();
  for (uint32_t i = 0; i < c.getChildCount(); ++i) {
    const AttrContainer* child = c.getField(i);
    if (!child) continue;
    children.push_back({{"name", encodeString(c.getChildName(i))},
                        {"flags", c.getChildFlags(i)},
                        {"declared", c.isDeclaredField(i)},
                        {"node", encodeNode(*child, depth + 1)}});
  }
  node["children"] = std::move(children);
  return node;
}

// ---- reading ----------------------------------------------------------------------------

[[noreturn]] void fail(const std::string& path, const std::string& what) {
  ORVO_THROW(String(what + " at " + (path.empty() ? std::string("/") : path)));
}

// Returns a reference into the document, so it stays valid only while the parsed JSON lives.
// Callers check first that the value is an object.
const json& member(const json& object, const char* key, const std::string& path) {
  const auto it = object.find(key);
  if (it == object.end()) fail(path, std::string("Missing \"") + key + "\"");
  return *it;
}

double decodeDouble(const json& j, const std::string& path) {
  // Integers are accepted too, so a hand-written 1 reads as 1.0.
  if (j.is_number()) return j.get<double>();
  if (j.is_string()) {
    const std::string& s = j.get_ref<const std::string&>();
    if (s == "NaN") return std::numeric_limits<double>::quiet_NaN();
    if (s == "Infinity") return std::numeric_limits<double>::infinity();
    if (s == "-Infinity") return -std::numeric_limits<double>::infinity();
    if (s.size() == 20 && s.compare(0, 4, "NaN:") == 0) {
      uint64_t bits = 0;
      for (size_t i = 4; i < s.size(); ++i) {
        const char ch = s[i];
        int digit = -1;
        if (ch >= '0' && ch <= '9') digit = ch - '0';
        if (ch >= 'a' && ch <= 'f') digit = ch - 'a' + 10;
        if (digit < 0) fail(path, "Malformed NaN value");
        // Each digit moves the earlier ones up by 4 bits, so the first digit ends up in the top
        // bits: "NaN:7ff8000000000001" gives 0x7ff8000000000001.
        bits = (bits << 4) | static_cast<uint64_t>(digit);
      }
      double v = 0;
      std::memcpy(&v, &bits, sizeof v);
      // Sixteen valid digits can still spell an ordinary number or an infinity, such as
      // 7ff0000000000000. Those are refused, so this form can only yield a NaN.
      if (!std::isnan(v)) fail(path, "Malformed NaN value");
      return v;
    }
  }
  fail(path, "Expected a number");
}

// Both limits are inclusive. A number with a fraction part, even 1.0, is not an integer here and
// is refused. Unsigned values are not compared with lo, so lo must not be above zero, as holds for
// both callers.
int64_t decodeInteger(const json& j, int64_t lo, int64_t hi, const std::string& path) {
  if (j.is_number_integer()) {
    if (j.is_number_unsigned()) {
      const uint64_t u = j.get<uint64_t>();
      // Compared while still unsigned, because a value above the int64_t range would turn negative
      // in the cast and could slip under hi.
      if (u > static_cast<uint64_t>(hi)) fail(path, "Integer out of range");
      return static_cast<int64_t>(u);
    }
    const int64_t v = j.get<int64_t>();
    if (v < lo || v > hi) fail(path, "Integer out of range");
    return v;
  }
  fail(path, "Expected an integer");
}

int decodeInt(const json& j, const std::string& path) {
  return static_cast<int>(decodeInteger(j, std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), path));
}

// Accepts 0 to 4294967295; -1 is stored as a signed number and fails the lower limit instead of
// wrapping round.
uint32_t decodeUInt(const json& j, const std::string& path) {
  return static_cast<uint32_t>(decodeInteger(j, 0, std::numeric_limits<uint32_t>::max(), path));
}

String decodeString(const json& j, const std::string& path) {
  if (j.is_null()) return String();
  if (!j.is_string()) fail(path, "Expected a text or null");
  try {
    return String(j.get_ref<const std::string&>());
  } catch (const std::invalid_argument&) {
    fail(path, "Malformed UTF-8 text");
  }
}

// Checks that the value is a list, and of exactly `count` entries unless count is the largest
// size_t, which means any length. The fixed-size decoders index without further checks because
// this has run first.
const json& array(const json& j, size_t count, const std::string& path) {
  if (!j.is_array()) fail(path, "Expected a list");
  if (count != std::numeric_limits<size_t>::max() && j.size() != count) {
    fail(path, "Expected " + std::to_string(count) + " components, found " + std::to_string(j.size()));
  }
  return j;
}

constexpr size_t kAnyCount = std::numeric_limits<size_t>::max();

// An error in a component reports the path of the whole vector, without the component's index.
Tesk_1_1::Vec3d<double> decodeVec3(const json& j, const std::string& path) {
  const json& a = array(j, 3, path);
  return {decodeDouble(a[0], path), decodeDouble(a[1], path), decodeDouble(a[2], path)};
}
Tesk_1_1::SVec2d<double> decodeVec2(const json& j, const std::string& path) {
  const json& a = array(j, 2, path);
  return {decodeDouble(a[0], path), decodeDouble(a[1], path)};
}
Tesk_1_1::Mat4d<double> decodeMat4(const json& j, const std::string& path) {
  const json& a = array(j, 16, path);
  Tesk_1_1::Mat4d<double> m;
  for (size_t i = 0; i < 16; ++i) m.m[i] = decodeDouble(a[i], path);
  return m;
}

// Adds the index to the path of each element, so a bad third entry is reported at "[2]". An empty
// list gives an empty vector.
template <class T, class F>
std::vector<T> decodeList(const json& j, const std::string& path, F decode) {
  const json& a = array(j, kAnyCount, path);
  std::vector<T> out;
  out.reserve(a.size());
  for (size_t i = 0; i < a.size(); ++i) out.push_back(decode(a[i], path + "[" + std::to_string(i) + "]"));
  return out;
}

// The type code comes from the attribute record and decides which JSON shape is accepted. Each
// case must return the exact C++ type that AttrType pairs with the code, because setValue rejects
// a value of another type.
AttrValue decodeValue(uint32_t type, const json& j, const std::string& path) {
  switch (type) {
    case kTypeInt:
      return decodeInt(j, path);
    case kTypeDouble:
      return decodeDouble(j, path);
    case kTypeString:
      return decodeString(j, path);
    case kTypeBool:
      if (!j.is_boolean()) fail(path, "Expected true or false");
      return j.get<bool>();
    case kTypeVec3d:
      return decodeVec3(j, path);
    case kTypeVec2d:
      return decodeVec2(j, path);
    case kTypeVec2u: {
      const json& a = array(j, 2, path);
      return Tesk_1_1::SVec2d<unsigned int>(decodeUInt(a[0], path), decodeUInt(a[1], path));
    }
    case kTypeStringList:
      return decodeList<String>(j, path, decodeString);
    case kTypeMat4d:
      return decodeMat4(j, path);
    case kTypeDoubleList:
      return decodeList<double>(j, path, decodeDouble);
    case kTypeVec3dList:
      return decodeList<Tesk_1_1::Vec3d<double>>(j, path, decodeVec3);
    case kTypeVec2dList:
      return decodeList<Tesk_1_1::SVec2d<double>>(j, path, decodeVec2);
    case kTypeIntList:
      return decodeList<int>(j, path, decodeInt);
    case kTypeMat4dList:
      return decodeList<Tesk_1_1::Mat4d<double>>(j, path, decodeMat4);
    default:
      fail(path, "Unknown attribute type " + std::to_string(type));
  }
}

// Refuses entries that the reader does not know, so data it cannot keep causes an error instead of
// being dropped silently.
void checkKeys(const json& object, std::initializer_list<const char*> keys, const std::string& path) {
  for (const auto& item : object.items()) {
    bool known = false;
    for (const char* k : keys) known = known || item.key() == k;
    if (!known) fail(path, "Unknown entry \"" + item.key() + "\"");
  }
}

// Builds a node completely before returning it: create it by class name, initialise it, set its
// name, then its attributes, then its children by recursion. Any failure throws, so the caller
// never receives a partly filled tree.
SmartPtr<AttrContainer> decodeNode(const json& j, int depth, const std::string& path) {
  if (depth > kMaxContainerDepth) fail(path, "Container tree nested deeper than 256 levels");
  if (!j.is_object()) fail(path, "Expected a container object");
  checkKeys(j, {"class", "name", "attributes", "children"}, path);
  const String className = decodeString(member(j, "class", path), path + "/class");
  if (className.isNull()) fail(path, "Missing class name");
  const OrvoClass* record = Tesk_1_1::ClassRegistry::instance().find(className);
  if (!record) fail(path, "Unknown class \"" + className.stringAnsi() + "\"");
  // The registry can also hold classes that are not containers, so the ancestry is checked before
  // an object is created.
  if (!record->isDerivedFrom(AttrContainer::Class())) {
    fail(path, "Class \"" + className.stringAnsi() + "\" is not a container");
  }
  // Held by a SmartPtr before the cast, so the object still has an owner if the cast gives null
  // and fail throws.
  SmartPtr<Tesk_1_1::BaseNode> created(record->create());
  SmartPtr<AttrContainer> node(dynamic_cast<AttrContainer*>(created.get()));
  if (!node) fail(path, "Class \"" + className.stringAnsi() + "\" cannot be created");
  node->init(0, nullptr);
  node->setName(decodeString(member(j, "name", path), path + "/name"), 0);

  const json& attributes = array(member(j, "attributes", path), kAnyCount, path + "/attributes");
  for (size_t i = 0; i < attributes.size(); ++i) {
    const std::string at = path + "/attributes[" + std::to_string(i) + "]";
    const json& a = attributes[i];
    if (!a.is_object()) fail(at, "Expected an attribute object");
    checkKeys(a, {"token", "name", "type", "flags", "value"}, at);
    const uint32_t token = decodeUInt(member(a, "token", at), at + "/token");
    const String name = decodeString(member(a, "name", at), at + "/name");
    const uint32_t type = decodeUInt(member(a, "type", at), at + "/type");
    // The stored flags must be a valid number but are not applied; the attribute keeps the flags
    // its class gave it.
    decodeUInt(member(a, "flags", at), at + "/flags");
    // Attributes are looked up, not added: token and name must both match one that the node
    // already has. An attribute absent from the list keeps its value from initialisation, and if a
    // token appears twice the later value wins.
    Attribute* attribute = node->getAttribute(token);
    if (!attribute || attribute->name() != name) {
      fail(at, "Class \"" + className.stringAnsi() + "\" has no attribute \"" + name.stringAnsi() + "\" with token " +
                   std::to_string(token));
    }
    // Checked before decoding, so a mismatch is reported with both type codes rather than as a
    // malformed value.
    if (attribute->type() != type) {
      fail(at, "Type mismatch for \"" + name.stringAnsi() + "\": stored " + std::to_string(type) + ", expected " +
                   std::to_string(attribute->type()));
    }
    attribute->setValue(decodeValue(type, member(a, "value", at), at + "/value"));
  }

  const json& children = array(member(j, "children", path), kAnyCount, path + "/children");
  const uint32_t declaredCount = node->getDeclaredFieldCount();
  uint32_t declaredSeen = 0;
  for (size_t i = 0; i < children.size(); ++i) {
    const std::string at = path + "/children[" + std::to_string(i) + "]";
    const json& c = children[i];
    if (!c.is_object()) fail(at, "Expected a child object");
    checkKeys(c, {"name", "flags", "declared", "node"}, at);
    const String name = decodeString(member(c, "name", at), at + "/name");
    const uint32_t flags = decodeUInt(member(c, "flags", at), at + "/flags");
    const json& declared = member(c, "declared", at);
    if (!declared.is_boolean()) fail(at + "/declared", "Expected true or false");
    SmartPtr<AttrContainer> child = decodeNode(member(c, "node", at), depth + 1, at + "/node");
    if (declared.get<bool>()) {
      // Declared children must come first and in index order. With two declared fields, entries 0
      // and 1 must be declared and entry 2 onwards dynamic; a third declared entry fails here.
      if (declaredSeen >= declaredCount || i != declaredSeen) fail(at, "Unexpected declared field");
      if (node->getChildName(declaredSeen) != name) {
        fail(at, "Declared field \"" + node->getChildName(declaredSeen).stringAnsi() + "\" stored as \"" +
                     name.stringAnsi() + "\"");
      }
      const OrvoClass* expected = node->getDeclaredFieldClass(declaredSeen);
      // A derived class is accepted in a declared field, not just the declared class itself.
      if (!child->getClassType()->isDerivedFrom(expected)) {
        fail(at, "Declared field \"" + name.stringAnsi() + "\" must be a " + expected->name().stringAnsi() +
                     ", found " + child->getClassType()->name().stringAnsi());
      }
      node->setField(declaredSeen, child.get());
      ++declaredSeen;
    } else {
      // Dynamic children may start only once every declared field has been filled, which keeps the
      // position in the list equal to the field index for the declared ones.
      if (declaredSeen != declaredCount) fail(at, "Declared fields missing before dynamic children");
      node->addField(child.get(), name, flags);
    }
  }
  // Catches a list that ends too early, including an empty list for a class with declared fields;
  // the check in the loop runs only when a dynamic child follows.
  if (declaredSeen != declaredCount) fail(path, "Declared fields missing");
  return node;
}

// Thrown out of the parser callback. It is unrelated to json::exception, so parseBounded can tell
// excessive depth from a syntax error.
struct DepthExceeded {};

// Stops during parsing once the JSON is nested too deeply, before the whole document is built.
// This is a coarse limit, 4 * 258 + 8 = 1040 for 256 levels; the exact container limit is applied
// by decodeNode.
json parseBounded(std::string_view text) {
  // JSON nesting per container level is 4 (node, children list, child entry, node); allow some slack.
  constexpr int kMaxJsonDepth = 4 * (kMaxContainerDepth + 2) + 8;
  // The parser takes a NUL byte for the end of the input and would ignore whatever follows it.
  if (const size_t nul = text.find('\0'); nul != std::string_view::npos) {
    ORVO_THROW(
        String("Malformed JSON: a NUL byte at byte offset " + std::to_string(nul) + ", which a JSON text cannot hold"));
  }
  try {
    return json::parse(text.begin(), text.end(), [](int depth, json::parse_event_t, json&) {
      if (depth > kMaxJsonDepth) throw DepthExceeded{};
      return true;
    });
  } catch (const DepthExceeded&) {
    ORVO_THROW(L"Container tree nested deeper than 256 levels");
  } catch (const json::exception& e) {
    ORVO_THROW(String(std::string("Malformed JSON: ") + e.what()));
  }
}

}  // namespace

json toJson(const AttrContainer& container) { return encodeNode(container, 0); }

// Library exceptions are turned into InternalErrorException, so callers have one type to handle,
// while errors from decodeNode pass through with their path intact.
SmartPtr<AttrContainer> fromJson(const json& j) {
  try {
    return decodeNode(j, 0, "");
  } catch (const InternalErrorException&) {
    throw;
  } catch (const json::exception& e) {
    ORVO_THROW(String(std::string("Malformed container JSON: ") + e.what()));
  }
}

// A negative indent gives compact text on one line. The conversion to text can fail by itself, for
// example on a string that is not valid UTF-8, so it is inside the try block as well.
std::string toJsonText(const AttrContainer& container, int indent) {
  try {
    return toJson(container).dump(indent);
  } catch (const json::exception& e) {
    ORVO_THROW(String(std::string("Could not write JSON: ") + e.what()));
  }
}

SmartPtr<AttrContainer> fromJsonText(std::string_view text) { return fromJson(parseBounded(text)); }

void saveJsonFile(const std::filesystem::path& path, const AttrContainer& container) {
  // The text is complete before any file is touched, so a tree that cannot be encoded leaves the
  // disk unchanged.
  const std::string text = toJsonText(container);
  std::random_device rd;
  std::filesystem::path temp = path;
  // The temporary name extends the target path, so both are in the same directory and the rename
  // replaces the target in one step. Readers see the old file or the new one, not a partial one.
  temp += ".tmp" + std::to_string(::getpid()) + "-" + std::to_string(rd());
  // O_EXCL makes the call fail if the name already exists, so another writer's temporary file is
  // never overwritten.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) ORVO_THROW(String("Could not create " + temp.string()));
  size_t written = 0;
  bool ok = true;
  while (ok && written < text.size()) {
    // A write may take only part of the data, so each pass continues after the bytes already
    // written. An interrupted call (EINTR) is repeated; any other error ends the loop.
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      ok = errno == EINTR;
    } else {
      written += static_cast<size_t>(n);
    }
  }
  // The data is flushed to disk before the rename, so that the target name does not come to point
  // to content not yet stored.
  ok = ok && ::fsync(fd) == 0;
  // close stands first in the expression so that it runs even after an earlier failure; otherwise
  // the descriptor would leak.
  ok = (::close(fd) == 0) && ok;
  std::error_code ec;
  if (ok) std::filesystem::rename(temp, path, ec);
  if (!ok || ec) {
    // Reuses ec so that a failed removal does not throw and hide the write error reported next.
    std::filesystem::remove(temp, ec);
    ORVO_THROW(String("Could not write " + path.string()));
  }
}

// Reads the whole file in binary mode, so the parser gets the bytes unchanged. An empty file opens
// normally and then fails as malformed JSON.
SmartPtr<AttrContainer> loadJsonFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) ORVO_THROW(String("Could not open " + path.string()));
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) ORVO_THROW(String("Could not read " + path.string()));
  return fromJsonText(buffer.str());
}

}  // namespace Orvo
