#pragma once
// Where the host's debugger output goes. By default lines are dropped; a host or a test sets a
// sink to see them. The sink is called under a lock, one line at a time.

#include <functional>
#include <string>

namespace Tesk_1_1 {

using DebugSink = std::function<void(const std::wstring& line)>;
// Replaces the sink (an empty function drops lines again); returns the previous one.
DebugSink setDebugSink(DebugSink sink);
void writeDebugLine(const wchar_t* line);

}  // namespace Tesk_1_1
