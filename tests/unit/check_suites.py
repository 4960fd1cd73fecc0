#!/usr/bin/env python3
"""Fails unless the unit binary's suites are exactly the ones given: the build
makes one test per suite from the sources' TEST lines, and a suite it missed
would never run."""
import shlex, subprocess, sys


def main():
    args = sys.argv[1:]
    runner = []
    if args[:1] == ["--runner"]:
        runner, args = shlex.split(args[1]), args[2:]
    binary, expected = args[0], set(args[1:])
    listing = subprocess.run(runner + [binary, "--gtest_list_tests"], capture_output=True, text=True, check=True)
    found = {line[:-1] for line in listing.stdout.splitlines() if line and not line[0].isspace() and line.endswith(".")}
    if not found or found != expected:
        sys.exit("suites in the binary but not tested: %s; tested but not in the binary: %s"
                 % (sorted(found - expected) or "none", sorted(expected - found) or "none"))
    print("%d suites" % len(found))


main()
