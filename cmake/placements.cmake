# Placement variants of the program: the same objects, linked after a padding object of
# 0, 16, 32, ... bytes, so that all of the code lands that much further on while every
# instruction stays as it was. Where the linker happens to put the code can move a loop's
# time by tens of per cent on some processors; a comparison over many placements
# (compare.py --placements) tells the compiler's part from the placement's.
# BENCH_PLACEMENTS variants are built into placements/, named NAME-atOFFSET, and listed in
# build-info.json (cmake/build-info.cmake); the program itself is left exactly as it is.
# With BENCH_PAD, the program's own padding comes on top of each variant's.
include(cmake/padding.cmake)
set(BENCH_PLACEMENT_STEP 16)
set(bench_placements "")
math(EXPR bench_last "${BENCH_PLACEMENTS} - 1")
foreach(k RANGE 0 ${bench_last})
    math(EXPR offset "${k} * ${BENCH_PLACEMENT_STEP}")
    math(EXPR padded "${offset} + ${BENCH_PAD}")
    string(LENGTH "${offset}" digits)
    math(EXPR zeros "4 - ${digits}")
    string(REPEAT "0" ${zeros} padding)
    set(tag "${padding}${offset}")
    set(target bench_at${tag})
    bench_padding(${padded} pad)
    add_executable(${target} ${pad} bench/main.cpp)
    set_target_properties(${target} PROPERTIES OUTPUT_NAME ${BENCH_PROGRAM_NAME}-at${tag}
        RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/placements)
    target_compile_definitions(${target} PRIVATE BENCH_PASS_COUNT=${BENCH_PASS_COUNT})
    target_link_libraries(${target} PRIVATE bench_core)
    bench_warnings(${target})
    if(WIN32)
        bench_windows_program(${target})
    endif()
    # OFFSET:FILE, which build-info.json lists.
    list(APPEND bench_placements "${offset}:${BENCH_PROGRAM_NAME}-at${tag}${CMAKE_EXECUTABLE_SUFFIX}")
endforeach()
