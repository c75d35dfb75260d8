/*
 * Builds the root class record on first use and deletes a counted object when its last reference
 * is dropped.
 */
#include "TeskBase/BaseNode.h"

#include "TeskBase/Module.h"
#include "TeskBase/OrvoClass.h"

namespace Tesk_1_1 {

BaseNode::~BaseNode() = default;

const OrvoClass* BaseNode::Class() {
  static const OrvoClass* const record = [] {
    Module& module = frameworkModule();
    static const OrvoClass base(L"BaseNode", nullptr, module, ClassVersion{});
    return &base;
  }();
  return record;
}

const OrvoClass* BaseNode::getClassType() const { return Class(); }

void BaseNode::releaseRef() const {
  // fetch_sub returns the count before the drop, so 1 means this was the last reference.
  if (count_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    count_.store(static_cast<int32_t>(kDeadCount), std::memory_order_relaxed);
    delete this;
  }
}

}  // namespace Tesk_1_1
