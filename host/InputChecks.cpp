/*
 * Each check here ignores its argument and returns an empty string, whatever the container, camera
 * or path holds.
 */
#include "host/InputChecks.h"
namespace mirvane_host {
std::string checkStoredCamera(const Orvo::AttrContainer&) { return {}; }
std::string checkCameraValues(const Orvo::CameraSensor&) { return {}; }
std::string checkTargetContainer(const Orvo::AttrContainer&) { return {}; }
std::string checkBoardFile(const std::string&) { return {}; }
}  // namespace mirvane_host
