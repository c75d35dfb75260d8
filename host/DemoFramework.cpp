#include "host/Demo.h"

namespace mirvane_host {

void demoFramework(DemoContext& /*ctx*/) {}

}  // namespace mirvane_host
