#pragma once
// Loads a module shared library as the host's loader does: dlopen (the static initialisers
// run), then the exported "DllMain" with process attach. When attach answers FALSE the loader
// calls process detach, unloads the library and reports the refusal. unload() calls process
// detach and then unloads.

#include <string>

#include "TeskPlatform/WinTypes.h"

namespace Tesk_1_1 {

class ModuleLoader {
 public:
  struct Result {
    void* handle = nullptr;  // null on failure
    std::string error;       // why it failed
    explicit operator bool() const { return handle != nullptr; }
  };

  // Loads the library at `path`. A library without "DllMain" is unloaded and reported.
  static Result load(const std::string& path);
  // Detaches and unloads a handle from load(); false for a null or unknown handle.
  static bool unload(void* handle);
};

}  // namespace Tesk_1_1
