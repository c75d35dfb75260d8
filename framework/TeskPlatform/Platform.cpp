/*
 * Implements the host side of module loading on top of dlopen, together with the extension-module
 * record. A library is handed out only after its DllMain accepted the attach; unload sends the
 * detach before closing the library.
 */
#include <dlfcn.h>

#include <cstring>

#include "TeskPlatform/Afx.h"
#include "TeskPlatform/DebugOutput.h"
#include "TeskPlatform/ModuleLoader.h"
#include "TeskPlatform/WinTypes.h"

namespace Tesk_1_1 {

namespace {
bool failNextInit = false;
}  // namespace

void failNextAfxInit() { failNextInit = true; }

ModuleLoader::Result ModuleLoader::load(const std::string& path) {
  Result result;
  // Clears an older error, so that the text read after a failed dlopen belongs to that call.
  dlerror();
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    result.error = why ? why : "dlopen failed";
    return result;
  }
  auto entry = reinterpret_cast<DllMainFunction>(::dlsym(handle, "DllMain"));
  if (!entry) {
    ::dlclose(handle);
    result.error = "module " + path + " has no DllMain";
    return result;
  }
  if (entry(handle, DLL_PROCESS_ATTACH, nullptr) == FALSE) {
    // The detach lets the module undo a partial attach while its code is still mapped.
    entry(handle, DLL_PROCESS_DETACH, nullptr);
    ::dlclose(handle);
    result.error = "module " + path + " refused to attach";
    return result;
  }
  result.handle = handle;
  return result;
}

bool ModuleLoader::unload(void* handle) {
  if (!handle) return false;
  auto entry = reinterpret_cast<DllMainFunction>(::dlsym(handle, "DllMain"));
  if (!entry) return false;
  entry(handle, DLL_PROCESS_DETACH, nullptr);
  return ::dlclose(handle) == 0;
}

}  // namespace Tesk_1_1

void OutputDebugStringW(const wchar_t* text) { Tesk_1_1::writeDebugLine(text); }

BOOL AfxInitExtensionModule(AFX_EXTENSION_MODULE& state, HMODULE module) {
  // Tested before the null check, so the next call uses up the request even with a null module.
  if (Tesk_1_1::failNextInit) {
    Tesk_1_1::failNextInit = false;
    return 0;
  }
  if (!module) return 0;
  state.hModule = module;
  state.hResource = module;
  state.bInitialized = TRUE;
  return TRUE;
}

void AfxTermExtensionModule(AFX_EXTENSION_MODULE& state, BOOL /*all*/) {
  if (!state.bInitialized) return;
  state = AFX_EXTENSION_MODULE{};
}
