# Cross GCC from mingw-w64 for BENCH_TRIPLE.
include(${CMAKE_CURRENT_LIST_DIR}/windows.cmake)
set(CMAKE_CXX_COMPILER ${BENCH_CROSS_GXX})
set(CMAKE_RC_COMPILER ${BENCH_TRIPLE}-windres)
