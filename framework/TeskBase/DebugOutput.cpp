/*
 * Keeps one process-wide sink behind a mutex, both created on first use, and passes lines to it.
 * The mutex stays held during the call, so a sink must not write lines or replace itself.
 */
#include "TeskBase/DebugOutput.h"

#include <mutex>

namespace Tesk_1_1 {

namespace {
std::mutex& debugMutex() {
  static std::mutex m;
  return m;
}
DebugSink& debugSink() {
  static DebugSink sink;
  return sink;
}
}  // namespace

DebugSink setDebugSink(DebugSink sink) {
  std::lock_guard lock(debugMutex());
  DebugSink previous = std::move(debugSink());
  debugSink() = std::move(sink);
  return previous;
}

void writeDebugLine(const wchar_t* line) {
  std::lock_guard lock(debugMutex());
  if (debugSink()) debugSink()(line ? std::wstring(line) : std::wstring());
}

}  // namespace Tesk_1_1
