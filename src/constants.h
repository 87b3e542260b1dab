// Fixed facts about this build of the program.
#pragma once

namespace quorvel {

// The build hands in the version of CMake's project().
inline constexpr const char* kAppVersion = QUORVEL_VERSION;
inline constexpr const char* kAppIdentifier = "com.quorvel.desktop";
inline constexpr const char* kProductName = "Quorvel";
// The system the program was built for (diagnostics and the server client's User-Agent).
inline constexpr const char* kOsName = "linux";

#if defined(__x86_64__)
inline constexpr const char* kArch = "x86_64";
#elif defined(__aarch64__)
inline constexpr const char* kArch = "aarch64";
#elif defined(__i386__)
inline constexpr const char* kArch = "x86";
#else
inline constexpr const char* kArch = "unknown";
#endif

}  // namespace quorvel
