#include "OrvoLib/Models.h"

#include <mutex>

namespace Orvo {

std::atomic<Models*> Models::list{nullptr};

Models* Models::obtainList() {
  static std::mutex mutex;
  Models* models = list.load(std::memory_order_acquire);
  if (models) return models;
  std::lock_guard lock(mutex);
  models = list.load(std::memory_order_acquire);
  if (!models) {
    models = new Models();
    models->addRef();  // the list's own reference; held for the life of the process
    models->init(0, nullptr);
    list.store(models, std::memory_order_release);
  }
  return models;
}

void Models::init(int /*createType*/, const Models* /*source*/) {
  if (!main_) main_ = new ModelContext(-1);
}

ModelContext* Models::context(int /*id*/) {
  // One context serves every id here: the host's model contexts are not modelled.
  return main_.get();
}

namespace {
thread_local ModelContext* currentContext = nullptr;
}

AllocMain::AllocMain(bool /*main*/, ModelContext* context) : context_(context), previous_(currentContext) {
  currentContext = context;
}

AllocMain::~AllocMain() { release(); }

void AllocMain::release() {
  if (released_) return;
  released_ = true;
  currentContext = previous_;
}

ModelContext* AllocMain::current() { return currentContext; }

}  // namespace Orvo
