#!/usr/bin/env python3
"""The set-up of the tests that run the glTF validator under node: where
node_modules here does not hold it, npm installs it from the checked-in lock
file (npm ci, from the npm registry). ctest runs it before any test that
needs it, however the tests are started; two runs at once take turns."""
import fcntl, os, shutil, subprocess, sys

HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    # A lock on the directory itself: npm ci empties node_modules first, so a
    # second run must not look at it, nor start its own, meanwhile.
    fd = os.open(HERE, os.O_RDONLY)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        if os.path.isfile(os.path.join(HERE, "node_modules", "gltf-validator", "package.json")):
            print("gltf-validator is there")
            return 0
        npm = shutil.which("npm")
        if not npm or not shutil.which("node"):
            print("node and npm are missing: scripts/install-deps installs them")
            return 1
        r = subprocess.run([npm, "ci", "--no-audit", "--no-fund"], cwd=HERE, stdin=subprocess.DEVNULL)
        if r.returncode:
            print("npm ci failed (%d): the validator comes from the npm registry" % r.returncode)
        return r.returncode
    finally:
        os.close(fd)


if __name__ == "__main__":
    sys.exit(main())
