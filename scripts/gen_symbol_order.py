#!/usr/bin/env python3
"""Makes the agent's symbol ordering file from a profiled run.

  gen_symbol_order.py [AGENT] [--out FILE] [--cycles N] [--tasks N]

Runs AGENT (default build-bench/vantu-agent, the optimised build of
`make bench`) under valgrind's callgrind for a few one-second cycles against
the loopback backend of bench/compare.py, once over HTTP and once over HTTPS
(the test CA trusted through a copy of /etc/ssl/certs in a mount namespace),
with tasks handed out in between, exactly as the footprint benchmark runs it;
then writes every function of the agent's own binary that ran, one mangled
name a line, sorted, to FILE (default src/agent/symbol_order.txt). The link
(src/CMakeLists.txt) puts those functions next to each other with lld's
--symbol-ordering-file. Functions of the shared libraries (libc, libssl,
libcrypto) are not the binary's and are left out.

Make it again after changes that rename or add much of what runs in a cycle;
tests/agent/symbol_order_test.sh fails when more than a fifth of the names
are gone. valgrind: `bash scripts/setup.sh profile`.
"""
import argparse
import glob
import os
import re
import shutil
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "bench"))
import compare  # noqa: E402  (the footprint benchmark's backend, CA and runner)

# A symbol as the linker names it; callgrind's own names for code without a
# symbol (0x...) and anything else are left out.
SYMBOL = re.compile(r"^[A-Za-z_.$][A-Za-z0-9_.$@]*$")


def functions_run(profile, binary):
    """The names of the functions of binary that ran, from a callgrind file
    written with --compress-strings=no."""
    names, obj = set(), None
    with open(profile, errors="replace") as f:
        for line in f:
            if line.startswith("ob="):
                obj = line[3:].strip()
            elif line.startswith("fn=") and obj and os.path.realpath(obj) == binary:
                name = line[3:].strip()
                if SYMBOL.match(name):
                    names.add(name)
    return names


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("agent", nargs="?", default=os.path.join(ROOT, "build-bench", "vantu-agent"))
    ap.add_argument("--out", default=os.path.join(ROOT, "src", "agent", "symbol_order.txt"))
    ap.add_argument("--cycles", type=int, default=16)
    ap.add_argument("--tasks", type=int, default=2)
    args = ap.parse_args()
    binary = os.path.realpath(args.agent)
    if not os.access(binary, os.X_OK):
        sys.exit("gen_symbol_order: %s is not an executable (build it first)" % args.agent)
    valgrind = shutil.which("valgrind")
    if valgrind is None:
        sys.exit("gen_symbol_order: valgrind not found (bash scripts/setup.sh profile)")

    names = set()
    with tempfile.TemporaryDirectory(prefix="vantu-order-") as workdir:
        ca = compare.TestCA(workdir)
        for scheme in ("http", "https"):
            out = os.path.join(workdir, "callgrind.%s" % scheme)
            wrapper = [valgrind, "--tool=callgrind", "--quiet", "--compress-strings=no",
                       "--compress-pos=no", "--demangle=no", "--callgrind-out-file=" + out]
            run = compare.AgentRun("agent", binary, scheme, args.cycles, args.tasks, ca,
                                   wrapper=wrapper, timeout=60)
            run.finish()
            profiles = glob.glob(out + "*")
            if not profiles:
                sys.exit("gen_symbol_order: callgrind wrote no profile over %s" % scheme)
            for p in profiles:
                got = functions_run(p, binary)
                print("%s: %d functions of the agent ran" % (scheme, len(got)))
                names |= got
    with open(args.out, "w") as f:
        f.write("".join(n + "\n" for n in sorted(names)))
    print("wrote %d names to %s" % (len(names), os.path.relpath(args.out, ROOT)))


if __name__ == "__main__":
    main()
