#pragma once
// The shared pattern of the module's persistent containers.
//
// A container class X has no data members: its schema is a static attribute table (token,
// stored name, type code, flags, default) and an optional child-field table (index, name, child
// class); the framework holds the values and children, stores, copies and observes them.
//
// Declaring a container:
//   header:  class X : public Mirvane::Container<X, Base> {
//              MIRVANE_DECLARE_CONTAINER(X)
//             public:
//              MIRVANE_ATTRIBUTE(int, MarkerID, 1)          // getter MarkerID(), setter MarkerID(v)
//              MIRVANE_CHILD(MatrixContainer, cameraMatrix, 0)
//            };
//   source:  MIRVANE_DEFINE_CONTAINER(X, Base)   (in namespace Orvo)
//            plus X::attributeTable() and X::fieldTable() (MIRVANE_NO_ATTRIBUTES / MIRVANE_NO_FIELDS
//            when there are none), each built once as a function-local static.
//
// Getters never fail: a missing attribute (container not initialised) reads as the zero value of
// its type, never as the declared default. Setters write through the framework's write scope and
// throw Orvo::InternalErrorException, writing nothing, when the attribute does not exist.
// The lookup tables (attrNames, attrDefMap, fieldNames) exist between initStatics() and
// clearStatics(), which the framework calls through the class record.

#include <cstdint>
#include <initializer_list>
#include <map>
#include <vector>

#include "OrvoBase/KeyTable.h"
#include "OrvoLib/AttrContainer.h"
#include "OrvoLib/Attribute.h"
#include "OrvoLib/Observer.h"
#include "TeskBase/ClassRegistry.h"
#include "TeskBase/OrvoClass.h"
#include "TeskBase/String.h"
#include "TeskMirvane/persistence/ModuleEntry.h"

namespace Mirvane {

// One attribute as declared by a container: its stored name and the default that init() without
// a source writes. The type code follows from the default's C++ type.
struct AttributeSpec {
  const wchar_t* name;
  Orvo::AttrValue defaultValue;
};

// A container's attribute table: tokens count up from `firstToken` in the order given, every entry
// with the same flags; the table ends with {last token + 1, NIL, 54, 1}.
class AttributeTable {
 public:
  AttributeTable(uint32_t firstToken, uint32_t flags, std::initializer_list<AttributeSpec> specs);
  const Orvo::AttrDefinition* defs() const { return defs_.data(); }
  size_t size() const { return defaults_.size(); }  // without the end entry
  uint32_t lastToken() const { return defs_[size() - 1].token; }
  const Orvo::AttrValue& defaultValue(size_t i) const { return defaults_[i]; }

 private:
  std::vector<Orvo::AttrDefinition> defs_;
  std::vector<Orvo::AttrValue> defaults_;
};

// One declared child: its stored name and the record of its class.
struct FieldSpec {
  const wchar_t* name;
  const Tesk_1_1::OrvoClass* (*childClass)();
};

// A container's child-field table: indices from 0; the child class names are taken from the
// class records when the table is built; ends with {number of fields, NIL, ""}.
class FieldTable {
 public:
  explicit FieldTable(std::initializer_list<FieldSpec> specs);
  const Orvo::FieldDefinition* defs() const { return defs_.data(); }
  size_t size() const { return defs_.size() - 1; }

