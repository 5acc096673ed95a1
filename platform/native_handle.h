// The one type for a native handle in portable headers: a descriptor on
// POSIX, a HANDLE on Win32 (spelled void*, so that <windows.h> stays out of
// every portable header), with one invalid value each.
#pragma once

namespace lorvane::platform {

#ifdef _WIN32
using NativeHandle = void*;
inline constexpr NativeHandle invalidNativeHandle = nullptr;
#else
using NativeHandle = int;
inline constexpr NativeHandle invalidNativeHandle = -1;
#endif

}  // namespace lorvane::platform
