# shellcheck shell=bash
# Shared by the tools/ commands: where the project is, the list of programs, and installing
# the Debian packages a command needs. Source it; it defines names and functions and
# changes nothing by itself, not even the directory, so that paths a user gives keep
# meaning what they mean where the user is.

TOP=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# The system's interpreter, whose Debian packages the runner and the list's reader use.
PYTHON=/usr/bin/python3

# The list's rows, by name, as tools/programs.py (its one reader) declares them: PROGRAMS
# holds the names in the list's order, PROGRAM_SET, PROGRAM_RUNS_ON, PROGRAM_COMPILER,
# PROGRAM_RUNTIME and PROGRAM_PACKAGES the cells by name. Read once python3 is there.
PROGRAMS=()
declare -A PROGRAM_SET PROGRAM_RUNS_ON PROGRAM_COMPILER PROGRAM_RUNTIME PROGRAM_PACKAGES
read_program_list() {
    local declarations
    [ -x "$PYTHON" ] || need_packages "python3|reads the list of programs and runs the comparison"
    # Its message says which row it could not read, and why.
    declarations=$("$PYTHON" "$TOP/tools/programs.py" shell) || exit 2
    eval "$declarations"
}
# The list, read the first time a function here needs it.
program_list() { [ ${#PROGRAMS[@]} -gt 0 ] || read_program_list; }

# The names in the list that belong to the sets given, in the list's order.
programs_in() {
    local name set
    program_list
    for name in "${PROGRAMS[@]}"; do
        for set in "$@"; do
            [ "${PROGRAM_SET[$name]}" != "$set" ] || { printf '%s\n' "$name"; break; }
        done
    done
}

# package|why it is needed, for what every command of a group can ask for; the commands
# that source this file use them.
# shellcheck disable=SC2034
PACKAGES_BASE=(
    "cmake|reads the build description"
    "ninja-build|runs the builds"
)
# shellcheck disable=SC2034
PACKAGES_COMPARE=(
    "python3|reads the list of programs and runs the comparison"
    "python3-rich|draws the comparison's progress bar and table"
    "python3-matplotlib|draws the comparison's chart"
    "python3-scipy|computes the comparison's intervals"
)
# What lanes on other machines need (--cluster, --hosts), installed only when asked for:
# some 17 MB of Python that a comparison on one machine never imports.
# shellcheck disable=SC2034
PACKAGES_CLUSTER=(
    "python3-distributed|runs lanes on other machines' Dask workers (--cluster, --hosts)"
)
# shellcheck disable=SC2034
PACKAGES_HOSTS=(
    "python3-cryptography|makes the TLS credentials of a Dask cluster started for the comparison (--hosts)"
    "openssh-client|starts the Dask scheduler and workers over ssh (--hosts)"
)
# shellcheck disable=SC2034
PACKAGES_TEST=(
    "libgtest-dev|builds the unit tests"
    "libclang-rt-dev|links the sanitizer build (AddressSanitizer and UndefinedBehaviorSanitizer runtimes)"
    "python3-pytest|runs the end-to-end tests"
    "python3-pefile|reads the Windows programs' PE headers in the tests"
    "strace|counts the programs' writes in the tests"
    "python3-distributed|runs the tests of lanes on a Dask scheduler's workers"
    "python3-cryptography|makes the TLS credentials of the tests' Dask clusters"
)

# program_packages build|run NAME...: the entries of what building the named programs
# needs (each row's own packages, and the microbenchmark's library for a native one), or
# running them (Wine of the width of a Windows one), each with the programs it is for.
program_packages() {
    local what=$1 name package needs order=() entries=()
    declare -A why=()
    shift
    program_list
    for name in "$@"; do
        needs=""
        case $what:${PROGRAM_RUNS_ON[$name]} in
            build:native) needs="${PROGRAM_PACKAGES[$name]} libbenchmark-dev" ;;
            build:*) needs=${PROGRAM_PACKAGES[$name]} ;;
            run:windows64) needs="wine wine64" ;;
            run:windows32) needs="wine wine32:i386" ;;
        esac
        read -r -a needs <<<"$needs"
        for package in "${needs[@]}"; do
            [ -n "${why[$package]:-}" ] || order+=("$package")
            why[$package]="${why[$package]:+${why[$package]}, }$name"
        done
    done
    for package in "${order[@]}"; do
        case $package in
            wine*) entries+=("$package|runs ${why[$package]}") ;;
            libbenchmark-dev) entries+=("$package|builds the microbenchmark of ${why[$package]}") ;;
            *) entries+=("$package|builds ${why[$package]}") ;;
        esac
    done
    # Nothing at all for none: an empty line would be read as a package with no name.
    [ ${#entries[@]} -eq 0 ] || printf '%s\n' "${entries[@]}"
}

# A message on standard error, wrapped between words as the runner's own lines are: at the
# terminal's width where standard error is one, at 80 columns in a pipe or a log.
say() {
    local width=80
    if [ -t 2 ]; then
        width=$(stty size <&2 2>/dev/null | cut -d ' ' -f 2)
        [[ $width =~ ^[0-9]+$ ]] && [ "$width" -gt 20 ] || width=80
    fi
    # Broken between words only, so that a path is never cut; a line keeps its indent.
    printf '%s: %s\n' "${0##*/}" "$*" | awk -v width="$width" '{
        match($0, /^ */); indent = substr($0, 1, RLENGTH); n = split($0, words, " "); line = ""
        for (i = 1; i <= n; i++) {
            if (line == "") line = indent words[i]
            else if (length(line) + 1 + length(words[i]) <= width) line = line " " words[i]
            else { print line; line = indent words[i] }
        }
        print line
    }' >&2
}
die() { say "$*"; exit 1; }

