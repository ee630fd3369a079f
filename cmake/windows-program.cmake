# Link settings shared by every Windows program, their version resource and manifest, and
# the deliverables' collection into dist/. bench_windows_program(TARGET [STRIP]) gives a
# target all of it; the program itself is stripped, its placement variants keep their
# symbols, which take no room in the image and let their code be found (placements.cmake).

# The oldest Windows each width runs on with this runtime, stated for both linkers so that
# neither toolchain's default decides it: Windows XP, which is 5.1 on 32-bit x86 and 5.2
# as XP Professional x64 Edition. Everything the programs import from KERNEL32.dll and
# msvcrt.dll is in XP's. Windows refuses an image that asks for a newer version than it
# is, and Wine does not check, so the PE-file tests hold these numbers.
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(bench_windows_version 5 2)
else()
    set(bench_windows_version 5 1)
endif()
list(GET bench_windows_version 0 bench_major)
list(GET bench_windows_version 1 bench_minor)

# The version resource and the manifest, compiled by the toolchain's own resource compiler
# (the toolchain file names it) from the one source the four share.
enable_language(RC)
math(EXPR bench_bits "${CMAKE_SIZEOF_VOID_P} * 8")
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    set(bench_toolchain_name "mingw-w64 GCC")
else()
    set(bench_toolchain_name "Clang with LLD")
endif()
set(bench_product sieve-bench)
set(bench_description "Sieve benchmark, ${bench_bits}-bit, built by ${bench_toolchain_name}")
configure_file(cmake/resources.h.in resources/resources.h @ONLY)
# The manifest is read by the resource compiler, which ninja does not know of by itself.
set_source_files_properties(bench/resources.rc PROPERTIES
    OBJECT_DEPENDS "${PROJECT_SOURCE_DIR}/bench/bench.manifest;${PROJECT_BINARY_DIR}/resources/resources.h")

function(bench_windows_program target)
    cmake_parse_arguments(PARSE_ARGV 1 arg "STRIP" "" "")
    # A self-contained console program: the C++ runtime and libgcc linked in, so the only
    # imports left are KERNEL32.dll and msvcrt.dll.
    target_link_options(${target} PRIVATE -static)
    target_link_options(${target} PRIVATE
        -Wl,--major-os-version,${bench_major} -Wl,--minor-os-version,${bench_minor}
        -Wl,--major-subsystem-version,${bench_major} -Wl,--minor-subsystem-version,${bench_minor})
    # ASLR and DEP on every Windows program, and 64-bit address randomisation where it exists.
    target_link_options(${target} PRIVATE -Wl,--dynamicbase -Wl,--nxcompat)
    if(CMAKE_SIZEOF_VOID_P EQUAL 8)
        target_link_options(${target} PRIVATE -Wl,--high-entropy-va)
    endif()
    # Reproducible files: no link timestamp, no symbol table (it names the object files by
    # their build paths), and source paths mapped away from wherever the tree was checked out.
    if(arg_STRIP)
        target_link_options(${target} PRIVATE -s)
    endif()
    target_link_options(${target} PRIVATE -Wl,--no-insert-timestamp)
    target_compile_options(${target} PRIVATE
        -ffile-prefix-map=${PROJECT_SOURCE_DIR}=. -ffile-prefix-map=${PROJECT_BINARY_DIR}=.)
    target_sources(${target} PRIVATE bench/resources.rc)
    target_include_directories(${target} PRIVATE ${PROJECT_BINARY_DIR}/resources)
endfunction()

bench_windows_program(bench STRIP)
target_compile_options(bench_core PRIVATE
    -ffile-prefix-map=${PROJECT_SOURCE_DIR}=. -ffile-prefix-map=${PROJECT_BINARY_DIR}=.)

if(bench_set STREQUAL "deliverable")
    add_custom_command(TARGET bench POST_BUILD
        COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:bench> -DDIST=${BENCH_DIST_DIR}
                -P ${CMAKE_CURRENT_LIST_DIR}/dist.cmake
        VERBATIM)
endif()
