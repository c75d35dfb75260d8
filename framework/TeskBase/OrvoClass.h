#pragma once
// Run-time class record. A record registers itself with the process-wide ClassRegistry when
// it is built and leaves it when it is destroyed. Records are read-only after construction.

#include <array>
#include <cstdint>

#include "TeskBase/String.h"

namespace Tesk_1_1 {

class BaseNode;
class Module;

struct ClassVersion {
  std::array<uint8_t, 8> bytes{};
  friend bool operator==(const ClassVersion&, const ClassVersion&) = default;
};

class OrvoClass {
 public:
  // A record whose name is already registered is refused: it stays out of the registry
  // (isRegistered() false) and its module refuses to initialise, so a loader reports the clash
  // instead of the process ending in a static initialiser.
  OrvoClass(const String& name, const OrvoClass* base, Module& module, ClassVersion version);
  OrvoClass(const OrvoClass&) = delete;
  OrvoClass& operator=(const OrvoClass&) = delete;
  virtual ~OrvoClass();

  // A new, uninitialised object of the class, or null for classes that are not created by name.
  virtual BaseNode* create() const { return nullptr; }
  virtual void initClassStatics() const {}
  virtual void clearClassStatics() const {}

  const String& name() const { return name_; }
  const wchar_t* nameText() const { return name_.c_str(); }
  const OrvoClass* base() const { return base_; }
  Module& module() const { return *module_; }
  const ClassVersion& version() const { return version_; }
  bool isRegistered() const { return registered_; }
  // True for this record and every ancestor of it; false for null.
  bool isDerivedFrom(const OrvoClass* other) const;

 private:
  String name_;
  const OrvoClass* base_;
  Module* module_;
  ClassVersion version_;
  bool registered_ = false;
};

}  // namespace Tesk_1_1
