# build-info.json: how this build made its program, so that figures measured with it can
# say which compiler, version, target, thread model, C++ runtime and flags they stand for.
string(TOUPPER "${CMAKE_BUILD_TYPE}" bench_config)
string(STRIP "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${bench_config}}" bench_cxx_flags)

# What the compiler says of itself; for Clang on mingw-w64's runtime, the thread model and
# the C++ library are the runtime GCC's.
function(bench_ask out)
    execute_process(COMMAND ${ARGN} OUTPUT_VARIABLE text ERROR_VARIABLE text RESULT_VARIABLE failed)
    set(${out} "${text}" PARENT_SCOPE)
endfunction()
bench_ask(bench_banner ${CMAKE_CXX_COMPILER} --version)
string(REGEX REPLACE "\n.*" "" bench_banner "${bench_banner}")
set(bench_target_flag "")
if(CMAKE_CXX_COMPILER_TARGET)
    set(bench_target_flag --target=${CMAKE_CXX_COMPILER_TARGET})
endif()
bench_ask(bench_target ${CMAKE_CXX_COMPILER} ${bench_target_flag} -dumpmachine)
string(STRIP "${bench_target}" bench_target)
set(bench_runtime_gxx ${CMAKE_CXX_COMPILER})
if(BENCH_CROSS_GXX)
    set(bench_runtime_gxx ${BENCH_CROSS_GXX})
endif()
bench_ask(bench_verbose ${bench_runtime_gxx} -v)
string(REGEX MATCH "Thread model: ([a-z0-9]+)" bench_thread_model "${bench_verbose}")
set(bench_thread_model "${CMAKE_MATCH_1}")
if(WIN32)
    bench_ask(bench_library_version ${bench_runtime_gxx} -dumpversion)
    string(STRIP "${bench_library_version}" bench_library_version)
    set(bench_cxx_runtime "static libstdc++ of GCC ${bench_library_version}")
else()
    # A native Clang uses the system GCC's library, and says which it chose.
    bench_ask(bench_verbose ${CMAKE_CXX_COMPILER} -v)
    string(REGEX MATCH "Selected GCC installation: [^\n]*/([0-9]+)" bench_gcc "${bench_verbose}")
    if(bench_gcc)
        set(bench_library_version ${CMAKE_MATCH_1})
    else()
        bench_ask(bench_library_version ${CMAKE_CXX_COMPILER} -dumpversion)
        string(STRIP "${bench_library_version}" bench_library_version)
    endif()
    set(bench_cxx_runtime "the system's shared libstdc++, GCC ${bench_library_version}'s headers")
endif()
# The Debian package and version of the compiler, which names its build more exactly than
# the compiler does (mingw-w64's GCC calls itself 12-win32).
set(bench_package "")
find_program(bench_dpkg_query dpkg-query)
if(bench_dpkg_query)
    file(REAL_PATH ${CMAKE_CXX_COMPILER} bench_compiler_file)
    execute_process(COMMAND dpkg-query -S ${bench_compiler_file} OUTPUT_VARIABLE bench_owner ERROR_QUIET)
    string(REGEX REPLACE ":.*" "" bench_owner "${bench_owner}")
    if(bench_owner)
        execute_process(COMMAND dpkg-query -W "-f=\${Package} \${Version}" ${bench_owner}
            OUTPUT_VARIABLE bench_package ERROR_QUIET)
    endif()
endif()
list(JOIN bench_extra_flags " " bench_extra_flags_text)
# What a compiler printed goes into a JSON string.
foreach(text bench_banner bench_package bench_extra_flags_text)
    string(REPLACE "\\" "\\\\" ${text} "${${text}}")
    string(REPLACE "\"" "\\\"" ${text} "${${text}}")
endforeach()

string(CONFIGURE [[{
  "name": "@BENCH_PROGRAM@",
  "set": "@bench_set@",
  "runs_on": "@bench_runs_on@",
  "program": "$<TARGET_FILE_NAME:bench>",
  "passes": @BENCH_PASS_COUNT@,
  "compiler_command": "@bench_compiler@",
  "compiler": "@CMAKE_CXX_COMPILER@",
  "compiler_id": "@CMAKE_CXX_COMPILER_ID@",
  "compiler_version": "@CMAKE_CXX_COMPILER_VERSION@",
  "compiler_banner": "@bench_banner@",
  "compiler_package": "@bench_package@",
  "target": "@bench_target@",
  "thread_model": "@bench_thread_model@",
  "cxx_runtime": "@bench_cxx_runtime@",
  "build_type": "@CMAKE_BUILD_TYPE@",
  "cxx_flags": "@bench_cxx_flags@",
  "extra_flags": "@bench_extra_flags_text@",
  "compile_options": "$<JOIN:$<TARGET_PROPERTY:bench_core,COMPILE_OPTIONS>, >",
  "link_flags": "@CMAKE_EXE_LINKER_FLAGS@",
  "link_options": "$<JOIN:$<TARGET_PROPERTY:bench,LINK_OPTIONS>, >",
  "placements": [
    @bench_placements@
  ]
}
]] bench_build_info @ONLY)
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/build-info.json CONTENT "${bench_build_info}")
