/*
 * Ties the module's life to the DLL's: on load it sets up the framework module and then the MFC
 * extension record, and on unload it tears both down in reverse order.
 */
#include "TeskMirvane/persistence/ModuleEntry.h"

#include <cstring>

Tesk_1_1::Module& thisModule() {
  static Tesk_1_1::Module module(L"TeskMirvane");
  return module;
}

AFX_EXTENSION_MODULE& mirvaneExtensionModule() {
  static AFX_EXTENSION_MODULE record{};
  return record;
}

extern "C" BOOL DllMain(HINSTANCE module, DWORD reason, LPVOID /*reserved*/) {
  switch (reason) {
    case DLL_PROCESS_ATTACH: {
      if (!thisModule().internalInit(module)) return FALSE;
      AFX_EXTENSION_MODULE& record = mirvaneExtensionModule();
      std::memset(&record, 0, sizeof(record));
      if (AfxInitExtensionModule(record, module) == 0) return FALSE;
      return TRUE;
    }
    case DLL_PROCESS_DETACH:
      AfxTermExtensionModule(mirvaneExtensionModule(), FALSE);
      thisModule().internalTerm();
      return TRUE;
    // Thread attach and detach notifications need no work here.
    default:
      return TRUE;
  }
}