# The names given, or without any the programs tools/bench compares; each must be a row of
# the list. Sets NAMES.
chosen_programs() {
    program_list
    if [ $# -eq 0 ]; then
        mapfile -t NAMES < <(programs_in deliverable default)
    else
        NAMES=("$@")
    fi
    check_programs "${NAMES[@]}"
}

# Each name must be a row of the list.
check_programs() {
    local name
    program_list
    for name in "$@"; do
        [ -n "${PROGRAM_SET[$name]:-}" ] ||
            die "no program named $name in tools/programs.md; it lists: ${PROGRAMS[*]}"
    done
}

installed() { [ "$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null)" = "install ok installed" ]; }

# Every row with the version of its compiler here, and whether its packages are installed:
# two lines a program, so that it fits 80 columns.
list_programs() {
    local name compiler version missing package packages
    program_list
    for name in "${PROGRAMS[@]}"; do
        compiler=${PROGRAM_COMPILER[$name]}
        version="$compiler: not installed"
        if command -v "$compiler" >/dev/null 2>&1; then
            version=$("$compiler" --version 2>/dev/null | head -n 1)
        fi
        [ -z "${PROGRAM_RUNTIME[$name]}" ] || version="$version, on ${PROGRAM_RUNTIME[$name]}"
        missing=()
        read -r -a packages <<<"${PROGRAM_PACKAGES[$name]}"
        for package in "${packages[@]}"; do installed "$package" || missing+=("$package"); done
        printf '%-16s %-12s %-10s %s\n    %s\n' "$name" "${PROGRAM_SET[$name]}" "${PROGRAM_RUNS_ON[$name]}" \
            "$([ ${#missing[@]} -eq 0 ] && echo "packages installed" || echo "missing: ${missing[*]}")" "$version"
    done
}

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

# Every way out of need_packages ends in this one message: the reason, then each missing
# package and what it is for.
cannot() {
    local reason=$1
    shift
    die "cannot install the packages below: $reason
$(printf '%s\n' "$@")"
}

# The same after apt-get has run, pointing at what it said: apt_failed LOG REASON LINE...
apt_failed() {
    local log=$1 reason=$2
    shift 2
    cannot "$reason (apt-get's words are in $log; the last of them: $(tail -n 1 "$log"))" "$@"
}

# need_packages ENTRY... with ENTRY as in the lists above. Installs what is missing, or
# stops with one message naming each missing package and what it is for, and why it
# could not be installed.
need_packages() {
    local entry missing=() reasons=() log
    for entry in "$@"; do
        installed "${entry%%|*}" || { missing+=("${entry%%|*}"); reasons+=("  ${entry%%|*}: ${entry#*|}"); }
    done
    [ ${#missing[@]} -eq 0 ] && return 0

    if ! command -v dpkg-query >/dev/null 2>&1 || ! command -v apt-get >/dev/null 2>&1; then
        cannot "this machine has no apt-get; install these or their equivalents" "${reasons[@]}"
    fi
    can_be_root ||
        cannot "installing needs root, and this is neither root nor has sudo; as root, run:
  apt-get install ${missing[*]}" "${reasons[@]}"

    log=$(mktemp "${TMPDIR:-/tmp}/sieve-bench-apt.XXXXXX") ||
        cannot "no temporary file for apt-get's log" "${reasons[@]}"
    say "installing ${missing[*]}"
    if [[ " ${missing[*]} " == *":i386 "* ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
        # Wine's 32-bit part is an i386 package, which Debian offers only once asked to,
        # and only after the package lists have been read again.
        as_root dpkg --add-architecture i386 >>"$log" 2>&1 ||
            apt_failed "$log" "dpkg could not add the i386 architecture" "${reasons[@]}"
        as_root apt-get update -q >>"$log" 2>&1 ||
            apt_failed "$log" "apt-get update failed after adding the i386 architecture (is the archive reachable?)" \
                "${reasons[@]}"
    fi
    if ! apt_install "${missing[@]}" >>"$log" 2>&1; then
        # A stale package list is the usual reason; refresh it once and try again.
        as_root apt-get update -q >>"$log" 2>&1 ||
            apt_failed "$log" "apt-get update failed (is the archive reachable?)" "${reasons[@]}"
        apt_install "${missing[@]}" >>"$log" 2>&1 ||
            apt_failed "$log" "apt-get install failed" "${reasons[@]}"
    fi
    # apt-get can succeed without installing what was asked (a package held back, say).
    for entry in "${missing[@]}"; do
        installed "$entry" ||
            apt_failed "$log" "apt-get finished, but $entry is still not installed" "${reasons[@]}"
    done
    rm -f "$log"
}

# forget_moved_build DIR: a build folder configured in another place (a checkout copied
# with cp -a, or moved) is one CMake refuses to configure again, its cache naming the old
# folder; its cache is set aside, saying so, and it is configured afresh here. What it
# built stays, for the build to bring up to date.
forget_moved_build() {
    local dir=$1 made here there
    [ -f "$dir/CMakeCache.txt" ] || return 0
    made=$(sed -n 's/^CMAKE_CACHEFILE_DIR:INTERNAL=//p' "$dir/CMakeCache.txt")
    [ -n "$made" ] || return 0
    here=$(cd "$dir" && pwd -P)
    there=$( (cd "$made" 2>/dev/null && pwd -P) || printf '%s' "$made")
    [ "$here" != "$there" ] || return 0
    say "${dir#"$TOP"/} was configured in $made: configuring it again here"
    rm -rf "$dir/CMakeCache.txt" "$dir/CMakeFiles"
}

# configure_and_build NAME [CMAKE-ARGS...]: configures the program's build, or the sanitizer
# build for "sanitize", and builds it. CMake reads the presets from the directory it runs
# in, so it runs in the project's. Warnings are errors for every caller alike: a flag that
# differed between tools/bench and tools/test would compile every file again each time
# one ran after the other, and what is compared is then what is tested.
configure_and_build() {
    local name=$1 preset=program
    shift
    [ "$name" != sanitize ] || preset=sanitize
    forget_moved_build "$TOP/build/$name"
    say "building $name"
    (cd "$TOP" && BENCH_PROGRAM=$name cmake --preset "$preset" --log-level=WARNING \
        -DCMAKE_COMPILE_WARNING_AS_ERROR=ON "$@" >/dev/null) ||
        die "configuring $name failed"
    (cd "$TOP" && BENCH_PROGRAM=$name cmake --build --preset "$preset") || die "building $name failed"
}
