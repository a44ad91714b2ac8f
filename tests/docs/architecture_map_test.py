#!/usr/bin/env python3
"""docs/architecture.md names only what exists.

The map's convention, checked here (its first lines say the same):
  - a path in backticks that starts with one of the repository's folders
    (src/ tools/ tests/ bench/ docs/ scripts/ cmake/) exists; `a.{h,cc}`
    stands for a.h and a.cc, a `*` is a glob that must match, and a path
    holding a <placeholder> is an example, not checked;
  - a name in backticks that starts with vantu_ or vantu- (its first word)
    is a CMake target, test or function of the tree;
  - "`Name` in `path`" says that file holds Name (the part after the last
    "::", without "()");
  - every thread in a list of threads (a "- **name**" item under a heading
    with "thread" in it) says where it starts as "`Name` in `path`";
  - no file includes a header of another library's internal/ folder by
    its path (those headers are on their own library's include path alone).

  architecture_map_test.py REPO_ROOT [MAP]
Prints each fault as "MAP:line: ..." and exits 1 when there is one.
"""

import glob
import itertools
import pathlib
import re
import sys

TOP = ("src/", "tools/", "tests/", "bench/", "docs/", "scripts/", "cmake/")


def expand(path):
    """a.{h,cc} -> [a.h, a.cc]"""
    m = re.search(r"\{([^{}]*)\}", path)
    if not m:
        return [path]
    return list(
        itertools.chain.from_iterable(
            expand(path[: m.start()] + alt + path[m.end() :]) for alt in m.group(1).split(",")
        )
    )


def cmake_names(root):
    names = set()
    for f in itertools.chain([root / "CMakeLists.txt"], root.glob("**/CMakeLists.txt")):
        if "build" in f.relative_to(root).parts[:1]:
            continue
        text = f.read_text(encoding="utf-8")
        for m in re.finditer(
            r"\b(?:add_library|add_executable|vantu_module|add_custom_target)\(\s*([\w.+-]+)", text
        ):
            names.add(m.group(1))
        for m in re.finditer(r"\bvantu_test\(\s*(\w+)", text):
            names.add(f"vantu_{m.group(1)}_test")
        for m in re.finditer(r"\badd_test\(\s*NAME\s+([\w.+-]+)", text):
            names.add(m.group(1))
        for m in re.finditer(r"\bfunction\(\s*(\w+)", text):
            names.add(m.group(1))
    return names


def exists(root, path):
    for p in expand(path.rstrip("/")):
        if any(c in p for c in "*?["):
            if not glob.glob(str(root / p)):
                return False
        elif not (root / p).exists():
            return False
    return True


def holds(root, path, name):
    symbol = name.removesuffix("()").split("::")[-1]
    for p in expand(path):
        f = root / p
        pattern = r"(?<!\w)" + re.escape(symbol) + r"(?!\w)"
        if not f.is_file() or not re.search(pattern, f.read_text("utf-8")):
            return False
    return True


def internal_includes(root):
    """Includes of an internal/ header by its path, anywhere in the code."""
    faults = []
    for top in ("src", "tools", "tests", "bench"):
        for f in sorted((root / top).rglob("*")):
            if f.suffix not in (".cc", ".h", ".inc") or not f.is_file():
                continue
            for n, line in enumerate(f.read_text("utf-8", errors="replace").splitlines(), 1):
                if re.match(r'\s*#\s*include\s+["<][^">]*internal/', line):
                    faults.append(f"{f.relative_to(root)}:{n}: includes an internal header by its path")
    return faults


def check(root, map_path):
    targets = cmake_names(root)
    faults = []
    heading = ""
    lines = map_path.read_text(encoding="utf-8").splitlines()
    in_code = False
    for n, line in enumerate(lines, 1):
        where = f"{map_path.name}:{n}"
        if line.startswith("```"):
            in_code = not in_code
            continue
        if in_code:
            continue
        if line.startswith("#"):
            heading = line
        for m in re.finditer(r"`([^`]+)`", line):
            token = m.group(1)
            if "<" in token or token.startswith("vantu_test("):
                continue
            if token.startswith(TOP) and " " not in token and not exists(root, token):
                faults.append(f"{where}: no such path `{token}`")
            word = token.split()[0]
            if re.fullmatch(r"vantu[_-][\w-]+", word) and word not in targets:
                faults.append(f"{where}: no CMake target or test `{word}`")
    # "`Name` in `path`", also where a line break falls inside it.
    prose = "\n".join("" if l.startswith("    ") else l for l in lines)
    for m in re.finditer(r"`([^`\n]+)`\s+in\s+`([^`\n]+)`", prose):
        name, path = m.groups()
        if path.startswith(TOP) and exists(root, path) and not holds(root, path, name):
            n = prose.count("\n", 0, m.start()) + 1
            faults.append(f"{map_path.name}:{n}: `{path}` holds no `{name}`")
    # Threads: each item of a list under a heading about threads, with its
    # continuation lines, names where it starts.
    heading = ""
    item = None
    items = []
    for n, line in enumerate(lines, 1):
        if line.startswith("#"):
            heading = line
            item = None
            continue
        m = re.match(r"- \*\*([^*]+)\*\*", line)
        if m and "thread" in heading.lower():
            item = [n, m.group(1), line]
            items.append(item)
        elif item is not None and line.startswith("  "):
            item[2] += " " + line.strip()
        else:
            item = None
    for n, name, text in items:
        if not re.search(r"`[^`]+` in `[^`]+`", text):
            faults.append(
                f"{map_path.name}:{n}: the thread **{name}** does not say where it starts "
                "(\"`Name` in `path`\")"
            )
    return faults + internal_includes(root)


def main(argv):
    root = pathlib.Path(argv[1] if len(argv) > 1 else ".").resolve()
    map_path = pathlib.Path(argv[2]) if len(argv) > 2 else root / "docs/architecture.md"
    faults = check(root, map_path)
    for f in faults:
        print(f)
    if faults:
        print(f"architecture map: {len(faults)} name(s) that do not exist (above)", file=sys.stderr)
        return 1
    print("architecture map: every path, target and thread it names exists")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
