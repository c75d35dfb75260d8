#pragma once
// The module as a host has it: loaded through the module loader, attached, class statics built.
// Every test of this folder runs with the module attached (see ModuleFixture.cpp).

namespace mirvane_test {

// The handle that the loader returned for the module.
void* moduleHandle();

}  // namespace mirvane_test
