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
set(CMAKE_SYSTEM_PROCESSOR x86)
set(QUILL_MINGW_PREFIX i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
