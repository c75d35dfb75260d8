#pragma once
// The loader-entry types and reason codes a module entry point is written with, and the
// debugger output. Our own stand-in for the host platform's definitions.

#include <cstdint>

using BOOL = int;
using DWORD = uint32_t;
using LPVOID = void*;
using HINSTANCE = void*;
using HMODULE = void*;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

inline constexpr DWORD DLL_PROCESS_DETACH = 0;
inline constexpr DWORD DLL_PROCESS_ATTACH = 1;
inline constexpr DWORD DLL_THREAD_ATTACH = 2;
inline constexpr DWORD DLL_THREAD_DETACH = 3;

// Signature of a module's exported entry point.
using DllMainFunction = BOOL (*)(HINSTANCE module, DWORD reason, LPVOID reserved);

// One line for the debugger; forwarded to the sink of Tesk_1_1::setDebugSink.
void OutputDebugStringW(const wchar_t* text);
