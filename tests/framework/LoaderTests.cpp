/*
 * Loads and unloads a real shared library and follows its life through counters defined here, then
 * checks the platform layer's extension module record and debug sink. The counters are global, so
 * the loader tests that use them reset them first and then compare exact numbers after each step.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "TeskPlatform/Afx.h"
#include "TeskPlatform/DebugOutput.h"
#include "TeskPlatform/ModuleLoader.h"

extern "C" {
// C linkage gives the counters plain symbol names, so a separately built library can refer to
// them.
int mirvaneTestAttachCalls = 0;
int mirvaneTestDetachCalls = 0;
int mirvaneTestStaticInits = 0;
}

namespace {
void resetCounters() { mirvaneTestAttachCalls = mirvaneTestDetachCalls = mirvaneTestStaticInits = 0; }
}  // namespace

TEST(ModuleLoader, LoadUnloadAndLoadAgain) {
  resetCounters();
  for (int round = 1; round <= 2; ++round) {
    auto loaded = Tesk_1_1::ModuleLoader::load(MIRVANE_TEST_MODULE_PATH);
    ASSERT_TRUE(loaded) << loaded.error;
    // Static initialisers run once per real load. A count of 2 in the second round therefore
    // proves that the first unload removed the library instead of leaving it resident.
    EXPECT_EQ(mirvaneTestStaticInits, round) << "static initialisers run before the entry";
    EXPECT_EQ(mirvaneTestAttachCalls, round);
    EXPECT_TRUE(Tesk_1_1::ModuleLoader::unload(loaded.handle));
    EXPECT_EQ(mirvaneTestDetachCalls, round);
  }
  EXPECT_FALSE(Tesk_1_1::ModuleLoader::unload(nullptr));
}

TEST(ModuleLoader, RefusedAttachIsDetachedUnloadedAndReported) {
  resetCounters();
  ::setenv("MIRVANE_TEST_MODULE_REFUSE", "1", 1);
  // The variable is set around this one load, so the later load in the same process is accepted.
  auto refused = Tesk_1_1::ModuleLoader::load(MIRVANE_TEST_MODULE_PATH);
  ::unsetenv("MIRVANE_TEST_MODULE_REFUSE");
  EXPECT_FALSE(refused);
  EXPECT_NE(refused.error.find("refused"), std::string::npos) << refused.error;
  EXPECT_EQ(mirvaneTestAttachCalls, 1);
  // A refused attach is still paired with one detach.
  EXPECT_EQ(mirvaneTestDetachCalls, 1);
  // Unloaded: loading again runs the static initialisers again.
  auto loaded = Tesk_1_1::ModuleLoader::load(MIRVANE_TEST_MODULE_PATH);
  ASSERT_TRUE(loaded) << loaded.error;
  EXPECT_EQ(mirvaneTestStaticInits, 2);
  Tesk_1_1::ModuleLoader::unload(loaded.handle);
}

TEST(ModuleLoader, MissingLibraryIsReported) {
  auto missing = Tesk_1_1::ModuleLoader::load("/nonexistent/libnothing.so");
  EXPECT_FALSE(missing);
  EXPECT_FALSE(missing.error.empty());
}

TEST(Platform, ExtensionModuleRecordAndDebugSink) {
  AFX_EXTENSION_MODULE record{};
  AfxTermExtensionModule(record, FALSE);  // never initialised: harmless
  EXPECT_EQ(AfxInitExtensionModule(record, nullptr), 0);
  int handle = 0;
  EXPECT_EQ(AfxInitExtensionModule(record, &handle), TRUE);
  EXPECT_TRUE(record.bInitialized);
  AfxTermExtensionModule(record, FALSE);
  EXPECT_FALSE(record.bInitialized);
  // Affects one call: the next initialisation fails despite a valid handle, and the one after it
  // succeeds.
  Tesk_1_1::failNextAfxInit();
  EXPECT_EQ(AfxInitExtensionModule(record, &handle), 0);
  EXPECT_EQ(AfxInitExtensionModule(record, &handle), TRUE);

  OutputDebugStringW(L"dropped");
  std::vector<std::wstring> lines;
  Tesk_1_1::setDebugSink([&lines](const std::wstring& l) { lines.push_back(l); });
  OutputDebugStringW(L"seen");
  // An empty sink must replace the lambda before lines goes out of scope, because the lambda holds
  // a reference to it.
  Tesk_1_1::setDebugSink({});
  OutputDebugStringW(L"dropped again");
  EXPECT_EQ(lines, std::vector<std::wstring>{L"seen"});
}
