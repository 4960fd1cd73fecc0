#!/usr/bin/env python3
"""The set-up of the tests that run the glTF validator under node: unless
node_modules here holds what the checked-in lock file pins and the validator
runs, npm installs it again from that lock file (npm ci, from the npm
registry). ctest runs it before any test that needs it, however the tests are
started; two runs at once take turns."""
import fcntl, json, os, shutil, struct, subprocess, sys

HERE = os.path.dirname(os.path.abspath(__file__))
# The smallest binary glTF file: a header and a JSON chunk naming the version.
ASSET = b'{"asset":{"version":"2.0"}}'
ASSET += b" " * (-len(ASSET) % 4)
TINY = b"glTF" + struct.pack("<III", 2, 20 + len(ASSET), len(ASSET)) + b"JSON" + ASSET


def pinned(lock):
    """What a lock file says of each package: name, version and integrity."""
    with open(lock) as f:
        packages = json.load(f)["packages"]
    return {k: [v.get(f) for f in ("name", "version", "integrity")] for k, v in packages.items() if k}


def installed():
    """npm writes its record of node_modules (node_modules/.package-lock.json)
    at the end of a complete install: a killed one leaves none, and an older
    one differs from a lock file changed since."""
    try:
        return pinned(os.path.join(HERE, "node_modules", ".package-lock.json")) == pinned(
            os.path.join(HERE, "package-lock.json"))
    except (OSError, ValueError, LookupError, TypeError, AttributeError):
        return False


def runs():
    """Whether the validator finds no error in the smallest file."""
    r = subprocess.run(["node", os.path.join(HERE, "validate.js"), "/dev/stdin"], input=TINY, capture_output=True)
    try:
        return r.returncode == 0 and json.loads(r.stdout)["errors"] == 0
    except ValueError:
        return False


def main():
    # A lock on the directory itself: npm ci empties node_modules first, so a
    # second run must not look at it, nor start its own, meanwhile.
    fd = os.open(HERE, os.O_RDONLY)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        npm = shutil.which("npm")
        if not npm or not shutil.which("node"):
            print("node and npm are missing: scripts/install-deps installs them")
            return 1
        if installed() and runs():
            print("gltf-validator is there, as the lock file pins it, and runs")
            return 0
        r = subprocess.run([npm, "ci", "--no-audit", "--no-fund"], cwd=HERE, stdin=subprocess.DEVNULL)
        if r.returncode:
            print("npm ci failed (%d): the validator comes from the npm registry" % r.returncode)
            return r.returncode
        if not runs():
            print("gltf-validator, installed again, does not run")
            return 1
        print("gltf-validator installed again from the lock file")
        return 0
    finally:
        os.close(fd)


if __name__ == "__main__":
    sys.exit(main())
