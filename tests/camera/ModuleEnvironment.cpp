// Loads the module as a host does (its entry initialises the class statics) for the whole run.
#include <gtest/gtest.h>

#include "TeskPlatform/ModuleLoader.h"

namespace {

class ModuleEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    loaded_ = Tesk_1_1::ModuleLoader::load(MIRVANE_MODULE_PATH);
    ASSERT_TRUE(loaded_) << loaded_.error;
  }
  void TearDown() override {
    if (loaded_) Tesk_1_1::ModuleLoader::unload(loaded_.handle);
  }

 private:
  Tesk_1_1::ModuleLoader::Result loaded_;
};

[[maybe_unused]] ::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new ModuleEnvironment);

}  // namespace
