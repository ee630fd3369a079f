# scree32: mingw-w64 Clang with LLD for i686 Windows.
set(BENCH_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-clang.cmake)
