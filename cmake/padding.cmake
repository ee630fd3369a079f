# bench_padding(BYTES VAR): a source that puts BYTES of padding before all other code when
# it is the first of a program's objects; VAR gets its path. Top-level assembly of the
# compiler's own, so that no assembler language is needed: its .text is 16-byte aligned,
# like every function's, so that all the code after it moves by exactly BYTES.
function(bench_padding bytes out)
    set(path ${PROJECT_BINARY_DIR}/padding/pad${bytes}.cpp)
    # No .skip at all for none, which the assembler would warn of as a repeat count of zero.
    set(skip "")
    if(bytes GREATER 0)
        set(skip ".skip ${bytes}, 0xcc\\n")
    endif()
    file(CONFIGURE OUTPUT ${path} CONTENT
        "// Written by the build (cmake/padding.cmake): @bytes@ bytes of padding before all other code.\n\
asm(\".text\\n.p2align 4\\n.globl bench_padding\\nbench_padding:\\n@skip@\");\n" @ONLY)
    set(${out} ${path} PARENT_SCOPE)
endfunction()
