# What the Windows build needs beyond the toolchain: the header-only
# libraries of the build machine, the C++ runtime's DLLs beside the
# programs, and wine to run the tests.

# Asio and WebSocket++ are header-only and the same for every target; the
# build machine's other headers must not be seen, so only they are linked in.
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/header-only)
foreach(header asio asio.hpp websocketpp)
  find_path(zul_host_${header} ${header} PATHS /usr/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  if(NOT zul_host_${header})
    message(FATAL_ERROR "${header} not found in /usr/include (libasio-dev, libwebsocketpp-dev)")
  endif()
  file(CREATE_LINK ${zul_host_${header}}/${header} ${CMAKE_BINARY_DIR}/header-only/${header} SYMBOLIC)
endforeach()
include_directories(SYSTEM ${CMAKE_BINARY_DIR}/header-only)

# The C++ runtime as DLLs: one libstdc++ (one std::cout, one heap, one set
# of exception tables) for the program and every plug-in.
foreach(dll libstdc++-6.dll libgcc_s_dw2-1.dll libwinpthread-1.dll)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
                  OUTPUT_VARIABLE found OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${found}")
    find_file(found ${dll} PATHS /usr/i686-w64-mingw32/lib /usr/i686-w64-mingw32/bin NO_CMAKE_FIND_ROOT_PATH)
  endif()
  if(NOT EXISTS "${found}")
    message(FATAL_ERROR "${dll} not found beside ${CMAKE_CXX_COMPILER}")
  endif()
  file(COPY ${found} DESTINATION ${CMAKE_BINARY_DIR}/bin)
  unset(found CACHE)
endforeach()

# Tests run under wine, in the prefix that scripts/wine.sh keeps.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/scripts/wine.sh)
# Test programs are listed when the tests run, not when they are built, so
# that building needs no wine.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)

# Every program carries the manifest that makes UTF-8 its ANSI code page.
set(zul_manifest ${CMAKE_BINARY_DIR}/program_manifest.o)
execute_process(COMMAND ${CMAKE_RC_COMPILER} -I ${CMAKE_SOURCE_DIR}/platform/win
                        ${CMAKE_SOURCE_DIR}/platform/win/program.rc -O coff -o ${zul_manifest}
                RESULT_VARIABLE rc_result)
if(NOT rc_result EQUAL 0)
  message(FATAL_ERROR "${CMAKE_RC_COMPILER} could not compile platform/win/program.rc")
endif()
string(APPEND CMAKE_EXE_LINKER_FLAGS " ${zul_manifest}")
# Compiled when CMake runs: a change to its sources runs it again.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${CMAKE_SOURCE_DIR}/platform/win/program.manifest ${CMAKE_SOURCE_DIR}/platform/win/program.rc)
