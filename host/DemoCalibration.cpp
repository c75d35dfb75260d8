#include "host/Demo.h"

namespace mirvane_host {

void demoCalibration(DemoContext& /*ctx*/) {}

}  // namespace mirvane_host
