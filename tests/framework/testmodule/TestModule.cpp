// A minimal loadable module: counts its entry calls and refuses the attach when the
// environment variable MIRVANE_TEST_MODULE_REFUSE is set. The counters live in the loading
// process (exported by the test program), so they survive the module's unload.
#include <cstdlib>

#include "TeskBase/Module.h"
#include "TeskPlatform/WinTypes.h"

extern "C" int mirvaneTestAttachCalls;
extern "C" int mirvaneTestDetachCalls;
extern "C" int mirvaneTestStaticInits;

namespace {
struct StaticInit {
  StaticInit() { ++mirvaneTestStaticInits; }
};
const StaticInit staticInit;

Tesk_1_1::Module& moduleObject() {
  static Tesk_1_1::Module module(L"TestModule");
  return module;
}
}  // namespace

extern "C" BOOL DllMain(HINSTANCE module, DWORD reason, LPVOID /*reserved*/) {
  if (reason == DLL_PROCESS_ATTACH) {
    ++mirvaneTestAttachCalls;
    if (std::getenv("MIRVANE_TEST_MODULE_REFUSE")) return FALSE;
    return moduleObject().internalInit(module) ? TRUE : FALSE;
  }
  if (reason == DLL_PROCESS_DETACH) {
    ++mirvaneTestDetachCalls;
    moduleObject().internalTerm();
  }
  return TRUE;
}
