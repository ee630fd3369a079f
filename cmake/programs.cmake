# One program's row of the list, tools/programs.md, read before project(): which compiler
# builds it, for where, on which runtime, and with which extra flags.
cmake_path(ABSOLUTE_PATH CMAKE_CURRENT_LIST_DIR NORMALIZE OUTPUT_VARIABLE bench_cmake_dir)
set(BENCH_PROGRAM_LIST ${bench_cmake_dir}/../tools/programs.md)
cmake_path(NORMAL_PATH BENCH_PROGRAM_LIST)
# The list's reader runs under the system interpreter, as every tool of the project does.
set(BENCH_LIST_PYTHON /usr/bin/python3 CACHE FILEPATH "Python that reads tools/programs.md")

# Sets, in the caller's scope, bench_set, bench_runs_on, bench_compiler, bench_runtime,
# bench_packages and bench_extra_flags (the last two as lists), and bench_names (every
# name in the list), as tools/programs.py reads the list: the one reader of it.
function(bench_read_program name)
    set(list_file ${BENCH_PROGRAM_LIST})
    if(NOT CMAKE_SCRIPT_MODE_FILE)
        # A changed row configures the build again.
        set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${list_file} ${bench_cmake_dir}/../tools/programs.py)
    endif()
    execute_process(COMMAND ${BENCH_LIST_PYTHON} ${bench_cmake_dir}/../tools/programs.py cmake ${name}
        OUTPUT_VARIABLE code ERROR_VARIABLE why RESULT_VARIABLE failed)
    if(failed)
        string(STRIP "${why}" why)
        message(FATAL_ERROR "${why}")
    endif()
    set(bench_found FALSE)
    cmake_language(EVAL CODE "${code}")
    set(bench_names ${bench_names} PARENT_SCOPE)
    if(NOT bench_found)
        list(JOIN bench_names ", " names)
        message(FATAL_ERROR "BENCH_PROGRAM '${name}' is not a program of tools/programs.md; set it to one of: ${names}")
    endif()
    foreach(field set runs_on compiler runtime packages extra_flags)
        set(bench_${field} ${bench_${field}} PARENT_SCOPE)
    endforeach()
endfunction()

# Reads the row and sets what project() needs to build it: the native compiler, or the
# toolchain file of a Windows program with its target (BENCH_TRIPLE), its cross GCC
# (BENCH_CROSS_GXX) and, for Clang, BENCH_CLANG.
macro(bench_use_program name)
    bench_read_program("${name}")
    if(bench_runs_on STREQUAL "native")
        set(CMAKE_CXX_COMPILER ${bench_compiler})
    else()
        # A mingw-w64 cross GCC's name starts with its target; Clang takes its runtime's.
        if(bench_runtime)
            set(BENCH_CROSS_GXX ${bench_runtime})
            set(BENCH_CLANG ${bench_compiler})
            set(CMAKE_TOOLCHAIN_FILE ${bench_cmake_dir}/toolchains/mingw-clang.cmake)
        else()
            set(BENCH_CROSS_GXX ${bench_compiler})
            set(CMAKE_TOOLCHAIN_FILE ${bench_cmake_dir}/toolchains/mingw-gcc.cmake)
        endif()
        string(REGEX MATCH "^(x86_64|i686)-w64-mingw32" BENCH_TRIPLE "${BENCH_CROSS_GXX}")
        if(NOT BENCH_TRIPLE)
            message(FATAL_ERROR "tools/programs.md: ${name}: '${BENCH_CROSS_GXX}' is not a mingw-w64 cross "
                "compiler for x86 Windows (x86_64-w64-mingw32-... or i686-w64-mingw32-...)")
        endif()
        set(bench_triple_runs_on windows32)
        if(BENCH_TRIPLE MATCHES "^x86_64")
            set(bench_triple_runs_on windows64)
        endif()
        if(NOT bench_runs_on STREQUAL bench_triple_runs_on)
            message(FATAL_ERROR "tools/programs.md: ${name} runs on ${bench_runs_on}, "
                "but ${BENCH_CROSS_GXX} builds for ${BENCH_TRIPLE}")
        endif()
    endif()
endmacro()
