#pragma once
// The module's loader entry, its one module object, and the class-record pattern shared by
// every registered class of the module.
//
// A registered class X declares MIRVANE_DECLARE_CLASS(X) in its body and, in its source file,
// MIRVANE_DEFINE_CLASS(X, Base) in X's namespace. X::Class() builds the record on first use
// (thread-safe): module object first, then the base's record, then its own, so a parent is
// always registered before its child. Records live until the module is unloaded.

#include "TeskBase/BaseNode.h"
#include "TeskBase/Module.h"
#include "TeskBase/OrvoClass.h"
#include "TeskPlatform/Afx.h"
#include "TeskPlatform/WinTypes.h"

// The module object, constructed on first use.
Tesk_1_1::Module& thisModule();

// The module's extension-module record.
AFX_EXTENSION_MODULE& mirvaneExtensionModule();

extern "C" BOOL DllMain(HINSTANCE module, DWORD reason, LPVOID reserved);

#define MIRVANE_DECLARE_CLASS(X)             \
 public:                                     \
  class ClassCreator;                        \
  static const Tesk_1_1::OrvoClass* Class(); \
  const Tesk_1_1::OrvoClass* getClassType() const override;

// X::Class(): the module object first, then the base's record, then X's own record, built once
// (thread-safe) and kept until the module is unloaded. Shared by every registered class.
#define MIRVANE_DEFINE_CLASS_RECORD(X, BASE)              \
  const Tesk_1_1::OrvoClass* X::Class() {                 \
    static const X::ClassCreator* const record = [] {     \
      Tesk_1_1::Module& module = thisModule();            \
      const Tesk_1_1::OrvoClass* base = BASE::Class();    \
      static const X::ClassCreator creator(module, base); \
      return &creator;                                    \
    }();                                                  \
    return record;                                        \
  }

// A registered class that is not created by name: create() gives null and the statics hooks
// do nothing.
#define MIRVANE_DEFINE_CLASS(X, BASE)                                            \
  class X::ClassCreator : public Tesk_1_1::OrvoClass {                           \
   public:                                                                       \
    ClassCreator(Tesk_1_1::Module& module, const Tesk_1_1::OrvoClass* base)      \
        : Tesk_1_1::OrvoClass(L"" #X, base, module, Tesk_1_1::ClassVersion{}) {} \
  };                                                                             \
  MIRVANE_DEFINE_CLASS_RECORD(X, BASE)                                           \
  const Tesk_1_1::OrvoClass* X::getClassType() const { return X::Class(); }
