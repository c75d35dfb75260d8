#pragma once
// Small container classes for the framework tests: one attribute of every type code and one
// declared child, registered with the framework's class registry.

#include "OrvoLib/AttrContainer.h"
#include "TeskBase/ClassRegistry.h"
#include "TeskBase/Module.h"

namespace framework_test {

Tesk_1_1::Module& testModule();

// Declared child: an ArrayContainer named "items".
class AllTypes : public Orvo::AttrContainer {
 public:
  explicit AllTypes(CreateType t = 0, const AllTypes* src = nullptr) : AttrContainer(t, src) {}
  static const Tesk_1_1::OrvoClass* Class();
  const Tesk_1_1::OrvoClass* getClassType() const override { return Class(); }
  void init(CreateType t, const AttrContainer* src) override;
  AllTypes* duplicate(CreateType t) const override;
};

// A registered container class whose record creates nothing.
class Uncreatable : public Orvo::AttrContainer {
 public:
  static const Tesk_1_1::OrvoClass* Class();
  const Tesk_1_1::OrvoClass* getClassType() const override { return Class(); }
};

// Fills every attribute of an initialised AllTypes with extreme values.
void fillExtremes(AllTypes& c);

}  // namespace framework_test
