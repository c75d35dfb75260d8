/*
 * Shares one counted copy table per thread among the scopes that need it. A CopyScope creates the
 * table, each BlockUpdateObservers opened on that thread meanwhile takes a reference, and the last
 * release clears and deletes it. Blocks also raise their container's blocked_ count while open.
 */
#include "OrvoLib/Observer.h"

#include "OrvoLib/AttrContainer.h"

namespace Orvo {

namespace {
thread_local ObserverRelationTable* currentTable = nullptr;

void releaseTable(ObserverRelationTable* table) {
  if (table->count.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    table->clearTable();
    if (currentTable == table) currentTable = nullptr;
    delete table;
  }
}
}  // namespace

ObserverRelationTable* Observer::srcToCopyTable() { return currentTable; }

void Observer::notifySequence(AttrContainer& changed, const std::vector<Observer*>& list) {
  const std::vector<Observer*> copy = list;  // an observer may detach itself while notified
  for (Observer* o : copy) {
    if (o) o->observedChanged(changed, AttrContainer::kNone);
  }
}

ObserverRelationTable::CopyScope::CopyScope() : owner_(currentTable == nullptr) {
  if (owner_) {
    currentTable = new ObserverRelationTable();
    currentTable->count.store(1);
  }
}

ObserverRelationTable::CopyScope::~CopyScope() {
  if (owner_ && currentTable) {
    ObserverRelationTable* table = currentTable;
    // Unhooked before the release, because a block may still hold a reference and later scopes
    // must not join this table.
    currentTable = nullptr;
    releaseTable(table);
  }
}

BlockUpdateObservers::BlockUpdateObservers(AttrContainer* observer)
    : table_(Observer::srcToCopyTable()), observer_(observer) {
  if (table_) {
    table_->count.fetch_add(1, std::memory_order_relaxed);
    ++table_->nesting;
  }
  if (observer_) ++observer_->blocked_;
}

BlockUpdateObservers::~BlockUpdateObservers() {
  if (observer_) --observer_->blocked_;
  if (table_) {
    // nesting counts blocks per table, not per observer: with A opened around B, B's close sees 2,
    // and only A's sees 1 and updates.
    const int before = table_->nesting--;
    if (before == 1 && observer_) {
      try {
        observer_->updateObservers(table_);
      } catch (...) {
        // An observer's failure must not escape a destructor.
      }
    }
    releaseTable(table_);
  }
}

}  // namespace Orvo
