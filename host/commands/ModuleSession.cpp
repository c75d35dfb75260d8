#include "host/commands/ModuleSession.h"

#include <dlfcn.h>

#include <mutex>
#include <stdexcept>
#include <string>

#include "TeskMirvane/persistence/ModuleEntry.h"
#include "TeskPlatform/ModuleLoader.h"

namespace mirvane_host {

void attachModule() {
  static std::once_flag once;
  static std::string error;
  std::call_once(once, [] {
    // The module library this program is linked with.
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&DllMain), &info) == 0 || !info.dli_fname) {
      error = "cannot locate the module library";
      return;
    }
    const Tesk_1_1::ModuleLoader::Result loaded = Tesk_1_1::ModuleLoader::load(info.dli_fname);
    if (!loaded) error = std::string("cannot attach the module ") + info.dli_fname + ": " + loaded.error;
  });
  if (!error.empty()) throw std::runtime_error(error);
}

}  // namespace mirvane_host
