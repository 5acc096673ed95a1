// How this platform spells paths: the separator that joins a directory and
// a name, every character that may separate them in a path the system gives
// us, and the ending of an executable's file name.
#pragma once

#include <string_view>

namespace lorvane::platform {

#ifdef _WIN32
inline constexpr char pathSeparator = '\\';
inline constexpr std::string_view pathSeparators = "\\/";
inline constexpr std::string_view executableSuffix = ".exe";
#else
inline constexpr char pathSeparator = '/';
inline constexpr std::string_view pathSeparators = "/";
inline constexpr std::string_view executableSuffix = "";
#endif

}  // namespace lorvane::platform
