#!/usr/bin/env python3
"""Runs again, without the rights that ignore file modes, the tests that
skipped for having them.

A test of what an unreadable file or a read-only folder refuses cannot see the
refusal as root, and skips with a reason that says "rights that ignore"
modes. When the suite ran as root, this reads ctest's JUnit report, finds those
cases and runs each again as USER (an unprivileged account), or, when that
user cannot reach the build tree, as root without the capabilities that
override modes. A case that fails or skips again fails the run.

Usage: scripts/unprivileged_tests.py BUILD JUNIT_XML [USER]
       scripts/unprivileged_tests.py [--help | --version]

It reads no environment variables of its own; the cases it runs get the
environment ctest gives them, with HOME and TMPDIR in a new scratch folder.
"""
import json
import os
import pwd
import shutil
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

REASON = "rights that ignore"
NO_OVERRIDE = ["setpriv", "--inh-caps=-dac_override,-dac_read_search",
               "--bounding-set=-dac_override,-dac_read_search", "--"]


SCRATCH_PREFIX = "qm-unprivileged-"


def sweep_ended_scratches():
    """Takes away the scratch folders of runs that were killed before they
    could remove their own: each is named after the process that made it."""
    top = tempfile.gettempdir()
    for name in os.listdir(top):
        if not name.startswith(SCRATCH_PREFIX):
            continue
        owner = name[len(SCRATCH_PREFIX):].split("-", 1)[0]
        if not owner.isdigit() or int(owner) == os.getpid():
            continue
        try:
            os.kill(int(owner), 0)
            continue  # its run is still going
        except ProcessLookupError:
            pass
        except PermissionError:
            continue
        shutil.rmtree(os.path.join(top, name), ignore_errors=True)


def skipped_for_rights(junit):
    names = []
    for case in ET.parse(junit).getroot().iter("testcase"):
        out = case.findtext("system-out") or ""
        if case.find("skipped") is not None and REASON in out:
            names.append(case.get("name"))
    return names


def test_commands(build):
    shown = subprocess.run(["ctest", "--show-only=json-v1"], cwd=build, check=True,
                           capture_output=True, text=True).stdout
    found = {}
    for test in json.loads(shown).get("tests", []):
        if "command" not in test:
            continue
        props = {p["name"]: p["value"] for p in test.get("properties", [])}
        env = {}
        for item in props.get("ENVIRONMENT", []):
            key, _, value = item.partition("=")
            env[key] = value
        found[test["name"]] = (test["command"], props.get("WORKING_DIRECTORY", build), env)
    return found


def as_user(user):
    """The setpriv prefix for USER, or None when there is no such account."""
    if not user:
        return None
    try:
        entry = pwd.getpwnam(user)
    except KeyError:
        return None
    return ["setpriv", f"--reuid={entry.pw_uid}", f"--regid={entry.pw_gid}", "--clear-groups", "--"], entry


def reaches(prefix, command, cwd):
    probe = prefix + ["sh", "-c", 'cd "$1" && test -x "$2"', "sh", cwd, command[0]]
    return subprocess.run(probe, capture_output=True).returncode == 0


def project_version():
    """The version in the project() line of CMakeLists.txt, as the other scripts answer it."""
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    with open(os.path.join(root, "CMakeLists.txt"), encoding="utf-8") as top:
        for line in top:
            if line.startswith("project(quillmere VERSION "):
                return line.split()[2]
    return "unknown"


def main():
    args = sys.argv[1:]
    # Help and the version win wherever they stand; any other option, or a
    # word past USER, is refused before anything runs.
    if "-h" in args or "--help" in args:
        print(__doc__.strip())
        return 0
    if "--version" in args:
        print(f"quillmere {project_version()}")
        return 0
    unknown = [a for a in args if a.startswith("-")] + args[3:]
    if unknown:
        print(f"unprivileged_tests.py: unknown argument {unknown[0]!r}", file=sys.stderr)
    if unknown or len(args) < 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    build, junit = sys.argv[1], sys.argv[2]
    user = sys.argv[3] if len(sys.argv) > 3 else ""
    sweep_ended_scratches()
    names = skipped_for_rights(junit)
    if not names:
        return 0
    commands = test_commands(build)
    account = as_user(user)
    failed = []
    for name in names:
        command, cwd, extra_env = commands[name]
        scratch = tempfile.mkdtemp(prefix=f"{SCRATCH_PREFIX}{os.getpid()}-")
        if account and reaches(account[0], command, cwd):
            prefix, who = account[0], user
            os.chown(scratch, account[1].pw_uid, account[1].pw_gid)
        else:
            prefix, who = NO_OVERRIDE, "root without mode overrides"
        env = dict(os.environ, **extra_env, HOME=scratch, TMPDIR=scratch)
        try:
            run = subprocess.run(prefix + command, cwd=cwd, env=env, capture_output=True, text=True, timeout=900)
            output = run.stdout + run.stderr
            passed = run.returncode == 0 and "[  SKIPPED ]" not in output and "[  PASSED  ] 1 test" in output
        except subprocess.TimeoutExpired as e:
            output, passed = f"timed out after {e.timeout} s", False
        finally:
            shutil.rmtree(scratch, ignore_errors=True)
        print(f"[unprivileged] {name} as {who}: {'passed' if passed else 'FAILED'}")
        if not passed:
            print(output)
            failed.append(name)
    if failed:
        print(f"[unprivileged] {len(failed)} of {len(names)} failed: {' '.join(failed)}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
