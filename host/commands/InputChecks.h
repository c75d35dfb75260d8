#pragma once
// Checks of the tool's file inputs for what their readers take without a word. Each returns an
// empty text when the input is fine, else its first problem in the tool's words, naming the value
// and what was expected; the caller says which file (and camera) it concerns.

#include <string>

#include "OrvoLib/AttrContainer.h"
#include "TeskMirvane/camera/CameraSensor.h"

namespace mirvane_host {

// A parsed stored calibration, before createFromContainer: a SingleCalibrationContainer whose
// "majorVersion" (0 to 5) names its one child, of that version's class; numbers finite; matrices whole,
// of a shape the model reads, K as [fx 0 cx; 0 fy cy; 0 0 1]; a version-1 table fitting its mesh.
std::string checkStoredCamera(const Orvo::AttrContainer& root);

// A camera as created from a stored calibration or a binary record: finite parameters, positive
// focal lengths (at the reference depth for the depth-dependent models), a rotation that is one,
// a usable reference depth and a finite correction table.
std::string checkCameraValues(const Orvo::CameraSensor& camera);

// A board's "TargetData" from an OptimizationResult (fixed-marker or plane target): ids and
// coordinates of equal count, no id twice, every number finite, every variable marker of its class.
std::string checkTargetContainer(const Orvo::AttrContainer& targetData);

// A board definition file (YAML, XML or JSON file storage), to be called before the loader opens it
// (OpenCV's parser crashes on deep nesting): refuses two equal keys, unknown top-level keys, integers
// outside 32 bits or with a leading zero (octal), a repeated coded id and text the parser skips.
std::string checkBoardFile(const std::string& path);

}  // namespace mirvane_host
