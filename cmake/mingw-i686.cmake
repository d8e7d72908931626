# Cross build for 32-bit Windows with Debian's mingw-w64 toolchain
# (g++-mingw-w64-i686):
#
#     cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake
#
# The POSIX-thread flavour of the compilers is taken when it is installed:
# its C++ runtime has std::thread and std::mutex, which the test driver's
# runner uses; the modules themselves use only the Win32 calls of the
# platform layer. Everything is linked statically (see filter/ and
# extension/), so the DLLs import nothing but system DLLs.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(QUILL_MINGW_PREFIX i686-w64-mingw32)
find_program(QUILL_MINGW_GCC NAMES ${QUILL_MINGW_PREFIX}-gcc-posix ${QUILL_MINGW_PREFIX}-gcc REQUIRED)
find_program(QUILL_MINGW_GXX NAMES ${QUILL_MINGW_PREFIX}-g++-posix ${QUILL_MINGW_PREFIX}-g++ REQUIRED)
find_program(QUILL_MINGW_WINDRES NAMES ${QUILL_MINGW_PREFIX}-windres REQUIRED)

set(CMAKE_C_COMPILER ${QUILL_MINGW_GCC})
set(CMAKE_CXX_COMPILER ${QUILL_MINGW_GXX})
set(CMAKE_RC_COMPILER ${QUILL_MINGW_WINDRES})

set(CMAKE_FIND_ROOT_PATH /usr/${QUILL_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Programs built here run under Wine on the build machine.
find_program(QUILL_WINE NAMES wine)
if(QUILL_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QUILL_WINE})
endif()
