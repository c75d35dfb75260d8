/*
 * Holds the value side of attributes: which type codes exist, the zero value of each, exact
 * comparison, and the writes that tell the container. An attribute starts from the zero value of
 * its type code, and both write paths keep the stored alternative in step with that code. The
 * raw-pointer path relies on the code to interpret the memory, while the variant path checks the
 * type first. After either write the container, if there is one, is told the token. A process-wide
 * flag, separate from the values, governs cached reads.
 */
#include "OrvoLib/Attribute.h"

#include <cstring>

#include "OrvoLib/AttrContainer.h"
#include "OrvoLib/Exceptions.h"

namespace Orvo {

namespace {

std::atomic<bool> cachedPending{false};

bool sameDouble(double a, double b) { return std::memcmp(&a, &b, sizeof(double)) == 0; }

// Recurses into elements, so a list of vectors or matrices also ends in bitwise double comparison,
// which the vector's own == would not give.
template <class T>
bool identical(const T& a, const T& b) {
  if constexpr (std::is_same_v<T, double>) {
    return sameDouble(a, b);
  } else if constexpr (std::is_same_v<T, Tesk_1_1::Vec3d<double>>) {
    return sameDouble(a.x, b.x) && sameDouble(a.y, b.y) && sameDouble(a.z, b.z);
  } else if constexpr (std::is_same_v<T, Tesk_1_1::SVec2d<double>>) {
    return sameDouble(a.x, b.x) && sameDouble(a.y, b.y);
  } else if constexpr (std::is_same_v<T, Tesk_1_1::Mat4d<double>>) {
    for (int i = 0; i < 16; ++i) {
      if (!sameDouble(a.m[i], b.m[i])) return false;
    }
    return true;
  } else if constexpr (std::is_same_v<T, Tesk_1_1::String>) {
    return a.compare(b) == 0;
  } else if constexpr (requires {
                         a.size();
                         a[0];
                         typename T::value_type;
                       }) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!identical(a[i], b[i])) return false;
    }
    return true;
  } else {
    return a == b;
  }
}

}  // namespace

// The codes have gaps (0 is followed by 9), so a range test would accept 5. A new code needs a
// case here, in zeroAttrValue and in set.
bool isKnownAttrType(uint32_t type) {
  switch (type) {
    case kTypeInt:
    case kTypeDouble:
    case kTypeString:
    case kTypeBool:
    case kTypeVec3d:
    case kTypeVec2d:
    case kTypeVec2u:
    case kTypeStringList:
    case kTypeMat4d:
    case kTypeDoubleList:
    case kTypeVec3dList:
    case kTypeVec2dList:
    case kTypeIntList:
    case kTypeMat4dList:
      return true;
    default:
      return false;
  }
}

AttrValue zeroAttrValue(uint32_t type) {
  switch (type) {
    case kTypeInt:
      return 0;
    // The literal's type selects the variant alternative: a plain 0 here would store an int, and
    // get<double>() would then return null.
    case kTypeDouble:
      return 0.0;
    case kTypeString:
      return Tesk_1_1::String::EMPTY;
    case kTypeBool:
      return false;
    case kTypeVec3d:
      return Tesk_1_1::Vec3d<double>{};
    case kTypeVec2d:
      return Tesk_1_1::SVec2d<double>{};
    case kTypeVec2u:
      return Tesk_1_1::SVec2d<unsigned int>{};
    case kTypeStringList:
      return std::vector<Tesk_1_1::String>{};
    case kTypeMat4d:
      return Tesk_1_1::Mat4d<double>{};
    case kTypeDoubleList:
      return std::vector<double>{};
    case kTypeVec3dList:
      return std::vector<Tesk_1_1::Vec3d<double>>{};
    case kTypeVec2dList:
      return std::vector<Tesk_1_1::SVec2d<double>>{};
    case kTypeIntList:
      return std::vector<int>{};
    case kTypeMat4dList:
      return std::vector<Tesk_1_1::Mat4d<double>>{};
    default:
      break;
  }
  Tesk_1_1::String message(L"Unknown attribute type code: ");
  message << static_cast<int>(type);
  ORVO_THROW(message);
}

