"""Readies the build's own Wine prefix before any test runs a Windows program: a prefix of
the program's width, set to the oldest Windows the deliverables claim, so that every test
runs them there.

A new prefix takes seconds to create and announces itself on standard error; doing that
here keeps both out of the tests that time and compare the programs' output. Wine without
its 32-bit part cannot make a 32-bit prefix, or runs a 32-bit program as if it printed
nothing and succeeded, so that case is caught here with a message saying how to add the
missing part.

Usage: wine_prefix.py BITS   (with WINEPREFIX, WINEARCH and WINEDEBUG set by the caller)
"""

import os
import shutil
import subprocess
import sys

ADD_WINE32 = ("dpkg --add-architecture i386 && apt-get update && apt-get install wine32:i386"
              "  (as root, or each through sudo)")
# Wine's names for Windows XP, 32-bit and x64 Edition, and what `ver` then reports.
OLDEST = {"32": ("winxp", "5.1"), "64": ("winxp64", "5.2")}


def run(command):
    return subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, timeout=300)


def text(done):
    return (done.stdout + done.stderr).decode(errors="replace").strip()


def main():
    bits = sys.argv[1]
    wine = shutil.which("wine")
    if wine is None:
        sys.exit("Wine is not installed: install Debian's wine and wine64")
    if "WINEPREFIX" not in os.environ:
        sys.exit("WINEPREFIX is not set: run this through ctest")
    missing_wine32 = f"Wine cannot run 32-bit programs here; add its 32-bit part: {ADD_WINE32}"
    boot = run([wine, "wineboot", "--init"])
    if boot.returncode != 0:
        sys.exit(missing_wine32 if bits == "32" else f"wineboot failed with status {boot.returncode}: {text(boot)}")
    version, number = OLDEST[bits]
    setting = run([wine, "reg", "add", r"HKCU\Software\Wine", "/v", "Version", "/d", version, "/f"])
    if setting.returncode != 0:
        sys.exit(f"could not set the prefix to {version}: {text(setting)}")
    # The prefix is only complete once its server has finished updating it.
    run(["wineserver", "--wait"])

    # cmd.exe of the prefix's own width proves that width runs, and says which Windows
    # the prefix now plays.
    probe = run([wine, "cmd.exe", "/c", "ver"])
    if b"Windows" not in probe.stdout:
        sys.exit(missing_wine32 if bits == "32" else f"Wine cannot run 64-bit programs here: {text(probe)}")
    if f" {number}.".encode() not in probe.stdout:
        sys.exit(f"the prefix reports {text(probe)!r}, not Windows {number}")


if __name__ == "__main__":
    main()
