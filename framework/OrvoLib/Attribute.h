#pragma once
// Typed attribute of a container, identified by its token. The value type follows the
// attribute's type code (see AttrTypeCode); `set` interprets a raw pointer by that code.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "TeskBase/String.h"
#include "TeskBase/Types.h"

namespace Orvo {

class AttrContainer;

// Type codes of stored attributes.
enum AttrTypeCode : uint32_t {
  kTypeInt = 0,
  kTypeDouble = 9,
  kTypeString = 10,
  kTypeBool = 11,
  kTypeVec3d = 12,
  kTypeVec2d = 17,
  kTypeVec2u = 20,
  kTypeStringList = 21,
  kTypeMat4d = 25,
  kTypeDoubleList = 26,
  kTypeVec3dList = 27,
  kTypeVec2dList = 31,
  kTypeIntList = 33,
  kTypeMat4dList = 45,
  kTypeEnd = 54,
};

using AttrValue =
    std::variant<int, double, Tesk_1_1::String, bool, Tesk_1_1::Vec3d<double>, Tesk_1_1::SVec2d<double>,
                 Tesk_1_1::SVec2d<unsigned int>, std::vector<Tesk_1_1::String>, Tesk_1_1::Mat4d<double>,
                 std::vector<double>, std::vector<Tesk_1_1::Vec3d<double>>, std::vector<Tesk_1_1::SVec2d<double>>,
                 std::vector<int>, std::vector<Tesk_1_1::Mat4d<double>>>;

// The type code of a C++ value type.
template <class T>
struct AttrType;
#define ORVO_ATTR_TYPE(T, CODE)            \
  template <>                              \
  struct AttrType<T> {                     \
    static constexpr uint32_t code = CODE; \
  };
ORVO_ATTR_TYPE(int, kTypeInt)
ORVO_ATTR_TYPE(double, kTypeDouble)
ORVO_ATTR_TYPE(Tesk_1_1::String, kTypeString)
ORVO_ATTR_TYPE(bool, kTypeBool)
ORVO_ATTR_TYPE(Tesk_1_1::Vec3d<double>, kTypeVec3d)
ORVO_ATTR_TYPE(Tesk_1_1::SVec2d<double>, kTypeVec2d)
ORVO_ATTR_TYPE(Tesk_1_1::SVec2d<unsigned int>, kTypeVec2u)
ORVO_ATTR_TYPE(std::vector<Tesk_1_1::String>, kTypeStringList)
ORVO_ATTR_TYPE(Tesk_1_1::Mat4d<double>, kTypeMat4d)
ORVO_ATTR_TYPE(std::vector<double>, kTypeDoubleList)
ORVO_ATTR_TYPE(std::vector<Tesk_1_1::Vec3d<double>>, kTypeVec3dList)
ORVO_ATTR_TYPE(std::vector<Tesk_1_1::SVec2d<double>>, kTypeVec2dList)
ORVO_ATTR_TYPE(std::vector<int>, kTypeIntList)
ORVO_ATTR_TYPE(std::vector<Tesk_1_1::Mat4d<double>>, kTypeMat4dList)
#undef ORVO_ATTR_TYPE

// True for the type codes above (not the end code).
bool isKnownAttrType(uint32_t type);
// The zero value of a type code; throws InternalErrorException for an unknown code.
AttrValue zeroAttrValue(uint32_t type);
// The type code that a value holds.
uint32_t attrTypeOf(const AttrValue& value);
// Exact equality: doubles compare by bits, so NaN equals NaN and -0.0 differs from 0.0.
bool attrValuesIdentical(const AttrValue& a, const AttrValue& b);

// Static declaration of one attribute of a container class.
struct AttrDefinition {
  uint32_t token;
  Tesk_1_1::String name;
  uint32_t type;
  uint32_t flags;
};

// Static declaration of one declared child of a container class.
struct FieldDefinition {
  uint32_t index;
  Tesk_1_1::String name;
  Tesk_1_1::String childClass;  // registered class name of the child
};

class Attribute;

// Information that redirects reads of an attribute to a cached attribute while cached
// attributes are pending.
class CachedAttributeInfo {
 public:
  virtual ~CachedAttributeInfo() = default;
  virtual const Attribute* getCachedAttribute() const = 0;
};

class Attribute {
 public:
  Attribute(uint32_t token, const Tesk_1_1::String& name, uint32_t type, uint32_t flags, AttrContainer* container);
  virtual ~Attribute() = default;
  Attribute(const Attribute&) = delete;
  Attribute& operator=(const Attribute&) = delete;

  uint32_t token() const { return token_; }
  const Tesk_1_1::String& name() const { return name_; }
  uint32_t type() const { return type_; }
  uint32_t flags() const { return flags_; }
  const AttrValue& value() const { return value_; }

  // The value as T, or null when the attribute holds another type.
  template <class T>
  const T* get() const {
    return std::get_if<T>(&value_);
  }

  // `value` points to the C++ type of this attribute's type code. Notifies the container's
  // observers. The owner, when given, is the container the write is made for.
  virtual void set(const void* value, AttrContainer* owner, int flags);
  // Type-checked form; throws InternalErrorException when the value has another type code.
  void setValue(const AttrValue& value);

  // The container whose observers hear of changes (set by the container that holds it).
  void setContainer(AttrContainer* container) { container_ = container; }

  // Cached-attribute redirection (see CachedAttributeInfo).
  static bool isCachedAttributePending();
  static void setCachedAttributePending(bool pending);
  template <class Info>
  const Info* lookupNotifyInfo() const {
    return dynamic_cast<const Info*>(info_.get());
  }
  void setNotifyInfo(std::shared_ptr<const CachedAttributeInfo> info) { info_ = std::move(info); }

 private:
  uint32_t token_;
  Tesk_1_1::String name_;
  uint32_t type_;
  uint32_t flags_;
  AttrValue value_;
  AttrContainer* container_;
  std::shared_ptr<const CachedAttributeInfo> info_;
};

// Reads an attribute as the container getters do: the cached attribute's value while cached
// attributes are pending and the attribute has cached information; a zero value when the
// attribute is missing or holds another type.
// The zero value that getters give for a missing attribute (EMPTY for a string).
template <class T>
T zeroValueOf() {
  if constexpr (std::is_same_v<T, Tesk_1_1::String>) {
    return Tesk_1_1::String::EMPTY;
  } else {
    return T{};
  }
}

template <class T>
T readAttributeValue(const Attribute* attribute) {
  if (!attribute) return zeroValueOf<T>();
  const Attribute* source = attribute;
  if (Attribute::isCachedAttributePending()) {
    if (const auto* info = attribute->lookupNotifyInfo<CachedAttributeInfo>()) {
      if (const Attribute* cached = info->getCachedAttribute()) source = cached;
    }
  }
  if (const T* v = source->get<T>()) return *v;
  return zeroValueOf<T>();
}

}  // namespace Orvo
