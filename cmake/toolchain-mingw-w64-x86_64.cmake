# Cross build for 64-bit Windows with Debian's MinGW-w64 (GCC, posix thread
# model), tests run under Wine. Used both to build POCO (tools/windows/prepare.sh)
# and the project itself:
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-w64-x86_64.cmake \
#         -DQUARN_POCO_WIN_PREFIX=<prefix printed by prepare.sh> ...
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_quarn_triple x86_64-w64-mingw32)
# The -posix variants: the win32 thread model has no std::thread/std::mutex.
set(CMAKE_C_COMPILER ${_quarn_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_quarn_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_quarn_triple}-windres)
# POCO's Foundation compiles a message table; its configure fails without this.
set(CMAKE_MC_COMPILER ${_quarn_triple}-windmc)

# Where the Windows POCO lives. A cache variable wins, then the environment;
# try_compile projects re-read this file, so the value is forwarded to them.
if(NOT QUARN_POCO_WIN_PREFIX AND DEFINED ENV{QUARN_POCO_WIN_PREFIX})
  set(QUARN_POCO_WIN_PREFIX "$ENV{QUARN_POCO_WIN_PREFIX}")
endif()
set(QUARN_POCO_WIN_PREFIX "${QUARN_POCO_WIN_PREFIX}" CACHE PATH
    "Install prefix of POCO cross-built for Windows (tools/windows/prepare.sh)")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUARN_POCO_WIN_PREFIX)
# GoogleTest cross-built the same way (tools/windows/build-and-test.sh); only
# the tests need it.
if(NOT QUARN_GTEST_WIN_PREFIX AND DEFINED ENV{QUARN_GTEST_WIN_PREFIX})
  set(QUARN_GTEST_WIN_PREFIX "$ENV{QUARN_GTEST_WIN_PREFIX}")
endif()
set(QUARN_GTEST_WIN_PREFIX "${QUARN_GTEST_WIN_PREFIX}" CACHE PATH
    "Install prefix of GoogleTest cross-built for Windows")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUARN_GTEST_WIN_PREFIX)

# libmosquitto cross-built the same way (tools/windows/mosquitto.sh).
if(NOT QUARN_MOSQUITTO_WIN_PREFIX AND DEFINED ENV{QUARN_MOSQUITTO_WIN_PREFIX})
  set(QUARN_MOSQUITTO_WIN_PREFIX "$ENV{QUARN_MOSQUITTO_WIN_PREFIX}")
endif()
set(QUARN_MOSQUITTO_WIN_PREFIX "${QUARN_MOSQUITTO_WIN_PREFIX}" CACHE PATH
    "Install prefix of libmosquitto cross-built for Windows")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUARN_MOSQUITTO_WIN_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/${_quarn_triple})
if(QUARN_POCO_WIN_PREFIX)
  list(APPEND CMAKE_FIND_ROOT_PATH "${QUARN_POCO_WIN_PREFIX}")
endif()
if(QUARN_GTEST_WIN_PREFIX)
  list(APPEND CMAKE_FIND_ROOT_PATH "${QUARN_GTEST_WIN_PREFIX}")
endif()
if(QUARN_MOSQUITTO_WIN_PREFIX)
  list(APPEND CMAKE_FIND_ROOT_PATH "${QUARN_MOSQUITTO_WIN_PREFIX}")
endif()
# Build tools come from the host; libraries, headers and CMake packages only
# from the root path, otherwise find_package(Poco) picks up the Linux
# libpoco-dev in /usr.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# add_test() and try_run() go through Wine with the DLL search path set up.
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  get_filename_component(CMAKE_CROSSCOMPILING_EMULATOR
      "${CMAKE_CURRENT_LIST_DIR}/../tools/windows/wine-run.sh" ABSOLUTE)
endif()
