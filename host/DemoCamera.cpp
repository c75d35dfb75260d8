#include "host/Demo.h"

namespace mirvane_host {

void demoCamera(DemoContext& /*ctx*/) {}

}  // namespace mirvane_host
