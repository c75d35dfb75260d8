#include "host/Demo.h"

namespace mirvane_host {

void demoDetection(DemoContext& /*ctx*/) {}

}  // namespace mirvane_host
