#pragma once
// Observers of containers and the scopes that bundle their notifications.

#include <atomic>
#include <cstdint>
#include <map>
#include <vector>

namespace Orvo {

class AttrContainer;
class ObserverRelationTable;

class Observer {
 public:
  virtual ~Observer() = default;
  // A watched container changed: `token` is the attribute's token, or 0xFFFFFFFF for a
  // change of its children or a bundled update.
  virtual void observedChanged(AttrContainer& /*changed*/, uint32_t /*token*/) {}

  // The table of the tree copy running on this thread, or null when none runs.
  static ObserverRelationTable* srcToCopyTable();
  // Notifies each observer of `list` that `changed` changed.
  static void notifySequence(AttrContainer& changed, const std::vector<Observer*>& list);
};

// Relates source containers to their copies while a tree is copied on one thread, so that
// observers can be re-attached to the copies. Counted; the last release clears it.
class ObserverRelationTable {
 public:
  std::atomic<int32_t> count{0};
  int nesting = 0;
  std::map<const AttrContainer*, AttrContainer*> copies;

  void clearTable() { copies.clear(); }

  // Opens a copy table on this thread (or joins the open one) for the life of the scope.
  class CopyScope {
   public:
    CopyScope();
    ~CopyScope();
    CopyScope(const CopyScope&) = delete;
    CopyScope& operator=(const CopyScope&) = delete;

   private:
    bool owner_;
  };
};

// Holds back observer updates while a container is (re)initialised. With a copy table, the
// observer's updateObservers runs once when the outermost scope closes.
class BlockUpdateObservers {
 public:
  explicit BlockUpdateObservers(AttrContainer* observer);
  ~BlockUpdateObservers();
  BlockUpdateObservers(const BlockUpdateObservers&) = delete;
  BlockUpdateObservers& operator=(const BlockUpdateObservers&) = delete;

 private:
  ObserverRelationTable* table_;
  AttrContainer* observer_;
};

// Interfaces every container carries; the framework answers true.
class AccessibleInterface {
 public:
  virtual ~AccessibleInterface() = default;
  virtual bool isAccessible() const { return true; }
  virtual void makeAccessible() {}
};

class ValidationInterface {
 public:
  virtual ~ValidationInterface() = default;
  virtual bool isValid() const { return true; }
  virtual void makeValid() {}
};

}  // namespace Orvo
