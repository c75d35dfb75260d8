// Start-up order of the module's class records: built by static initialisation when the
// library is loaded, before the loader entry runs.
#include "TeskMirvane/persistence/ModuleEntry.h"

namespace {

struct ModuleClasses {
  ModuleClasses() { thisModule(); }
};
const ModuleClasses moduleClasses;

}  // namespace
