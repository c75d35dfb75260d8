#pragma once
// Process-wide table of class records, in registration order. Thread-safe.

#include <mutex>
#include <vector>

#include "TeskBase/BaseNode.h"
#include "TeskBase/OrvoClass.h"
#include "TeskBase/SmartPtr.h"
#include "TeskBase/String.h"

namespace Tesk_1_1 {

class ClassRegistry {
 public:
  static ClassRegistry& instance();

  // The record of that name, or null.
  const OrvoClass* find(const String& name) const;
  // A new object of the named class (uninitialised), or null when the class is unknown or its
  // record creates nothing.
  SmartPtr<BaseNode> create(const String& name) const;
  // Every record in registration order; each names its module through OrvoClass::module().
  std::vector<const OrvoClass*> records() const;

  // Used by OrvoClass itself; false when a record of that name is already registered.
  bool add(const OrvoClass* record);
  void remove(const OrvoClass* record);

 private:
  ClassRegistry() = default;
  mutable std::mutex mutex_;
  std::vector<const OrvoClass*> records_;
};

}  // namespace Tesk_1_1
