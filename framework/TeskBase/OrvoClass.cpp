/*
 * Lets classes be looked up and created by name at run time. Each record adds itself to the one
 * registry when it is built, and a name clash is noted on the record's module instead of being
 * thrown. When the module is initialised later, internalInit refuses if a clash was noted;
 * otherwise it runs the class-static hooks of the records that belong to it, and internalTerm runs
 * the clearing hooks.
 */
#include "TeskBase/OrvoClass.h"

#include <algorithm>

#include "TeskBase/ClassRegistry.h"
#include "TeskBase/DebugOutput.h"
#include "TeskBase/File.h"
#include "TeskBase/Module.h"

namespace Tesk_1_1 {

OrvoClass::OrvoClass(const String& name, const OrvoClass* base, Module& module, ClassVersion version)
    : name_(name), base_(base), module_(&module), version_(version) {
  registered_ = ClassRegistry::instance().add(this);
  if (!registered_) module.noteRefusedClass(name);
}

OrvoClass::~OrvoClass() {
  if (registered_) ClassRegistry::instance().remove(this);
}

// Follows the base chain and compares records by address, so a refused record does not match a
// registered one that merely has the same name.
bool OrvoClass::isDerivedFrom(const OrvoClass* other) const {
  if (!other) return false;
  for (const OrvoClass* c = this; c; c = c->base_) {
    if (c == other) return true;
  }
  return false;
}

ClassRegistry& ClassRegistry::instance() {
  static ClassRegistry* const registry = new ClassRegistry();  // never destroyed: records may leave late
  return *registry;
}

const OrvoClass* ClassRegistry::find(const String& name) const {
  std::lock_guard lock(mutex_);
  for (const OrvoClass* r : records_) {
    if (r->name() == name) return r;
  }
  return nullptr;
}

SmartPtr<BaseNode> ClassRegistry::create(const String& name) const {
  const OrvoClass* record = find(name);
  return record ? SmartPtr<BaseNode>(record->create()) : SmartPtr<BaseNode>();
}

std::vector<const OrvoClass*> ClassRegistry::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

bool ClassRegistry::add(const OrvoClass* record) {
  std::lock_guard lock(mutex_);
  for (const OrvoClass* r : records_) {
    if (r->name() == record->name()) return false;
  }
  records_.push_back(record);
  return true;
}

void ClassRegistry::remove(const OrvoClass* record) {
  std::lock_guard lock(mutex_);
  records_.erase(std::remove(records_.begin(), records_.end(), record), records_.end());
}

void Module::noteRefusedClass(const String& className) { refused_.push_back(className); }

bool Module::internalInit(void* moduleHandle) {
  if (!moduleHandle) return false;
  if (!refused_.empty()) {
    for (const String& className : refused_) {
      String line(L"Module ");
      line << name_ << L": class \"" << className << L"\" is already registered by another module";
      writeDebugLine(line.c_str());
    }
    return false;
  }
  handle_ = moduleHandle;
  // records() returns a copy taken under the lock, so the hooks may use the registry themselves
  // without a deadlock. They already see the module as initialised.
  for (const OrvoClass* r : ClassRegistry::instance().records()) {
    if (&r->module() == this) r->initClassStatics();
  }
  return true;
}

void Module::internalTerm() {
  if (!handle_) return;
  for (const OrvoClass* r : ClassRegistry::instance().records()) {
    if (&r->module() == this) r->clearClassStatics();
  }
  handle_ = nullptr;
}

Module& frameworkModule() {
  // Built on first use, so it exists even for a record constructed by another file's static
  // initialiser.
  static Module module(L"TeskBase");
  return module;
}

String LocalFile::getFileName() const {
  const std::wstring_view path = path_.view();
  // Either kind of slash separates: "/a/b.txt" finds index 2 and gives "b.txt". A path that ends
  // in a slash gives an empty text.
  const size_t slash = path.find_last_of(L"/\\");
  return slash == std::wstring_view::npos ? path_ : String(path.substr(slash + 1));
}

}  // namespace Tesk_1_1
