// What the platform layer offers the program and the plug-ins: a library of
// its own on POSIX, so that all of them share its state.
#pragma once

// ZUL_LIBRARY_SUFFIX: the file suffix of the libraries that the loader
// takes. ZUL_PLUGIN_EXPORT: a plug-in's exports, under their undecorated names.
#if defined(_WIN32)
#define ZUL_WIN_API
#define ZUL_LIBRARY_SUFFIX ".dll"
#define ZUL_PLUGIN_EXPORT extern "C" __declspec(dllexport)
#else
#define ZUL_WIN_API __attribute__((visibility("default")))
#define ZUL_LIBRARY_SUFFIX ".so"
#define ZUL_PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))
#endif
