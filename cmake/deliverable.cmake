# Link settings shared by the four Windows deliverables, and their collection into dist/.

# A self-contained console program: the C++ runtime and libgcc linked in, so the only
# imports left are KERNEL32.dll and msvcrt.dll.
target_link_options(bench PRIVATE -static)

# ASLR and DEP on every deliverable, and 64-bit address randomisation where it exists.
target_link_options(bench PRIVATE -Wl,--dynamicbase -Wl,--nxcompat)
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    target_link_options(bench PRIVATE -Wl,--high-entropy-va)
endif()

# Reproducible files: no link timestamp, no symbol table (it names the object files by
# their build paths), and source paths mapped away from wherever the tree was checked out.
target_link_options(bench PRIVATE -s -Wl,--no-insert-timestamp)
foreach(target bench bench_core)
    target_compile_options(${target} PRIVATE
        -ffile-prefix-map=${PROJECT_SOURCE_DIR}=. -ffile-prefix-map=${PROJECT_BINARY_DIR}=.)
endforeach()

add_custom_command(TARGET bench POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:bench> -DDIST=${BENCH_DIST_DIR}
            -P ${CMAKE_CURRENT_LIST_DIR}/dist.cmake
    VERBATIM)
