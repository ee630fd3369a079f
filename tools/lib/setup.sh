# Shared by the tools/ commands: where the project is, the list of builds, and installing
# the Debian packages a command needs. Source it; it defines names and functions and
# changes nothing by itself, not even the directory, so that paths a user gives keep
# meaning what they mean where the user is.

TOP=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

# Every program the project builds, in the order of tools/programs.txt.
PROGRAM_PRESETS=()
while read -r name _; do
    [[ -z "$name" || "$name" == "#"* ]] || PROGRAM_PRESETS+=("$name")
done <"$TOP/tools/programs.txt"

# package|why it is needed, for each group of packages a command can ask for.
PACKAGES_BUILD=(
    "cmake|reads the build description"
    "ninja-build|runs the builds"
    "g++|builds native-gcc"
    "clang|builds native-clang, scree64 and scree32"
    "lld|links scree64 and scree32"
    "llvm|compiles the version resource of scree64 and scree32 (llvm-windres)"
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
    "python3-scipy|computes the comparison's intervals"
)
PACKAGES_TEST=(
    "libgtest-dev|builds the unit tests"
    "libclang-rt-dev|links the sanitizer build (AddressSanitizer and UndefinedBehaviorSanitizer runtimes)"
    "python3-pytest|runs the end-to-end tests"
    "python3-pefile|reads the deliverables' PE headers in the tests"
    "strace|counts the programs' writes in the tests"
)

say() { printf '%s: %s\n' "${0##*/}" "$*" >&2; }
die() { say "$*"; exit 1; }

installed() { [ "$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null)" = "install ok installed" ]; }

# Runs a command as root: directly when we are root, through sudo when it is there.
can_be_root() { [ "$(id -u)" = 0 ] || command -v sudo >/dev/null 2>&1; }
as_root() {
    if [ "$(id -u)" = 0 ]; then
        "$@"
    else
        sudo "$@"
    fi
}

apt_install() { as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "$@"; }

# Every way out of need_packages ends in this one message, naming the reasons it gathered.
cannot() {
    die "cannot install the packages below: $1
$(printf '%s\n' "${reasons[@]}")"
}
# The same after apt-get has run, pointing at what it said.
failed() {
    cannot "$1 (apt-get's words are in $log; the last of them: $(tail -n 1 "$log"))"
}

# need_packages ENTRY... with ENTRY as in the lists above. Installs what is missing, or
# stops with one message naming each missing package and what it is for, and why it
# could not be installed.
need_packages() {
    local entry missing=() reasons=()
    for entry in "$@"; do
        installed "${entry%%|*}" || { missing+=("${entry%%|*}"); reasons+=("  ${entry%%|*}: ${entry#*|}"); }
    done
    [ ${#missing[@]} -eq 0 ] && return 0

    command -v dpkg-query >/dev/null 2>&1 && command -v apt-get >/dev/null 2>&1 ||
        cannot "this machine has no apt-get; install these or their equivalents"
    can_be_root ||
        cannot "installing needs root, and this is neither root nor has sudo; as root, run:
  apt-get install ${missing[*]}"

    local log
    log=$(mktemp "${TMPDIR:-/tmp}/sieve-bench-apt.XXXXXX") || cannot "no temporary file for apt-get's log"
    say "installing ${missing[*]}"
    if [[ " ${missing[*]} " == *":i386 "* ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
        # Wine's 32-bit part is an i386 package, which Debian offers only once asked to,
        # and only after the package lists have been read again.
        as_root dpkg --add-architecture i386 >>"$log" 2>&1 || failed "dpkg could not add the i386 architecture"
        as_root apt-get update -q >>"$log" 2>&1 ||
            failed "apt-get update failed after adding the i386 architecture (is the archive reachable?)"
    fi
    if ! apt_install "${missing[@]}" >>"$log" 2>&1; then
        # A stale package list is the usual reason; refresh it once and try again.
        as_root apt-get update -q >>"$log" 2>&1 || failed "apt-get update failed (is the archive reachable?)"
        apt_install "${missing[@]}" >>"$log" 2>&1 || failed "apt-get install failed"
    fi
    # apt-get can succeed without installing what was asked (a package held back, say).
    for entry in "${missing[@]}"; do
        installed "$entry" || failed "apt-get finished, but $entry is still not installed"
    done
    rm -f "$log"
}

# configure_and_build PRESET [CMAKE-ARGS...]: configures the preset's build and builds it.
# CMake reads the presets from the directory it runs in, so it runs in the project's.
configure_and_build() {
    local preset=$1
    shift
    say "building $preset"
    (cd "$TOP" && cmake --preset "$preset" --log-level=WARNING "$@" >/dev/null) || die "configuring $preset failed"
    (cd "$TOP" && cmake --build --preset "$preset") || die "building $preset failed"
}