 private:
  std::vector<Orvo::FieldDefinition> defs_;
};

using AttrDefMap = std::map<const unsigned int, const Orvo::AttrDefinition*>;

// Reads an attribute as every getter does (cached-attribute rule included); zero value when missing.
template <class T>
T readAttribute(const Orvo::AttrContainer& container, uint32_t token) {
  return Orvo::readAttributeValue<T>(container.getAttribute(token));
}

// The attribute of that token holding values of that type code; throws InternalErrorException
// when the container has no such attribute (not initialised) or it holds another type.
Orvo::Attribute& writableAttribute(Orvo::AttrContainer& container, uint32_t token, uint32_t typeCode);

// Writes a value through the framework's write scope (model context, AllocMain).
void writeAttributeRaw(Orvo::Attribute& attribute, const void* value);

template <class T>
void writeAttribute(Orvo::AttrContainer& container, uint32_t token, const T& value) {
  writeAttributeRaw(writableAttribute(container, token, Orvo::AttrType<T>::code), &value);
}

// Writes the declared defaults of a table into a container's attributes, in token order.
void writeDefaults(Orvo::AttrContainer& container, const AttributeTable& table);

// Builds the lookup tables of one class (each only when missing) and deletes them again.
void buildLookups(const AttributeTable* attrs, const FieldTable* fields, Orvo::KeyTable*& attrNames,
                  AttrDefMap*& attrDefMap, Orvo::KeyTable*& fieldNames);
void deleteLookups(Orvo::KeyTable*& attrNames, AttrDefMap*& attrDefMap, Orvo::KeyTable*& fieldNames);

// The generated part of every container: init with defaults, duplicate, the schema lookups with
// their fall-back to the base class. X provides the tables and the statics (MIRVANE_DECLARE_CONTAINER).
template <class X, class Base>
class Container : public Base {
 public:
  using CreateType = Tesk_1_1::BaseNode::CreateType;
  using Base::Base;

  void init(CreateType createType, const Orvo::AttrContainer* source) override {
    const AttributeTable* attrs = X::attributeTable();
    {
      // Observer updates wait until this level and its base are complete.
      Orvo::BlockUpdateObservers block(source ? this : nullptr);
      Base::init(createType, source);
      if (attrs) this->createAttributes(attrs->defs(), createType, source);
      if (const FieldTable* fields = X::fieldTable(); fields && !source) {
        this->createFields(fields->defs(), createType, nullptr);
      }
    }
    if (!source) {
      this->setName(this->getClassType()->name(), 0);
      if (attrs) writeDefaults(*this, *attrs);
    }
  }

  uint32_t getLastAttrToken() const override {
    if (const AttributeTable* attrs = X::attributeTable()) return attrs->lastToken();
    if constexpr (std::is_same_v<Base, Orvo::AttrContainer>) {
      return 0;
    } else {
      return Base::getLastAttrToken();
    }
  }
  uint32_t getLastFieldToken() const override {
    if (const FieldTable* fields = X::fieldTable()) return static_cast<uint32_t>(fields->size() - 1);
    return Base::getLastFieldToken();
  }

  uint32_t getAttrToken(const Tesk_1_1::String& name) const override {
    if (X::attrNames) {
      const uint32_t token = X::attrNames->keyToToken(name);
      if (token != Orvo::KeyTable::kNoToken) return token;
    }
    return Base::getAttrToken(name);
  }
  const Tesk_1_1::String& getAttrName(uint32_t token) const override {
    if (X::attrNames) {
      const Tesk_1_1::String& name = X::attrNames->tokenToKey(token);
      if (!name.isNull()) return name;
    }
    return Base::getAttrName(token);
  }
  const Orvo::AttrDefinition* getAttrDefinition(uint32_t token) const override {
    if (X::attrDefMap) {
      const auto it = X::attrDefMap->find(token);
      if (it != X::attrDefMap->end()) return it->second;
    }
    return Base::getAttrDefinition(token);
  }

  uint32_t getFieldToken(const Tesk_1_1::String& name) const override {
    if (name.isNull()) return Orvo::AttrContainer::kNone;
    if (X::fieldNames) {
      const uint32_t index = X::fieldNames->keyToToken(name);
      if (index != Orvo::KeyTable::kNoToken) return index;
    }
    // Dynamic children are found by the framework.
    if (this->getChildCount() > 0) return Base::getFieldToken(name);
    return Orvo::AttrContainer::kNone;
  }
  const Tesk_1_1::String& getFieldName(uint32_t index) const override {
    if (X::fieldNames) {
      const Tesk_1_1::String& name = X::fieldNames->tokenToKey(index);
      if (!name.isNull()) return name;
    }
    return Base::getFieldName(index);
  }
  Tesk_1_1::String getFieldRegistryPrefix(const Orvo::AttrContainer* child) const override {
    if (!child) return Orvo::AttrContainer::getFieldRegistryPrefix(nullptr);
    return Tesk_1_1::String(child->getClassType()->name());
  }
};

}  // namespace Mirvane

