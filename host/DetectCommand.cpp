#include <ostream>

#include "host/Demo.h"

namespace mirvane_host {

int runDetect(const std::vector<std::string>& /*args*/, std::ostream& /*out*/, std::ostream& err) {
  err << "mirvane detect: not available yet\n";
  return 2;
}

}  // namespace mirvane_host
