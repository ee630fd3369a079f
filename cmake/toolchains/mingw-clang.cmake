# Clang (BENCH_CLANG) and LLD for BENCH_TRIPLE, on the C++ library and runtime of mingw-w64's
# cross GCC, BENCH_CROSS_GXX. Clang cannot find that GCC's files by itself (Debian names its
# folder like "12-win32"), so the cross GCC is asked where they are; nothing here names a
# GCC version.
include(${CMAKE_CURRENT_LIST_DIR}/windows.cmake)
set(CMAKE_CXX_COMPILER ${BENCH_CLANG})
set(CMAKE_CXX_COMPILER_TARGET ${BENCH_TRIPLE})

function(bench_gcc_file name out)
    execute_process(COMMAND ${BENCH_CROSS_GXX} -print-file-name=${name}
        OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
    # GCC echoes the bare name back when it has no such file.
    if(NOT failed EQUAL 0 OR NOT IS_ABSOLUTE "${path}")
        message(FATAL_ERROR "Clang for ${BENCH_TRIPLE} needs the C++ library of ${BENCH_CROSS_GXX}, "
            "which did not report ${name}: tools/build installs the packages its row of tools/programs.md names")
    endif()
    file(REAL_PATH ${path} path)
    set(${out} ${path} PARENT_SCOPE)
endfunction()

bench_gcc_file(include/c++ bench_cxx_include)
bench_gcc_file(libstdc++.a bench_libstdcxx)
bench_gcc_file(crt2.o bench_crt)
cmake_path(GET bench_libstdcxx PARENT_PATH bench_gcc_lib)
# crt2.o sits in <sysroot>/lib. Naming the sysroot keeps the host's /usr/include and
# /usr/lib off Clang's search paths, where it would otherwise put them.
cmake_path(GET bench_crt PARENT_PATH bench_sysroot)
cmake_path(GET bench_sysroot PARENT_PATH bench_sysroot)

set(CMAKE_SYSROOT ${bench_sysroot})
set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES
    ${bench_cxx_include} ${bench_cxx_include}/${BENCH_TRIPLE} ${bench_cxx_include}/backward)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-fuse-ld=lld -L${bench_gcc_lib}")

# The resource compiler of the same LLVM as the compiler, wherever it keeps it; windres
# names the output format by its BFD name.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-prog-name=llvm-windres
    OUTPUT_VARIABLE bench_windres OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT IS_ABSOLUTE "${bench_windres}" OR NOT EXISTS "${bench_windres}")
    message(FATAL_ERROR "Clang for ${BENCH_TRIPLE} compiles its version resource with llvm-windres, "
        "which ${CMAKE_CXX_COMPILER} cannot find: install Debian's llvm")
endif()
set(CMAKE_RC_COMPILER ${bench_windres})
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "x86_64")
    set(CMAKE_RC_FLAGS_INIT --target=pe-x86-64)
else()
    set(CMAKE_RC_FLAGS_INIT --target=pe-i386)
endif()
