"""Readies the build's own Wine prefix before any test runs a Windows program, and checks
that Wine can run programs of the width under test.

A new prefix takes seconds to create and announces itself on standard error; doing that
here keeps both out of the tests that time and compare the programs' output. Wine without
its 32-bit part runs a 32-bit program as if it printed nothing and succeeded, so that case
is caught here with a message saying how to add the missing part.

Usage: wine_prefix.py BITS   (with WINEPREFIX and WINEDEBUG set by the caller)
"""

import os
import shutil
import subprocess
import sys

ADD_WINE32 = ("dpkg --add-architecture i386 && apt-get update && apt-get install wine32:i386"
              "  (as root, or each through sudo)")


def run(command):
    return subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, timeout=300)


def main():
    bits = sys.argv[1]
    wine = shutil.which("wine")
    if wine is None:
        sys.exit("Wine is not installed: install Debian's wine and wine64")
    if "WINEPREFIX" not in os.environ:
        sys.exit("WINEPREFIX is not set: run this through ctest")
    boot = run([wine, "wineboot", "--init"])
    if boot.returncode != 0:
        sys.exit(f"wineboot failed with status {boot.returncode}: {boot.stderr.decode(errors='replace')}")
    # The prefix is only complete once its server has finished updating it.
    run(["wineserver", "--wait"])

    # cmd.exe from the prefix's 32-bit or 64-bit system folder proves that width runs.
    folder = "syswow64" if bits == "32" else "system32"
    probe = run([wine, f"C:\\windows\\{folder}\\cmd.exe", "/c", "echo", "ready"])
    if b"ready" not in probe.stdout:
        if bits == "32":
            sys.exit(f"Wine cannot run 32-bit programs here; add its 32-bit part: {ADD_WINE32}")
        sys.exit(f"Wine cannot run 64-bit programs here: {probe.stderr.decode(errors='replace')}")


if __name__ == "__main__":
    main()
