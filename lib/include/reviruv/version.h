// The library's version, and the language it needs. Every public header
// includes this one first.
//
// The macros tell the version of the headers a program was built with;
// version() tells the version of the library it runs with. A change of the
// major number is a change of the API and of the shared library's SOVERSION.
#pragma once

#if defined(_MSVC_LANG) ? _MSVC_LANG < 202002L : __cplusplus < 202002L
#error "the reviruv library needs C++20 or later: compile with -std=c++20"
#endif

#define REVIRUV_VERSION_MAJOR 2
#define REVIRUV_VERSION_MINOR 0
#define REVIRUV_VERSION_PATCH 0
#define REVIRUV_VERSION_STRING "2.0.0"
// One number that grows with every version: major * 10000 + minor * 100 + patch.
#define REVIRUV_VERSION \
    (REVIRUV_VERSION_MAJOR * 10000 + REVIRUV_VERSION_MINOR * 100 + REVIRUV_VERSION_PATCH)

// What the shared library exports: the declarations of the public headers,
// nothing else (it is built with hidden visibility).
#if defined(__GNUC__)
#define REVIRUV_PUBLIC __attribute__((visibility("default")))
#else
#define REVIRUV_PUBLIC
#endif

namespace reviruv REVIRUV_PUBLIC {

struct Version {
    int major;
    int minor;
    int patch;
};

// The version of the library this program runs with.
Version version();
// The same as "major.minor.patch", for a message.
const char* version_string();

}  // namespace REVIRUV_PUBLIC
