# Shared by the tools/ commands: the list of builds, and installing the Debian packages a
# command needs. Source it; it defines functions and changes nothing by itself.

# Every program the project builds: the two native ones, then the four deliverables.
NATIVE_PRESETS=(native-gcc native-clang)
WINDOWS_PRESETS=(tarn64 tarn32 scree64 scree32)
PROGRAM_PRESETS=("${NATIVE_PRESETS[@]}" "${WINDOWS_PRESETS[@]}")

# package|why it is needed, for each group of packages a command can ask for.
PACKAGES_BUILD=(
    "cmake|reads the build description"
    "ninja-build|runs the builds"
    "g++|builds native-gcc"
    "clang|builds native-clang, scree64 and scree32"
    "lld|links scree64 and scree32"
    "g++-mingw-w64-x86-64-win32|builds tarn64, and gives scree64 its C++ library"
    "g++-mingw-w64-i686-win32|builds tarn32, and gives scree32 its C++ library"
    "libbenchmark-dev|builds the microbenchmark of the native builds"
)
PACKAGES_WINE=(
    "wine|runs the Windows deliverables"
    "wine64|runs the 64-bit deliverables"
    "wine32:i386|runs the 32-bit deliverables"
)
PACKAGES_COMPARE=(
    "python3|runs the comparison"
    "python3-rich|draws the comparison's progress bar and table"
    "python3-matplotlib|draws the comparison's chart"
)
PACKAGES_TEST=(
    "libgtest-dev|builds the unit tests"
    "python3-pytest|runs the end-to-end tests"
    "python3-pefile|reads the deliverables' PE headers in the tests"
)

say() { printf '%s: %s\n' "${0##*/}" "$*" >&2; }
die() { say "$*"; exit 1; }

installed() { [ "$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null)" = "install ok installed" ]; }

# Runs a command as root: directly when we are root, through sudo when it is there.
as_root() {
    if [ "$(id -u)" = 0 ]; then
        "$@"
    elif command -v sudo >/dev/null 2>&1; then
        sudo "$@"
    else
        return 127
    fi
}

# need_packages ENTRY... with ENTRY as in the lists above. Installs what is missing, or
# stops with one message naming each missing package and what it is for.
need_packages() {
    local entry missing=() reasons=()
    for entry in "$@"; do
        installed "${entry%%|*}" || { missing+=("${entry%%|*}"); reasons+=("  ${entry%%|*}: ${entry#*|}"); }
    done
    [ ${#missing[@]} -eq 0 ] && return 0

    command -v dpkg-query >/dev/null 2>&1 && command -v apt-get >/dev/null 2>&1 ||
        die "this needs Debian's packages, and this machine has no apt-get; install their equivalents:
$(printf '%s\n' "${reasons[@]}")"

    local log=${TMPDIR:-/tmp}/sieve-bench-apt.$$.log
    say "installing ${missing[*]}"
    if [[ " ${missing[*]} " == *":i386 "* ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
        # Wine's 32-bit part is an i386 package, which Debian offers only once asked to.
        as_root dpkg --add-architecture i386 >"$log" 2>&1 ||
            die "Wine's 32-bit part needs the i386 architecture, and it could not be added. As root, run:
  dpkg --add-architecture i386 && apt-get update && apt-get install wine32:i386"
        as_root apt-get update -q >>"$log" 2>&1 || true
    fi
    if ! as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
            "${missing[@]}" >>"$log" 2>&1; then
        # A stale package list is the usual reason; refresh it once and try again.
        as_root apt-get update -q >>"$log" 2>&1
        as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
            "${missing[@]}" >>"$log" 2>&1 ||
            die "could not install the packages below (as root or through sudo; apt-get's words are in $log):
$(printf '%s\n' "${reasons[@]}")"
    fi
    rm -f "$log"
}

# configure_and_build PRESET [CMAKE-ARGS...]: configures the preset's build and builds it.
configure_and_build() {
    local preset=$1
    shift
    say "building $preset"
    cmake --preset "$preset" --log-level=WARNING "$@" >/dev/null || die "configuring $preset failed"
    cmake --build --preset "$preset" || die "building $preset failed"
}
