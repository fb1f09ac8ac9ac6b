// What the platform layer offers the program and the plug-ins: a library of
// its own on POSIX, so that all of them share its state.
#pragma once

#if defined(_WIN32)
#define ZUL_WIN_API
// The file suffix of the libraries that the loader takes.
#define ZUL_LIBRARY_SUFFIX ".dll"
#else
#define ZUL_WIN_API __attribute__((visibility("default")))
#define ZUL_LIBRARY_SUFFIX ".so"
#endif

// A plug-in's exports, under their undecorated names.
#if defined(_WIN32)
#define ZUL_PLUGIN_EXPORT extern "C" __declspec(dllexport)
#else
#define ZUL_PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))
#endif
