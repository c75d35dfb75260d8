// The module attached for the whole run, as the tool attaches it.
#include <gtest/gtest.h>

#include "host/commands/ModuleSession.h"

namespace {

class ModuleEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { mirvane_host::attachModule(); }
};

[[maybe_unused]] ::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new ModuleEnvironment);

}  // namespace
