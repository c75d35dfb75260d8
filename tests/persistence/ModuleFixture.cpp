/*
 * Loads the module once before the first test and unloads it after the last, through a gtest
 * global environment. moduleHandle() returns null outside that span, or when loading failed.
 */
#include "tests/persistence/ModuleFixture.h"

#include <gtest/gtest.h>

#include "TeskPlatform/ModuleLoader.h"

namespace mirvane_test {

namespace {

void* loadedHandle = nullptr;

class ModuleEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    const Tesk_1_1::ModuleLoader::Result loaded = Tesk_1_1::ModuleLoader::load(MIRVANE_MODULE_PATH);
    ASSERT_TRUE(loaded) << loaded.error;
    loadedHandle = loaded.handle;
  }
  void TearDown() override {
    if (loadedHandle) {
      EXPECT_TRUE(Tesk_1_1::ModuleLoader::unload(loadedHandle));
    }
    loadedHandle = nullptr;
  }
};

// gtest takes ownership of the environment and deletes it.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new ModuleEnvironment);

}  // namespace

void* moduleHandle() { return loadedHandle; }

}  // namespace mirvane_test
