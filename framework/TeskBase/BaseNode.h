#pragma once
// Root of every counted object. The count is 0 after construction and in a copy; SmartPtr
// changes it atomically, and the last release deletes the object through the virtual destructor.

#include <atomic>
#include <cstdint>

namespace Tesk_1_1 {

class OrvoClass;

class BaseNode {
 public:
  // How an object is being created (0 ordinary; containers treat 3 as "fresh defaults").
  using CreateType = int;
  static constexpr uint32_t kDeadCount = 0xF000DEAD;

  BaseNode() = default;
  BaseNode(const BaseNode&) : count_(0) {}
  BaseNode& operator=(const BaseNode&) { return *this; }  // the count stays with the object

  virtual const OrvoClass* getClassType() const;
  virtual ~BaseNode();

  static const OrvoClass* Class();

  void addRef() const { count_.fetch_add(1, std::memory_order_relaxed); }
  // Drops one reference; the last one stores 0xF000DEAD and deletes the object.
  void releaseRef() const;
  int32_t refCount() const { return count_.load(std::memory_order_relaxed); }

 private:
  mutable std::atomic<int32_t> count_{0};
};

}  // namespace Tesk_1_1
