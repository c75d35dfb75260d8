/*
 * Supplies the container classes used by the framework tests: one with an attribute of every type
 * listed in its table and a declared child, and one that is registered but cannot be created.
 * Calling Class() builds and registers a record on first use, and passing the base's Class() to
 * the constructor makes the base record exist first. The records and their module are
 * function-local statics, so no order of static initialisation across files matters.
 */
#include "TestContainers.h"

#include <climits>
#include <cmath>
#include <limits>

#include "OrvoLib/Attribute.h"

namespace framework_test {

using Tesk_1_1::String;

Tesk_1_1::Module& testModule() {
  static Tesk_1_1::Module module(L"FrameworkTests");
  return module;
}

namespace {

// Tokens 1 to 14 are the numbers the tests and fillExtremes use. The row with kTypeEnd closes the
// table.
const Orvo::AttrDefinition kAllTypesAttrs[] = {
    {1, L"i", Orvo::kTypeInt, 8},          {2, L"d", Orvo::kTypeDouble, 8},       {3, L"s", Orvo::kTypeString, 8},
    {4, L"b", Orvo::kTypeBool, 8},         {5, L"v3", Orvo::kTypeVec3d, 8},       {6, L"v2", Orvo::kTypeVec2d, 8},
    {7, L"v2u", Orvo::kTypeVec2u, 8},      {8, L"sl", Orvo::kTypeStringList, 8},  {9, L"m4", Orvo::kTypeMat4d, 8},
    {10, L"dl", Orvo::kTypeDoubleList, 8}, {11, L"v3l", Orvo::kTypeVec3dList, 8}, {12, L"v2l", Orvo::kTypeVec2dList, 8},
    {13, L"il", Orvo::kTypeIntList, 8},    {14, L"m4l", Orvo::kTypeMat4dList, 8}, {15, String(), Orvo::kTypeEnd, 1},
};

// Built on first call because the class name comes from a record that must exist by then. The row
// with a NIL name ends the list.
const Orvo::FieldDefinition* allTypesFields() {
  static const Orvo::FieldDefinition fields[] = {
      {0, L"items", Orvo::ArrayContainer::Class()->name()},
      {1, String(), L""},
  };
  return fields;
}

class AllTypesRecord : public Tesk_1_1::OrvoClass {
 public:
  AllTypesRecord() : OrvoClass(L"FrameworkTestAllTypes", Orvo::AttrContainer::Class(), testModule(), {}) {}
  // Returns a raw node that nobody owns yet; the caller has to put it into a SmartPtr.
  Tesk_1_1::BaseNode* create() const override { return new AllTypes(0, nullptr); }
};

class UncreatableRecord : public Tesk_1_1::OrvoClass {
 public:
  UncreatableRecord() : OrvoClass(L"FrameworkTestUncreatable", Orvo::AttrContainer::Class(), testModule(), {}) {}
};

}  // namespace

const Tesk_1_1::OrvoClass* AllTypes::Class() {
  static const AllTypesRecord record;
  return &record;
}

// The base is set up first, then the attributes. Declared children and the default name are
// created here just for a container without a source, so a duplicate's name is not overwritten
// with the class name.
void AllTypes::init(CreateType t, const AttrContainer* src) {
  AttrContainer::init(t, src);
  createAttributes(kAllTypesAttrs, t, src);
  if (!src) createFields(allTypesFields(), t, nullptr);
  if (!src) setName(Class()->name(), 0);
}

AllTypes* AllTypes::duplicate(CreateType t) const { return Orvo::makeDuplicate(*this, t); }

const Tesk_1_1::OrvoClass* Uncreatable::Class() {
  static const UncreatableRecord record;
  return &record;
}

// Fills an initialised container with values that are easily lost in text: NaN, infinities,
// negative zero, the smallest denormal, integer limits, a character beyond 16 bits, and a list
// holding both NIL and an empty string. Other tests search for some of these literals in the JSON,
// so changing INT_MIN or UINT_MAX here breaks their patterns.
void fillExtremes(AllTypes& c) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  c.setAttributeValue(1, INT_MIN);
  c.setAttributeValue(2, -0.0);
  c.setAttributeValue(3, String(L"Gr\u00fc\u00dfe \u6e2c\u5b9a \U0001F4F7"));
  c.setAttributeValue(4, true);
  c.setAttributeValue(5, Tesk_1_1::Vec3d<double>(nan, inf, -inf));
  c.setAttributeValue(6, Tesk_1_1::SVec2d<double>(std::numeric_limits<double>::denorm_min(), 0.1));
  c.setAttributeValue(7, Tesk_1_1::SVec2d<unsigned int>(UINT_MAX, 0));
  c.setAttributeValue(8, std::vector<String>{String(), String::EMPTY, String(L"x")});
  Tesk_1_1::Mat4d<double> m = Tesk_1_1::Mat4d<double>::identity();
  m(0, 3) = 1e308;
  m(2, 1) = -1.0 / 3.0;
  c.setAttributeValue(9, m);
  c.setAttributeValue(10, std::vector<double>{nan, -0.0, 5e-324, std::numeric_limits<double>::max()});
  c.setAttributeValue(11, std::vector<Tesk_1_1::Vec3d<double>>{{1, 2, 3}, {-inf, 0.5, nan}});
  c.setAttributeValue(12, std::vector<Tesk_1_1::SVec2d<double>>{{0.25, -0.125}});
  c.setAttributeValue(13, std::vector<int>{INT_MIN, -1, 0, INT_MAX});
  c.setAttributeValue(14, std::vector<Tesk_1_1::Mat4d<double>>{m, Tesk_1_1::Mat4d<double>{}});
}

}  // namespace framework_test
