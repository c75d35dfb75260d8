/*
 * Does the type-independent work behind the container templates: it builds the schema tables,
 * writes attribute values and manages the name and token lookups. A container's static table
 * supplies the definitions that init turns into attributes, and writeDefaults then fills these
 * from the same table. Setters pass through writableAttribute for the checks, then
 * writeAttributeRaw for the write.
 */
#include "TeskMirvane/persistence/PersistentContainer.h"

#include <variant>

#include "OrvoLib/Exceptions.h"
#include "OrvoLib/Models.h"

namespace Mirvane {

AttributeTable::AttributeTable(uint32_t firstToken, uint32_t flags, std::initializer_list<AttributeSpec> specs) {
  uint32_t token = firstToken;
  defs_.reserve(specs.size() + 1);
  for (const AttributeSpec& spec : specs) {
    defs_.push_back({token++, Tesk_1_1::String(spec.name), Orvo::attrTypeOf(spec.defaultValue), flags});
    defaults_.push_back(spec.defaultValue);
  }
  // The NIL name ends the loops in buildLookups. This entry has no default, so with 17 attributes
  // defs_ holds 18 entries and size() still gives 17.
  defs_.push_back({token, Tesk_1_1::String::NIL, Orvo::kTypeEnd, 1});
}

FieldTable::FieldTable(std::initializer_list<FieldSpec> specs) {
  uint32_t index = 0;
  defs_.reserve(specs.size() + 1);
  for (const FieldSpec& spec : specs) {
    defs_.push_back({index++, Tesk_1_1::String(spec.name), spec.childClass()->name()});
  }
  defs_.push_back({index, Tesk_1_1::String::NIL, Tesk_1_1::String(L"")});
}

Orvo::Attribute& writableAttribute(Orvo::AttrContainer& container, uint32_t token, uint32_t typeCode) {
  Orvo::Attribute* attribute = container.getAttribute(token);
  if (!attribute) {
    Tesk_1_1::String message(L"Attribute does not exist (container not initialised): ");
    message << container.getClassType()->name() << L" token " << static_cast<int>(token);
    ORVO_THROW(message);
  }
  // Setters hand the value on as an untyped pointer, so a type mismatch has to be caught here.
  if (attribute->type() != typeCode) {
    Tesk_1_1::String message(L"Attribute holds another type: ");
    message << attribute->name();
    ORVO_THROW(message);
  }
  return *attribute;
}

void writeAttributeRaw(Orvo::Attribute& attribute, const void* value) {
  Orvo::ModelContext* context = Orvo::Models::obtainList()->context(-1);
  Orvo::AllocMain scope(true, context);
  attribute.set(value, nullptr, 0);  // the scope ends with `scope`, also when set throws
  scope.release();
}

void writeDefaults(Orvo::AttrContainer& container, const AttributeTable& table) {
  for (size_t i = 0; i < table.size(); ++i) {
    const Orvo::AttrDefinition& def = table.defs()[i];
    Orvo::Attribute& attribute = writableAttribute(container, def.token, def.type);
    // Passes the address of the value held in the variant; its type matches def.type because both
    // come from the same default.
    std::visit([&](const auto& value) { attribute.set(&value, &container, 0); }, table.defaultValue(i));
  }
}

void buildLookups(const AttributeTable* attrs, const FieldTable* fields, Orvo::KeyTable*& attrNames,
                  AttrDefMap*& attrDefMap, Orvo::KeyTable*& fieldNames) {
  if (attrs && !attrNames) {
    auto* names = new Orvo::KeyTable();
    for (const Orvo::AttrDefinition* d = attrs->defs(); !d->name.isNull(); ++d) names->addEntry(d->token, d->name);
    attrNames = names;
  }
  if (attrs && !attrDefMap) {
    auto* map = new AttrDefMap();
    // The map points into the table's own storage, so the table must outlive it, as the
    // function-local static tables do.
    for (const Orvo::AttrDefinition* d = attrs->defs(); !d->name.isNull(); ++d) map->emplace(d->token, d);
    attrDefMap = map;
  }
  if (fields && !fieldNames) {
    auto* names = new Orvo::KeyTable();
    for (const Orvo::FieldDefinition* d = fields->defs(); !d->name.isNull(); ++d) names->addEntry(d->index, d->name);
    fieldNames = names;
  }
}

// Resetting to null makes a repeated call harmless, as when the class hook and the record's
// destructor both run, and lets buildLookups build again.
void deleteLookups(Orvo::KeyTable*& attrNames, AttrDefMap*& attrDefMap, Orvo::KeyTable*& fieldNames) {
  delete attrNames;
  attrNames = nullptr;
  delete attrDefMap;
  attrDefMap = nullptr;
  delete fieldNames;
  fieldNames = nullptr;
}

}  // namespace Mirvane
