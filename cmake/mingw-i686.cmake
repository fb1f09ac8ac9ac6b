# Cross build for 32-bit Windows with Debian's mingw-w64 (posix threads).
# ZUL_WINDOWS_DEPS: the folder that holds the cross-built boost/ and gtest/.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)
set(CMAKE_C_COMPILER i686-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)

set(ZUL_WINDOWS_DEPS "" CACHE PATH "folder of the cross-built dependencies")
set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32 ${ZUL_WINDOWS_DEPS}/boost ${ZUL_WINDOWS_DEPS}/gtest)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
