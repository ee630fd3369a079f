# tarn64: mingw-w64 GCC for x86_64 Windows.
set(BENCH_TRIPLE x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-gcc.cmake)
