#include "host/Demo.h"

namespace mirvane_host {

void demoPersistence(DemoContext& /*ctx*/) {}

}  // namespace mirvane_host
