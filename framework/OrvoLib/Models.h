#pragma once
// The write scope of attribute writes: a process-wide model list with contexts, and the
// allocation scope AllocMain opened around each write.

#include <atomic>

#include "TeskBase/BaseNode.h"
#include "TeskBase/SmartPtr.h"

namespace Orvo {

class ModelContext : public Tesk_1_1::BaseNode {
 public:
  explicit ModelContext(int id) : id_(id) {}
  int id() const { return id_; }

 private:
  int id_;
};

class Models : public Tesk_1_1::BaseNode {
 public:
  // Null until first created; obtainList creates it once, safely from several threads.
  static std::atomic<Models*> list;
  static Models* obtainList();

  void init(int createType, const Models* source);
  // The context of that id; -1 is the main context.
  ModelContext* context(int id);

 private:
  Tesk_1_1::SmartPtr<ModelContext> main_;
};

// Marks the calling thread as writing in a model context until release() (or destruction).
class AllocMain {
 public:
  AllocMain(bool main, ModelContext* context);
  ~AllocMain();
  AllocMain(const AllocMain&) = delete;
  AllocMain& operator=(const AllocMain&) = delete;
  void release();
  static ModelContext* current();

 private:
  Tesk_1_1::SmartPtr<ModelContext> context_;
  ModelContext* previous_;
  bool released_ = false;
};

}  // namespace Orvo
