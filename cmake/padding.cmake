# bench_padding(BYTES VAR): a source that puts BYTES of padding before all other code when
# it is the first of a program's objects; VAR gets its path. Top-level assembly of the
# compiler's own, so that no assembler language is needed: its .text is 16-byte aligned,
# like every function's, so that all the code after it moves by exactly BYTES.
function(bench_padding bytes out)
    set(path ${PROJECT_BINARY_DIR}/padding/pad${bytes}.cpp)
    file(CONFIGURE OUTPUT ${path} CONTENT
        "// Written by the build (cmake/padding.cmake): @bytes@ bytes of padding before all other code.\n\
asm(\".text\\n.p2align 4\\n.globl bench_padding\\nbench_padding:\\n.skip @bytes@, 0xcc\\n\");\n" @ONLY)
    set(${out} ${path} PARENT_SCOPE)
endfunction()