// AttrType has no general definition, so a variant alternative without a code fails to compile.
uint32_t attrTypeOf(const AttrValue& value) {
  return std::visit([](const auto& v) { return AttrType<std::decay_t<decltype(v)>>::code; }, value);
}

bool attrValuesIdentical(const AttrValue& a, const AttrValue& b) {
  // Int 1 and double 1.0 differ here, and std::get below would throw if the alternatives did not
  // match.
  if (a.index() != b.index()) return false;
  return std::visit(
      [&b](const auto& va) {
        using T = std::decay_t<decltype(va)>;
        return identical(va, std::get<T>(b));
      },
      a);
}

// An unknown type code makes zeroAttrValue throw, so no such attribute comes into being.
Attribute::Attribute(uint32_t token, const Tesk_1_1::String& name, uint32_t type, uint32_t flags,
                     AttrContainer* container)
    : token_(token), name_(name), type_(type), flags_(flags), value_(zeroAttrValue(type)), container_(container) {}

// Nothing checks the pointed-to type: for code 9 the caller must pass a double, not an int. The
// value is copied, so the pointer need only be valid during the call.
void Attribute::set(const void* value, AttrContainer* /*owner*/, int /*flags*/) {
  if (!value) ORVO_THROW(L"No value given for attribute " + name_.wstring());
  switch (type_) {
    case kTypeInt:
      value_ = *static_cast<const int*>(value);
      break;
    case kTypeDouble:
      value_ = *static_cast<const double*>(value);
      break;
    case kTypeString:
      value_ = *static_cast<const Tesk_1_1::String*>(value);
      break;
    case kTypeBool:
      value_ = *static_cast<const bool*>(value);
      break;
    case kTypeVec3d:
      value_ = *static_cast<const Tesk_1_1::Vec3d<double>*>(value);
      break;
    case kTypeVec2d:
      value_ = *static_cast<const Tesk_1_1::SVec2d<double>*>(value);
      break;
    case kTypeVec2u:
      value_ = *static_cast<const Tesk_1_1::SVec2d<unsigned int>*>(value);
      break;
    case kTypeStringList:
      value_ = *static_cast<const std::vector<Tesk_1_1::String>*>(value);
      break;
    case kTypeMat4d:
      value_ = *static_cast<const Tesk_1_1::Mat4d<double>*>(value);
      break;
    case kTypeDoubleList:
      value_ = *static_cast<const std::vector<double>*>(value);
      break;
    case kTypeVec3dList:
      value_ = *static_cast<const std::vector<Tesk_1_1::Vec3d<double>>*>(value);
      break;
    case kTypeVec2dList:
      value_ = *static_cast<const std::vector<Tesk_1_1::SVec2d<double>>*>(value);
      break;
    case kTypeIntList:
      value_ = *static_cast<const std::vector<int>*>(value);
      break;
    case kTypeMat4dList:
      value_ = *static_cast<const std::vector<Tesk_1_1::Mat4d<double>>*>(value);
      break;
    default:
      ORVO_THROW(L"Attribute of unknown type: " + name_.wstring());
  }
  // Comes after the store, so whoever is notified reads the new value. Writing an equal value
  // notifies too.
  if (container_) container_->attributeChanged(token_);
}

void Attribute::setValue(const AttrValue& value) {
  // No conversion takes place: an int 3 (code 0) given to a double attribute (code 9) throws, with
  // the old value kept and nobody notified.
  if (attrTypeOf(value) != type_) {
    Tesk_1_1::String message(L"Type mismatch for attribute ");
    message << name_;
    ORVO_THROW(message);
  }
  value_ = value;
  if (container_) container_->attributeChanged(token_);
}

// Acquire pairs with the release below: a thread that reads true also sees what the setting thread
// wrote before raising the flag.
bool Attribute::isCachedAttributePending() { return cachedPending.load(std::memory_order_acquire); }
void Attribute::setCachedAttributePending(bool pending) { cachedPending.store(pending, std::memory_order_release); }

}  // namespace Orvo
