#pragma once
// The module attached to this process as a host attaches it, so that its classes and container
// tables are ready; done once, kept until the process ends.

namespace mirvane_host {

// Throws std::runtime_error naming the module file when it cannot be attached.
void attachModule();

}  // namespace mirvane_host
