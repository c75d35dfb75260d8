#pragma once
// Persistent attribute container of the framework: typed attributes by token, declared child
// fields (indices 0..n-1, created from the class's field table) followed by dynamic children,
// a name, observers, and JSON persistence (see Persistence.h).
//
// Invariants: a child is held by a reference of its parent; declared children always keep a
// class derived from their declared class; attributes exist only after init().

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <vector>

#include "OrvoLib/Attribute.h"
#include "OrvoLib/Observer.h"
#include "TeskBase/BaseNode.h"
#include "TeskBase/OrvoClass.h"
#include "TeskBase/SmartPtr.h"
#include "TeskBase/String.h"

namespace Orvo {

class AttrContainer : public Tesk_1_1::BaseNode,
                      public Observer,
                      public AccessibleInterface,
                      public ValidationInterface {
 public:
  static constexpr uint32_t kNone = 0xFFFFFFFF;
  static constexpr uint32_t kDynamicFieldFlags = 16;

  // Makes no attribute and no child; init() does.
  explicit AttrContainer(CreateType createType = 0, const AttrContainer* source = nullptr);
  ~AttrContainer() override;
  AttrContainer(const AttrContainer&) = delete;
  AttrContainer& operator=(const AttrContainer&) = delete;

  static const Tesk_1_1::OrvoClass* Class();
  const Tesk_1_1::OrvoClass* getClassType() const override;

  // With a source: copies its name, the values of its attributes and deep copies of all its
  // children (declared and dynamic, with names, flags and order). Without: nothing.
  virtual void init(CreateType createType, const AttrContainer* source);
  // A new object of the same class (count 0: hold it in a SmartPtr), initialised from this one;
  // with create type 3 a fresh one with defaults.
  virtual AttrContainer* duplicate(CreateType createType) const;

  // One attribute per named entry of the table (up to the end entry, name NIL); with a source
  // that holds the token with the same type, its value, else the type's zero value.
  void createAttributes(const AttrDefinition* table, CreateType createType, const AttrContainer* source);
  // One initialised child per named entry, of the entry's class (created through the class
  // registry). Throws InternalErrorException when the class is unknown or not a container.
  void createFields(const FieldDefinition* table, CreateType createType, const AttrContainer* source);

  // Attributes.
  Attribute* getAttribute(uint32_t token);
  const Attribute* getAttribute(uint32_t token) const;
  std::vector<const Attribute*> attributes() const;  // in token order
  // Sets the attribute's value; throws InternalErrorException when the attribute does not
  // exist or holds another type. Nothing is written in that case.
  void setAttributeValue(uint32_t token, const AttrValue& value);

  // Children.
  uint32_t getChildCount() const { return static_cast<uint32_t>(children_.size()); }
  uint32_t getDeclaredFieldCount() const;
  // The child at that position or of that name, or null; no reference is taken.
  AttrContainer* getField(uint32_t index) const;
  AttrContainer* getField(const Tesk_1_1::String& name) const;
  // Name and flags under which a child is held (NIL / 0 for a position without a child).
  const Tesk_1_1::String& getChildName(uint32_t index) const;
  uint32_t getChildFlags(uint32_t index) const;
  bool isDeclaredField(uint32_t index) const;
  // The declared class of a declared child, or null.
  const Tesk_1_1::OrvoClass* getDeclaredFieldClass(uint32_t index) const;
  // Appends a dynamic child; the container keeps its own reference. A null child is refused
  // with InternalErrorException.
  void addField(AttrContainer* child, const Tesk_1_1::String& name, uint32_t flags);
  // Replaces a declared child; the child must derive from the declared class. Errors throw
  // InternalErrorException and leave the old child in place.
  void setField(uint32_t index, AttrContainer* child);
  // Removes a dynamic child; false when the position holds none.
  bool removeField(uint32_t index);

  // Naming.
  virtual void setName(const Tesk_1_1::String& name, int flags);
  const Tesk_1_1::String& getName() const { return name_; }

  // Schema lookups; the framework's answers are "none": 0xFFFFFFFF, NIL, null.
  virtual uint32_t getLastAttrToken() const { return kNone; }
  virtual uint32_t getLastFieldToken() const { return kNone; }
  virtual uint32_t getAttrToken(const Tesk_1_1::String& name) const;
  virtual const Tesk_1_1::String& getAttrName(uint32_t token) const;
  virtual const AttrDefinition* getAttrDefinition(uint32_t token) const;
  // A child's position by its name (dynamic children included); 0xFFFFFFFF when none.
  virtual uint32_t getFieldToken(const Tesk_1_1::String& name) const;
  // The name of the child at that position, NIL when none.
  virtual const Tesk_1_1::String& getFieldName(uint32_t index) const;
  // The registered class name of a child; EMPTY for none.
  virtual Tesk_1_1::String getFieldRegistryPrefix(const AttrContainer* child) const;
  virtual void addHost(AttrContainer* /*host*/) {}
  virtual bool rmHost(AttrContainer* /*host*/) { return false; }

  // Same class, name, attributes (exactly, see attrValuesIdentical) and children (names, flags,
  // declared or not, recursively).
  virtual bool isEqualTo(const AttrContainer& other) const;

  // Observers: not owned; an observer must remove itself before it dies.
  void addObserver(Observer* observer);
  void removeObserver(Observer* observer);
  bool hasObservers() const { return !observers_.empty(); }
  const std::vector<Observer*>& observers() const { return observers_; }
  // Tells every observer that this container was (re)initialised or copied.
  virtual void updateObservers(ObserverRelationTable* table);
  // Called by attributes when their value changed.
  void attributeChanged(uint32_t token);
  bool updatesBlocked() const { return blocked_ > 0; }

  // The same JSON as Orvo::toJson / Orvo::fromJson. readFrom replaces this container's content
  // with the stored one, which must be of this container's class; on any error it throws
  // InternalErrorException and leaves this container unchanged.
  void writeTo(std::ostream& os) const;
  void readFrom(std::istream& is);

  // Takes over the content of `other` (same class), leaving `other` empty; used by readers.
  void swapContent(AttrContainer& other);

 protected:
  friend class BlockUpdateObservers;

 private:
  struct Child {
    Tesk_1_1::SmartPtr<AttrContainer> node;
    Tesk_1_1::String name;
    uint32_t flags = 0;
    const Tesk_1_1::OrvoClass* declaredClass = nullptr;  // null for dynamic children
  };
  void copyFrom(const AttrContainer& source, CreateType createType);

  std::vector<std::unique_ptr<Attribute>> attributes_;  // sorted by token
  std::vector<Child> children_;                         // declared first, then dynamic
  Tesk_1_1::String name_;
  std::vector<Observer*> observers_;
  int blocked_ = 0;
};

// Container of dynamic children only.
class ArrayContainer : public AttrContainer {
 public:
  explicit ArrayContainer(CreateType createType = 0, const ArrayContainer* source = nullptr)
      : AttrContainer(createType, source) {}
  static const Tesk_1_1::OrvoClass* Class();
  const Tesk_1_1::OrvoClass* getClassType() const override;
  void init(CreateType createType, const AttrContainer* source) override;
  ArrayContainer* duplicate(CreateType createType) const override;
};

// The duplicate of `self`: a new X (count 0) constructed with the create type and source and
// initialised from `self`, or with defaults for create type 3. Deleted again when init throws.
template <class X>
X* makeDuplicate(const X& self, Tesk_1_1::BaseNode::CreateType createType) {
  const X* source = createType == 3 ? nullptr : &self;
  X* copy = new X(createType, source);
  try {
    copy->init(createType, source);
  } catch (...) {
    delete copy;
    throw;
  }
  return copy;
}

// Type test before a downcast: the child when its class derives from T's record, else null.
template <class T>
T* containerCast(AttrContainer* c) {
  return (c && c->getClassType()->isDerivedFrom(T::Class())) ? static_cast<T*>(c) : nullptr;
}
template <class T>
const T* containerCast(const AttrContainer* c) {
  return (c && c->getClassType()->isDerivedFrom(T::Class())) ? static_cast<const T*>(c) : nullptr;
}

}  // namespace Orvo
