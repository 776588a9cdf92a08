# Cross-builds for 64-bit Windows with Debian's mingw-w64 (the posix thread
# model, which std::thread needs); the test programs run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One .exe with nothing beside it: the C++ run time and the thread library
# are linked in, so no mingw DLL has to ship or be found on the PATH.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Windows keeps the stack 16-byte aligned only, and GCC does not realign it
# for AVX2's 32-byte values that it spills there: every aligned vector move
# becomes its unaligned form, which costs nothing on aligned data.
set(CMAKE_CXX_FLAGS_INIT "-Wa,-muse-unaligned-vector-move")

# Wine's prefix lives in the build folder, so a fresh clone needs nothing
# prepared by hand; its first use takes a few seconds.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/env WINEPREFIX=${CMAKE_BINARY_DIR}/wine WINEDEBUG=-all
                                  /usr/lib/wine/wine64)
