#pragma once
// A loaded module of the host. internalInit takes the module handle and makes the module's
// class statics available (initClassStatics of every record of this module); internalTerm
// clears them again. Both are safe to call on a module that was never initialised.

#include <vector>

#include "TeskBase/String.h"

namespace Tesk_1_1 {

class Module {
 public:
  explicit Module(const String& name = String::NIL) : name_(name) {}
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;
  ~Module() = default;

  // False for a null handle, or when one of the module's class records was refused by the
  // registry (its name was taken); the refused names go to the debugger output.
  bool internalInit(void* moduleHandle);
  void internalTerm();

  bool isInitialised() const { return handle_ != nullptr; }
  void* handle() const { return handle_; }
  const String& name() const { return name_; }

  // Called by a class record of this module that the registry refused.
  void noteRefusedClass(const String& className);
  const std::vector<String>& refusedClasses() const { return refused_; }

 private:
  String name_;
  std::vector<String> refused_;
  void* handle_ = nullptr;
};

// The framework's own module, to which the framework's class records belong.
Module& frameworkModule();

}  // namespace Tesk_1_1
