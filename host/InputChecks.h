/*
 * Declares checks over a stored camera, a built camera, a board's target data and a board file
 * path, each answering in text.
 */
#pragma once
// (stub, replaced by the checks branch)
#include <string>

#include "OrvoLib/AttrContainer.h"
#include "TeskMirvane/camera/CameraSensor.h"
namespace mirvane_host {
std::string checkStoredCamera(const Orvo::AttrContainer& root);
std::string checkCameraValues(const Orvo::CameraSensor& camera);
std::string checkTargetContainer(const Orvo::AttrContainer& targetData);
std::string checkBoardFile(const std::string& path);
}  // namespace mirvane_host
