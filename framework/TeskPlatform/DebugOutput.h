#pragma once
// The debugger-output sink (OutputDebugStringW forwards to it) lives in TeskBase, so that the
// framework itself can report there too.
#include "TeskBase/DebugOutput.h"
