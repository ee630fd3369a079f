# What the cross toolchains share: a Windows target for BENCH_TRIPLE, whose libraries and
# headers come from the cross toolchain while programs such as Wine and Python come from
# the host. BENCH_CROSS_GXX is the mingw-w64 cross GCC of the program's row (its compiler,
# or for Clang its runtime), which names the thread model: -win32 pulls in no winpthread,
# and -posix links it statically.
set(CMAKE_SYSTEM_NAME Windows)
string(REGEX REPLACE "-.*" "" CMAKE_SYSTEM_PROCESSOR ${BENCH_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# The checks CMake compiles in projects of their own read this file again, without the
# variables the build set before project().
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES BENCH_TRIPLE BENCH_CROSS_GXX BENCH_CLANG)
