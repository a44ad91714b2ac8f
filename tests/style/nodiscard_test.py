#!/usr/bin/env python3
"""Every fallible function is [[nodiscard]] on its declaration.

Reads the headers under the given folders (src/ by default) and prints each
function declared there that returns std::expected<...> or an Error
(vantu::Error, platform::Error) by value without [[nodiscard]] in front of
it, as "path:line: name"; exits 1 when there is one. A reference or pointer
to an Error (an accessor) is not a fallible function.

  nodiscard_test.py [--sources] REPO_ROOT [FOLDER...]

With --sources the .cc files are read too, for the functions they declare
for themselves (file-local helpers, the methods of a file-local class): a
definition whose name no header declares as a fallible function.
"""

import pathlib
import re
import sys

SPECIFIERS = {"static", "virtual", "inline", "constexpr", "friend", "extern", "explicit"}


def blank_comments_and_strings(text):
    """The text with comments, string and character literals and
    preprocessor lines blanked to spaces, line breaks kept."""
    out = []
    i, n = 0, len(text)
    line_start = True
    while i < n:
        c = text[i]
        if line_start and c == "#":
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
            continue
        if c == "\n":
            line_start = True
            out.append(c)
            i += 1
            continue
        if not c.isspace():
            line_start = False
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c in "\"'":
            m = re.match(r'R"([^(]*)\(', text[i - 1 : i + 20]) if c == '"' and i > 0 and text[i - 1] == "R" else None
            if m:
                end = text.find(")" + m.group(1) + '"', i)
                j = n if end < 0 else end + len(m.group(1)) + 2
            else:
                j = i + 1
                while j < n and text[j] != c:
                    j += 2 if text[j] == "\\" else 1
                j += 1
            out.append(c + re.sub(r"[^\n]", " ", text[i + 1 : j - 1]) + c)
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def skip_balanced(s, i, open_c="<", close_c=">"):
    """Index just past the bracket that closes the one at s[i]."""
    depth = 0
    while i < len(s):
        if s[i] == open_c:
            depth += 1
        elif s[i] == close_c:
            depth -= 1
            if depth == 0:
                return i + 1
        i += 1
    return -1


IDENT = re.compile(r"\s*([A-Za-z_]\w*)")
ERROR_TYPE = re.compile(r"(?:(?:vantu|platform)::)?Error\b")
DECLARATOR = re.compile(r"\s+([A-Za-z_]\w*(?:::[A-Za-z_]\w*)*)\s*\(")


def unmarked(chunk):
    """The function name when `chunk` (one declaration's text up to its ';'
    or '{') declares a fallible function without [[nodiscard]], else None."""
    s = chunk.strip()
    attrs = []
    while True:
        m = re.match(r"(public|private|protected)\s*:(?!:)\s*", s)
        if m:
            s = s[m.end() :]
            continue
        if s.startswith("template"):
            k = s.find("<")
            end = skip_balanced(s, k) if k >= 0 else -1
            if end < 0:
                return None
            s = s[end:].lstrip()
            continue
        if s.startswith("[["):
            end = s.find("]]")
            if end < 0:
                return None
            attrs.append(s[: end + 2])
            s = s[end + 2 :].lstrip()
            continue
        m = IDENT.match(s)
        if m and m.group(1) in SPECIFIERS:
            s = s[m.end() :].lstrip()
            continue
        break
    if s.startswith("std::expected<"):
        end = skip_balanced(s, len("std::expected"))
        if end < 0:
            return None
        rest = s[end:]
    else:
        m = ERROR_TYPE.match(s)
        if not m:
            return None
        rest = s[m.end() :]
    m = DECLARATOR.match(rest)
    if not m or m.group(1) in ("operator",):
        return None
    return m.group(1), any("nodiscard" in a for a in attrs)


def check_file(path):
    text = blank_comments_and_strings(path.read_text(encoding="utf-8"))
    found = []
    start = 0
    for m in re.finditer(r"[;{}]", text + ";"):
        chunk = text[start : m.start()]
        got = unmarked(chunk)
        if got:
            at = re.search(re.escape(got[0]) + r"\s*\(", chunk)
            line = text.count("\n", 0, start + (at.start() if at else 0)) + 1
            found.append((line, got[0], got[1]))
        start = m.end()
    return found


def main(argv):
    sources = "--sources" in argv
    argv = [a for a in argv if a != "--sources"]
    root = pathlib.Path(argv[1] if len(argv) > 1 else ".")
    folders = argv[2:] or ["src"]
    failures = []
    declared = set()
    for folder in folders:
        for path in sorted((root / folder).rglob("*.h")):
            for line, name, marked in check_file(path):
                declared.add(name.split("::")[-1])
                if not marked:
                    failures.append(f"{path.relative_to(root)}:{line}: {name}")
    if sources:
        for folder in folders:
            for path in sorted((root / folder).rglob("*.cc")):
                for line, name, marked in check_file(path):
                    if not marked and "::" not in name and name not in declared:
                        failures.append(f"{path.relative_to(root)}:{line}: {name}")
    for f in failures:
        print(f)
    if failures:
        print(
            f"nodiscard: {len(failures)} fallible function(s) declared without [[nodiscard]] "
            "(above): every function returning std::expected or an Error carries it on its "
            "declaration",
            file=sys.stderr,
        )
        return 1
    print("nodiscard: every fallible function declared in the headers is [[nodiscard]]")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
