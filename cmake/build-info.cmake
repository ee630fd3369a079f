# build-info.json: how this build made its program, so that figures measured with it can
# say which compiler, version, target and flags they stand for.
string(TOUPPER "${CMAKE_BUILD_TYPE}" bench_config)
string(STRIP "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${bench_config}}" bench_cxx_flags)
set(bench_target "${CMAKE_CXX_COMPILER_TARGET}")
if(NOT bench_target)
    set(bench_target "${CMAKE_LIBRARY_ARCHITECTURE}")
endif()
string(CONFIGURE [[{
  "program": "$<TARGET_FILE_NAME:bench>",
  "passes": @BENCH_PASS_COUNT@,
  "compiler": "@CMAKE_CXX_COMPILER@",
  "compiler_id": "@CMAKE_CXX_COMPILER_ID@",
  "compiler_version": "@CMAKE_CXX_COMPILER_VERSION@",
  "target": "@bench_target@",
  "build_type": "@CMAKE_BUILD_TYPE@",
  "cxx_flags": "@bench_cxx_flags@",
  "compile_options": "$<JOIN:$<TARGET_PROPERTY:bench_core,COMPILE_OPTIONS>, >",
  "link_flags": "@CMAKE_EXE_LINKER_FLAGS@",
  "link_options": "$<JOIN:$<TARGET_PROPERTY:bench,LINK_OPTIONS>, >"
}
]] bench_build_info @ONLY)
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/build-info.json CONTENT "${bench_build_info}")