// In the body of container X (derived from Mirvane::Container<X, Base>).
#define MIRVANE_DECLARE_CONTAINER(X)                                                                    \
 public:                                                                                                \
  class ClassCreator;                                                                                   \
  /* No attribute or child exists until init(). */                                                      \
  explicit X(CreateType createType = 0, const X* source = nullptr) : Container(createType, source) {}   \
  static const Tesk_1_1::OrvoClass* Class();                                                            \
  const Tesk_1_1::OrvoClass* getClassType() const override { return X::Class(); }                       \
  /* Create type 3: a fresh X with defaults; otherwise a copy of this one's values. */                  \
  X* duplicate(CreateType createType) const override { return Orvo::makeDuplicate(*this, createType); } \
  /* A new, uninitialised X when the name is X's registered name, else null. */                         \
  static X* checkCreateField(const Tesk_1_1::String& className) {                                       \
    return className.compare(X::Class()->name()) == 0 ? new X(0, nullptr) : nullptr;                    \
  }                                                                                                     \
  /* Schema: null when X declares none of its own. */                                                   \
  static const Mirvane::AttributeTable* attributeTable();                                               \
  static const Mirvane::FieldTable* fieldTable();                                                       \
  static const Orvo::AttrDefinition* attrDefs() {                                                       \
    const Mirvane::AttributeTable* t = attributeTable();                                                \
    return t ? t->defs() : nullptr;                                                                     \
  }                                                                                                     \
  static const Orvo::FieldDefinition* fieldDefs() {                                                     \
    const Mirvane::FieldTable* t = fieldTable();                                                        \
    return t ? t->defs() : nullptr;                                                                     \
  }                                                                                                     \
  static Orvo::KeyTable* attrNames;                                                                     \
  static Mirvane::AttrDefMap* attrDefMap;                                                               \
  static Orvo::KeyTable* fieldNames;                                                                    \
  static void initStatics() {                                                                           \
    Mirvane::buildLookups(attributeTable(), fieldTable(), attrNames, attrDefMap, fieldNames);           \
  }                                                                                                     \
  static void clearStatics() { Mirvane::deleteLookups(attrNames, attrDefMap, fieldNames); }

// Getter and setter of the attribute with that token, both named after its stored name.
#define MIRVANE_ATTRIBUTE(T, NAME, TOKEN)                            \
  T NAME() const { return Mirvane::readAttribute<T>(*this, TOKEN); } \
  void NAME(const T& value) { Mirvane::writeAttribute<T>(*this, TOKEN, value); }

// Getter of a declared child: null when missing or not of the declared class.
#define MIRVANE_CHILD(T, NAME, INDEX) \
  T* NAME() const { return Orvo::containerCast<T>(this->getField(INDEX)); }

// In X's source file, inside namespace Orvo: the class record and the statics.
#define MIRVANE_DEFINE_CONTAINER(X, BASE)                                        \
  class X::ClassCreator : public Tesk_1_1::OrvoClass {                           \
   public:                                                                       \
    ClassCreator(Tesk_1_1::Module& module, const Tesk_1_1::OrvoClass* base)      \
        : Tesk_1_1::OrvoClass(L"" #X, base, module, Tesk_1_1::ClassVersion{}) {} \
    ~ClassCreator() override { X::clearStatics(); }                              \
    Tesk_1_1::BaseNode* create() const override { return new X(0, nullptr); }    \
    void initClassStatics() const override { X::initStatics(); }                 \
    void clearClassStatics() const override { X::clearStatics(); }               \
  };                                                                             \
  MIRVANE_DEFINE_CLASS_RECORD(X, BASE)                                           \
  Orvo::KeyTable* X::attrNames = nullptr;                                        \
  Mirvane::AttrDefMap* X::attrDefMap = nullptr;                                  \
  Orvo::KeyTable* X::fieldNames = nullptr;

#define MIRVANE_NO_ATTRIBUTES(X) \
  const Mirvane::AttributeTable* X::attributeTable() { return nullptr; }
#define MIRVANE_NO_FIELDS(X) \
  const Mirvane::FieldTable* X::fieldTable() { return nullptr; }
