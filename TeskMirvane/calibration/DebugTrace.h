#pragma once
// Trace lines of the calibration model for the host's debugger output.

#include "TeskBase/String.h"
#include "TeskPlatform/WinTypes.h"

namespace Orvo {

// printf-style line handed to OutputDebugStringW; a line that cannot be formatted goes out empty.
template <class... Args>
void debugTrace(const wchar_t* format, Args... args) {
  Tesk_1_1::String line;
  line.printf_apply(format, args...);
  OutputDebugStringW(line.isNull() ? L"" : line.c_str());
}

}  // namespace Orvo
