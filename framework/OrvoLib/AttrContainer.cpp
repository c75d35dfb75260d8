/*
 * Holds a tree of containers: attributes sorted by token, children with declared fields ahead of
 * dynamic ones, a name and a list of observers. Class records let createFields() build children
 * from a class name, and the same records decide which child fits a field and whether two
 * containers can be equal or swapped. Copying and reading build the new content aside and put it
 * in place at the end, so an earlier failure leaves the old content. Attributes point back to
 * their container, so code that moves them between containers must reset that pointer.
 */
#include "OrvoLib/AttrContainer.h"

#include <algorithm>
#include <istream>
#include <iterator>
#include <ostream>
#include <sstream>

#include "OrvoLib/Exceptions.h"
#include "OrvoLib/Persistence.h"
#include "TeskBase/ClassRegistry.h"
#include "TeskBase/Module.h"

namespace Orvo {

using Tesk_1_1::OrvoClass;
using Tesk_1_1::SmartPtr;
using Tesk_1_1::String;

namespace {

// The static is one per Record type: the first call's name and base are used, later arguments are
// ignored, and the pointer stays valid until static destruction.
template <class Record>
const OrvoClass* frameworkRecord(const wchar_t* name, const OrvoClass* base) {
  static const Record record(name, base);
  return &record;
}

class AttrContainerRecord : public OrvoClass {
 public:
  AttrContainerRecord(const wchar_t* name, const OrvoClass* base)
      : OrvoClass(name, base, Tesk_1_1::frameworkModule(), Tesk_1_1::ClassVersion{}) {}
  // Returns a bare node that the caller must take over and initialize, as createFields() does.
  Tesk_1_1::BaseNode* create() const override { return new AttrContainer(0, nullptr); }
};

class ArrayContainerRecord : public OrvoClass {
 public:
  ArrayContainerRecord(const wchar_t* name, const OrvoClass* base)
      : OrvoClass(name, base, Tesk_1_1::frameworkModule(), Tesk_1_1::ClassVersion{}) {}
  Tesk_1_1::BaseNode* create() const override { return new ArrayContainer(0, nullptr); }
};

// Accepts null, so error messages can be built for a missing container too.
String classNameOf(const AttrContainer* c) {
  return c && c->getClassType() ? c->getClassType()->name() : String(L"(none)");
}

}  // namespace

// ---- class records ----------------------------------------------------------------------

const OrvoClass* AttrContainer::Class() {
  static const OrvoClass* const record = [] {
    const OrvoClass* base = Tesk_1_1::BaseNode::Class();
    return frameworkRecord<AttrContainerRecord>(L"AttrContainer", base);
  }();
  return record;
}
// Class() hands out a single record per class, which is why class checks in this code can compare
// pointers.
const OrvoClass* AttrContainer::getClassType() const { return Class(); }

const OrvoClass* ArrayContainer::Class() {
  static const OrvoClass* const record = [] {
    // Asking for the base record first builds it before the derived one, whichever class is
    // requested first.
    const OrvoClass* base = AttrContainer::Class();
    return frameworkRecord<ArrayContainerRecord>(L"ArrayContainer", base);
  }();
  return record;
}
const OrvoClass* ArrayContainer::getClassType() const { return Class(); }

void ArrayContainer::init(CreateType createType, const AttrContainer* source) {
  AttrContainer::init(createType, source);
}

// Repeated here because *this is now an ArrayContainer; the base version would pass
// makeDuplicate() an AttrContainer.
ArrayContainer* ArrayContainer::duplicate(CreateType createType) const { return makeDuplicate(*this, createType); }

namespace {
// The framework's container classes are known by name as soon as the library is loaded.
struct RegisterFrameworkClasses {
  // Runs during static initialization, before createFields() needs to find these classes in the
  // registry.
  RegisterFrameworkClasses() {
    AttrContainer::Class();
    ArrayContainer::Class();
  }
} const registerFrameworkClasses;
}  // namespace

// ---- construction and copying ---------------------------------------------------------

AttrContainer::AttrContainer(CreateType /*createType*/, const AttrContainer* /*source*/) {}

// Attributes are destroyed with the container and the child references are released. Observers are
// plain pointers and are not deleted.
AttrContainer::~AttrContainer() = default;

// The constructor ignores its source, so the content is copied here. A null source, or the
// container itself, changes nothing.
void AttrContainer::init(CreateType createType, const AttrContainer* source) {
  if (source && source != this) copyFrom(*source, createType);
}

void AttrContainer::copyFrom(const AttrContainer& source, CreateType createType) {
  // Build everything first, then commit, so a failing child copy leaves this container as it was.
  std::vector<std::unique_ptr<Attribute>> attributes;
  for (const auto& a : source.attributes_) {
    // The copies name this container as their owner, not the source's. Walking the source in order
    // keeps them sorted by token.
    auto copy = std::make_unique<Attribute>(a->token(), a->name(), a->type(), a->flags(), this);
    copy->setValue(a->value());
    attributes.push_back(std::move(copy));
  }
  std::vector<Child> children;
  for (const Child& c : source.children_) {
    // Takes over name, flags and declared class. The node is still shared with the source until it
    // is replaced by a duplicate below; a null node stays null.
    Child copy = c;
    if (c.node) {
      // A createType of 3 becomes 0 for the children; other values are passed down unchanged.
      copy.node = SmartPtr<AttrContainer>(c.node->duplicate(createType == 3 ? 0 : createType));
      // While such a table is set, it maps each source child to its copy.
      if (ObserverRelationTable* table = Observer::srcToCopyTable()) table->copies[c.node.get()] = copy.node.get();
    }
    children.push_back(std::move(copy));
  }
  // The old attributes and children are dropped here, so pointers to them end. Observers are not
  // copied: this container keeps its own.
  attributes_ = std::move(attributes);
  children_ = std::move(children);
  name_ = source.name_;
}

AttrContainer* AttrContainer::duplicate(CreateType createType) const { return makeDuplicate(*this, createType); }

void AttrContainer::createAttributes(const AttrDefinition* table, CreateType /*createType*/,
                                     const AttrContainer* source) {
  if (!table) return;
  // The table has no length; an entry with a null name ends it.
  for (const AttrDefinition* d = table; !d->name.isNull(); ++d) {
    auto attribute = std::make_unique<Attribute>(d->token, d->name, d->type, d->flags, this);
    if (source) {
      const Attribute* from = source->getAttribute(d->token);
      // A source value is taken over only if the type still matches. Otherwise the attribute stays
      // as constructed.
      if (from && from->type() == d->type) attribute->setValue(from->value());
    }
    // Inserting at the lower bound keeps the token order that getAttribute() searches by. With
    // tokens 2, 5 and 9, token 7 goes before 9.
    const auto pos = std::lower_bound(attributes_.begin(), attributes_.end(), d->token,
                                      [](const std::unique_ptr<Attribute>& a, uint32_t t) { return a->token() < t; });
    // A token already present has its attribute replaced, so pointers to the old one become
    // invalid.
    if (pos != attributes_.end() && (*pos)->token() == d->token) {
      *pos = std::move(attribute);
    } else {
      attributes_.insert(pos, std::move(attribute));
    }
  }
}

void AttrContainer::createFields(const FieldDefinition* table, CreateType createType, const AttrContainer* /*source*/) {
  if (!table) return;
  // Fields are collected here first, so a throw for an unknown class leaves children_ untouched.
  std::vector<Child> declared;
  for (const FieldDefinition* d = table; !d->name.isNull(); ++d) {
    const OrvoClass* record = Tesk_1_1::ClassRegistry::instance().find(d->childClass);
    if (!record || !record->isDerivedFrom(AttrContainer::Class())) {
      ORVO_THROW(L"Unknown container class for field " + d->name.wstring() + L": " + d->childClass.wstring());
    }
    // Held by a smart pointer at once, so that a throw further down still releases the node.
    SmartPtr<Tesk_1_1::BaseNode> node(record->create());
    auto* child = dynamic_cast<AttrContainer*>(node.get());
    if (!child) ORVO_THROW(L"Class creates no container: " + d->childClass.wstring());
    // Children start without a source, even when the container itself was given one.
    child->init(createType, nullptr);
    // The non-null record is what marks a child as declared; addField() stores null there.
    declared.push_back(Child{SmartPtr<AttrContainer>(child), d->name, 0, record});
  }
  // Declared fields precede any dynamic children; a second call replaces them.
  std::vector<Child> dynamic;
  for (Child& c : children_) {
    if (!c.declaredClass) dynamic.push_back(std::move(c));
  }
  // With declared A, B and dynamic X, a table of C and D gives C, D, X. A table with one field
  // would move X from index 2 to 1.
  declared.insert(declared.end(), std::make_move_iterator(dynamic.begin()), std::make_move_iterator(dynamic.end()));
  children_ = std::move(declared);
}

// ---- attributes -----------------------------------------------------------------------

Attribute* AttrContainer::getAttribute(uint32_t token) {
  // Shares the const search; casting const away is allowed because this object is not const here.
  return const_cast<Attribute*>(static_cast<const AttrContainer*>(this)->getAttribute(token));
}

const Attribute* AttrContainer::getAttribute(uint32_t token) const {
  // The lower bound is the first token not below the one sought, so equality must still be tested:
  // among 2, 5 and 9, a search for 7 stops at 9 and yields null.
  const auto pos = std::lower_bound(attributes_.begin(), attributes_.end(), token,
                                    [](const std::unique_ptr<Attribute>& a, uint32_t t) { return a->token() < t; });
  return pos != attributes_.end() && (*pos)->token() == token ? pos->get() : nullptr;
}

// Returned in token order. The pointers are borrowed and last only until the attributes are
// replaced.
std::vector<const Attribute*> AttrContainer::attributes() const {
  std::vector<const Attribute*> out;
  out.reserve(attributes_.size());
  for (const auto& a : attributes_) out.push_back(a.get());
  return out;
}

// Sets existing attributes only; an unknown token throws instead of adding one.
void AttrContainer::setAttributeValue(uint32_t token, const AttrValue& value) {
  Attribute* attribute = getAttribute(token);
  if (!attribute) {
    String message(L"No attribute with token ");
    message << static_cast<int>(token) << L" in " << classNameOf(this);
    ORVO_THROW(message);
  }
  attribute->setValue(value);
}

// ---- children -------------------------------------------------------------------------

uint32_t AttrContainer::getDeclaredFieldCount() const {
  // Declared fields come first, so this count is also the index of the first dynamic child.
  return static_cast<uint32_t>(
      std::count_if(children_.begin(), children_.end(), [](const Child& c) { return c.declaredClass != nullptr; }));
}

// Returns null both for an index out of range and for a child without a node.
AttrContainer* AttrContainer::getField(uint32_t index) const {
  return index < children_.size() ? children_[index].node.get() : nullptr;
}

// Names need not be unique, since addField() does not check them; the first match wins. A null
// name finds nothing.
AttrContainer* AttrContainer::getField(const String& name) const {
  if (name.isNull()) return nullptr;
  for (const Child& c : children_) {
    if (c.name == name) return c.node.get();
  }
  return nullptr;
}

const String& AttrContainer::getChildName(uint32_t index) const {
  return index < children_.size() ? children_[index].name : String::NIL;
}

// An index out of range gives 0, the same as a child without flags.
uint32_t AttrContainer::getChildFlags(uint32_t index) const {
  return index < children_.size() ? children_[index].flags : 0;
}

bool AttrContainer::isDeclaredField(uint32_t index) const {
  return index < children_.size() && children_[index].declaredClass != nullptr;
}

const OrvoClass* AttrContainer::getDeclaredFieldClass(uint32_t index) const {
  return index < children_.size() ? children_[index].declaredClass : nullptr;
}

void AttrContainer::addField(AttrContainer* child, const String& name, uint32_t flags) {
  if (!child) ORVO_THROW(L"No child given");
  if (child == this) ORVO_THROW(L"A container cannot hold itself");
  // The null class makes the child dynamic, and appending keeps it behind the declared fields.
  children_.push_back(Child{SmartPtr<AttrContainer>(child), name, flags, nullptr});
  // Notified after the child is in place, so observers see the new list.
  if (!updatesBlocked() && hasObservers()) notifySequence(*this, observers_);
}

void AttrContainer::setField(uint32_t index, AttrContainer* child) {
  if (!child) ORVO_THROW(L"No child given");
  if (child == this) ORVO_THROW(L"A container cannot hold itself");
  // The range test comes first because the second half indexes the vector. Dynamic children cannot
  // be replaced this way.
  if (index >= children_.size() || !children_[index].declaredClass) {
    String message(L"No declared field at index ");
    message << static_cast<int>(index);
    ORVO_THROW(message);
  }
  // The child may be of the declared class or one derived from it. The declared class itself
  // stays, so later replacements are measured against it and not against the current child.
  if (!child->getClassType()->isDerivedFrom(children_[index].declaredClass)) {
    ORVO_THROW(L"Field " + children_[index].name.wstring() + L" cannot hold a " + classNameOf(child).wstring());
  }
  children_[index].node = SmartPtr<AttrContainer>(child);
  if (!updatesBlocked() && hasObservers()) notifySequence(*this, observers_);
}

// Refuses declared fields. Later children move down by one, so a loop that removes several should
// run from the highest index.
bool AttrContainer::removeField(uint32_t index) {
  if (index >= children_.size() || children_[index].declaredClass) return false;
  children_.erase(children_.begin() + index);
  return true;
}

// ---- naming and lookups ---------------------------------------------------------------

void AttrContainer::setName(const String& name, int /*flags*/) { name_ = name; }

uint32_t AttrContainer::getAttrToken(const String& /*name*/) const { return kNone; }
const String& AttrContainer::getAttrName(uint32_t /*token*/) const { return String::NIL; }
const AttrDefinition* AttrContainer::getAttrDefinition(uint32_t /*token*/) const { return nullptr; }

// The token is simply the child's current index, so it changes when an earlier child is removed.
uint32_t AttrContainer::getFieldToken(const String& name) const {
  if (name.isNull()) return kNone;
  for (size_t i = 0; i < children_.size(); ++i) {
    if (children_[i].name == name) return static_cast<uint32_t>(i);
  }
  return kNone;
}

const String& AttrContainer::getFieldName(uint32_t index) const { return getChildName(index); }

// The child's class name serves as prefix, so siblings of one class share it.
String AttrContainer::getFieldRegistryPrefix(const AttrContainer* child) const {
  return child ? classNameOf(child) : String::EMPTY;
}

// ---- comparison -----------------------------------------------------------------------

bool AttrContainer::isEqualTo(const AttrContainer& other) const {
  if (getClassType() != other.getClassType()) return false;
  if (name_.compare(other.name_) != 0) return false;
  // Equal sizes are required before the loops index both sides together.
  if (attributes_.size() != other.attributes_.size() || children_.size() != other.children_.size()) return false;
  for (size_t i = 0; i < attributes_.size(); ++i) {
    const Attribute& a = *attributes_[i];
    const Attribute& b = *other.attributes_[i];
    // Comparing by position works because both lists are sorted by token.
    if (a.token() != b.token() || a.type() != b.type() || a.flags() != b.flags() || a.name() != b.name() ||
        !attrValuesIdentical(a.value(), b.value())) {
      return false;
    }
  }
  for (size_t i = 0; i < children_.size(); ++i) {
    const Child& a = children_[i];
    const Child& b = other.children_[i];
    // Child order matters: the same children in another order are not equal.
    if (a.name.compare(b.name) != 0 || a.flags != b.flags || a.declaredClass != b.declaredClass) return false;
    if (!a.node || !b.node) {
      // Two missing nodes count as equal, a single missing one does not.
      if (a.node.get() != b.node.get()) return false;
      continue;
    }
    if (!a.node->isEqualTo(*b.node)) return false;
  }
  return true;
}

// ---- observers ------------------------------------------------------------------------

void AttrContainer::addObserver(Observer* observer) {
  // Null and repeated observers are ignored, so each one is called once per change.
  if (observer && std::find(observers_.begin(), observers_.end(), observer) == observers_.end()) {
    observers_.push_back(observer);
  }
}

void AttrContainer::removeObserver(Observer* observer) {
  observers_.erase(std::remove(observers_.begin(), observers_.end(), observer), observers_.end());
}

// Unlike addField() and setField(), this does not ask updatesBlocked() itself.
void AttrContainer::updateObservers(ObserverRelationTable* /*table*/) {
  if (hasObservers()) notifySequence(*this, observers_);
}

void AttrContainer::attributeChanged(uint32_t token) {
  if (updatesBlocked() || observers_.empty()) return;
  // An observer may add or remove observers while being called, which would invalidate iteration
  // over the member. One removed during the round is still called from the copy, so it must live
  // until the round ends.
  const std::vector<Observer*> copy = observers_;
  for (Observer* o : copy) o->observedChanged(*this, token);
}

// ---- persistence ----------------------------------------------------------------------

void AttrContainer::writeTo(std::ostream& os) const {
  os << toJsonText(*this);
  if (!os) ORVO_THROW(L"Could not write the container to the stream");
}

void AttrContainer::readFrom(std::istream& is) {
  // Consumes the stream to its end, so nothing else may follow the container in it.
  const std::string text((std::istreambuf_iterator<char>(is)), std::istreambuf_iterator<char>());
  if (is.bad()) ORVO_THROW(L"Could not read the container from the stream");
  SmartPtr<AttrContainer> read = fromJsonText(text);
  // The class must match exactly; a stored derived class is refused as well.
  if (read->getClassType() != getClassType()) {
    ORVO_THROW(L"Stored container is a " + classNameOf(read.get()).wstring() + L", not a " +
               classNameOf(this).wstring());
  }
  // The former content moves into the temporary and is released with it.
  swapContent(*read);
}

void AttrContainer::swapContent(AttrContainer& other) {
  if (other.getClassType() != getClassType()) ORVO_THROW(L"Containers of different classes");
  std::swap(attributes_, other.attributes_);
  std::swap(children_, other.children_);
  std::swap(name_, other.name_);
  // The swapped attributes still point to their former owner. After readFrom() that owner is about
  // to go away, so both sides must be set anew. Observers are not swapped.
  for (auto& a : attributes_) a->setContainer(this);
  for (auto& a : other.attributes_) a->setContainer(&other);
}

}  // namespace Orvo
