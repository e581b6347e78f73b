#!/usr/bin/env python3
"""Compiler and linker launcher of scripts/build-cost.

Runs the command it is given and appends one line to the file named by
KIT_BUILD_COST_LOG: user CPU seconds, system CPU seconds, peak memory in KB
and the output file (the argument after -o). The command's exit status is
passed on.
"""
import os
import sys


def main():
    args = sys.argv[1:]
    out = args[args.index("-o") + 1] if "-o" in args[:-1] else "?"
    pid = os.fork()
    if pid == 0:
        try:
            os.execvp(args[0], args)
        finally:
            os._exit(127)
    _, status, usage = os.wait4(pid, 0)
    log = os.environ.get("KIT_BUILD_COST_LOG")
    if log:
        with open(log, "a") as f:
            f.write("%.2f %.2f %d %s\n" % (usage.ru_utime, usage.ru_stime, usage.ru_maxrss, out))
    sys.exit(os.waitstatus_to_exitcode(status) if hasattr(os, "waitstatus_to_exitcode")
             else (status >> 8))


if __name__ == "__main__":
    main()
