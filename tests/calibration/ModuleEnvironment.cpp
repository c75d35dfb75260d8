// Loads the module once for the whole suite, as a host would, so that its class records and
// container tables are ready before the first test.
#include <gtest/gtest.h>

#include "TeskPlatform/ModuleLoader.h"

namespace {

class ModuleEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    const Tesk_1_1::ModuleLoader::Result loaded = Tesk_1_1::ModuleLoader::load(MIRVANE_MODULE_PATH);
    ASSERT_TRUE(loaded) << loaded.error;
    handle_ = loaded.handle;
  }
  void TearDown() override {
    if (handle_) Tesk_1_1::ModuleLoader::unload(handle_);
  }

 private:
  void* handle_ = nullptr;
};

const ::testing::Environment* const moduleEnvironment = ::testing::AddGlobalTestEnvironment(new ModuleEnvironment);

}  // namespace
