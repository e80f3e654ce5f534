#!/usr/bin/env python3
"""Runs a command while all but a few of the user's file-change notification
instances (inotify) are held, as on a desktop whose limit is nearly spent by
other programs.

Usage: under_notification_limit.py [--left N] -- <command> [<argument>...]

N (16 unless told) instances of the user's limit stay free for the command
and anything else the user runs meanwhile; the held ones are released when
the command ends, and its exit code is this script's. With --left 1 and a
test program that starts no other program, the run passes only if the whole
program waits on at most one instance, however many waits it runs.
"""

import ctypes
import os
import subprocess
import sys

IN_CLOEXEC = 0o2000000


def user_instances():
    """Instances held by this user's processes (those whose descriptors
    can be read)."""
    n = 0
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.stat(f"/proc/{pid}").st_uid != os.geteuid():
                continue
            for fd in os.listdir(f"/proc/{pid}/fd"):
                try:
                    n += os.readlink(f"/proc/{pid}/fd/{fd}") == "anon_inode:inotify"
                except OSError:
                    pass  # closed while counted
        except OSError:
            pass  # the process ended while counted
    return n


def main(argv):
    left = 16
    if argv[:1] == ["--left"]:
        left, argv = int(argv[1]), argv[2:]
    if argv[:1] != ["--"] or len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    command = argv[1:]
    with open("/proc/sys/fs/inotify/max_user_instances") as f:
        limit = int(f.read())
    libc = ctypes.CDLL(None, use_errno=True)
    held = []
    for _ in range(max(0, limit - user_instances() - left)):
        fd = libc.inotify_init1(IN_CLOEXEC)
        if fd < 0:
            # Others took some since the count: `left` stay free all the same.
            given_back = held[len(held) - min(left, len(held)):]
            for fd in given_back:
                os.close(fd)
            del held[len(held) - len(given_back):]
            break
        held.append(fd)
    print(f"under_notification_limit: holding {len(held)} of {limit} instances, "
          f"{limit - user_instances()} free", file=sys.stderr)
    try:
        return subprocess.call(command)
    finally:
        for fd in held:
            os.close(fd)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
