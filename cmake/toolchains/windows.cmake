# What the cross toolchains share: a Windows target for BENCH_TRIPLE, whose libraries and
# headers come from the cross toolchain while programs such as Wine and Python come from
# the host.
set(CMAKE_SYSTEM_NAME Windows)
string(REGEX REPLACE "-.*" "" CMAKE_SYSTEM_PROCESSOR ${BENCH_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# The win32 thread model is named explicitly so no winpthread DLL is pulled in, whichever
# variant of the cross GCC the alternatives system points at.
set(BENCH_CROSS_GXX ${BENCH_TRIPLE}-g++-win32)
string(REPLACE "_" "-" bench_package_arch ${CMAKE_SYSTEM_PROCESSOR})
set(BENCH_CROSS_GXX_PACKAGE g++-mingw-w64-${bench_package_arch}-win32)
