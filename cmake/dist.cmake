# Copies one deliverable into the dist folder and rewrites SHA256SUMS over every program
# there, so the sums stay right whichever deliverables have been built, and in what order.
# Usage: cmake -DPROGRAM=<file> -DDIST=<folder> -P dist.cmake
cmake_path(GET PROGRAM FILENAME name)
file(MAKE_DIRECTORY ${DIST})
file(COPY_FILE ${PROGRAM} ${DIST}/${name} ONLY_IF_DIFFERENT)

file(GLOB programs RELATIVE ${DIST} ${DIST}/*.exe)
list(SORT programs)
set(sums "")
foreach(program IN LISTS programs)
    file(SHA256 ${DIST}/${program} hash)
    # "HASH *NAME" is the binary-mode line that sha256sum -c reads.
    string(APPEND sums "${hash} *${program}\n")
endforeach()
# Written aside and renamed, so a reader never sees half a file.
file(WRITE ${DIST}/SHA256SUMS.part "${sums}")
file(RENAME ${DIST}/SHA256SUMS.part ${DIST}/SHA256SUMS)
