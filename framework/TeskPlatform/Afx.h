#pragma once
// Extension-module record of a loaded module and its initialisation.

#include "TeskPlatform/WinTypes.h"

struct AFX_EXTENSION_MODULE {
  BOOL bInitialized;
  HMODULE hModule;
  HMODULE hResource;
  void* pFirstSharedClass;
  void* pFirstSharedFactory;
};

// Initialises the record for the module; 0 for a null module handle (or when a test asked the
// next call to fail).
BOOL AfxInitExtensionModule(AFX_EXTENSION_MODULE& state, HMODULE module);
// Ends the record; harmless on a record that was never initialised.
void AfxTermExtensionModule(AFX_EXTENSION_MODULE& state, BOOL all = FALSE);

namespace Tesk_1_1 {
// Test hook of the stand-in: the next AfxInitExtensionModule returns 0.
void failNextAfxInit();
}  // namespace Tesk_1_1
