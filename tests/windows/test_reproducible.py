"""Building the deliverable again from a copy of the tree in another place gives the very
same file."""

import hashlib
import shutil
import subprocess


def sha256(path):
    return hashlib.sha256(path.read_bytes()).hexdigest()


def test_second_build_elsewhere_is_bit_identical(option, tmp_path_factory):
    source = option("--source-dir")
    # Inside this build's tree, at a path of another length, so any embedded path shows.
    elsewhere = option("--binary-dir") / "reproducible-check" / "another-checkout"
    shutil.rmtree(elsewhere.parent, ignore_errors=True)
    shutil.copytree(source, elsewhere,
                    ignore=shutil.ignore_patterns(".git", "build", "dist", "__pycache__"))
    build = elsewhere / "out"
    defines = [f"-D{d}" for d in option("--define")]
    configure = [option("--cmake"), "-G", "Ninja", "-S", str(elsewhere), "-B", str(build),
                 f"-DBENCH_DIST_DIR={elsewhere / 'dist'}", "-DBENCH_TESTS=OFF", "-DBENCH_MICROBENCH=OFF", *defines]
    for command in (configure, [option("--cmake"), "--build", str(build), "--target", "bench"]):
        done = subprocess.run(command, capture_output=True, text=True)
        assert done.returncode == 0, done.stdout + done.stderr

    again = build / option("--program").name
    assert sha256(again) == sha256(option("--program"))
    shutil.rmtree(elsewhere.parent)
