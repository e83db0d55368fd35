#!/usr/bin/env python3
"""Lists the functions of the program's own sources (C++, QML and JavaScript) that run over a number of lines.

    python3 scripts/function-sizes.py [--max N] [folder or file ...]

Without paths it looks at every folder of the checkout but tests/, scripts/ and build trees (today app, bench,
engine, platform, qml, ui), so that a new folder is counted without being named here. A function's
length is counted from the first line of its signature to the line of its closing brace, both included; lambdas
and local classes count as part of the function they stand in.
Prints one "path:line: name: N lines" per function over the bound and exits 1 when there is any.

A scanner, not a compiler: comments, string and character literals (raw strings too) and preprocessor lines are
blanked first, then braces are matched. A brace opens a function when what stands before it, outside any other
function, ends a parameter list (optionally followed by qualifiers, a trailing return type or a constructor's
initialisers).
"""

import argparse
import os
import re
import sys

# Test code and test tooling (the fixture programs under scripts/) are not counted.
NOT_COUNTED = {"tests", "scripts"}
SCRIPT_SUFFIXES = (".qml", ".js", ".mjs")
SUFFIXES = (".cpp", ".cc", ".cxx", ".h", ".hpp") + SCRIPT_SUFFIXES

KEYWORD_BLOCKS = re.compile(r"^(?:template\s*<.*>\s*)?(?:namespace|class|struct|union|enum|extern)\b")
CONTROL = re.compile(r"^(?:if|for|while|switch|catch|else|do|try)\b")


def digit_separator(text, i):
    """Whether the quote at i separates digits (1'000, 0xFF'FF) rather than opening a character literal (u'-')."""
    k = i
    while k > 0 and (text[k - 1].isalnum() or text[k - 1] == "'"):
        k -= 1
    return k < i and text[k].isdigit()


def blank(text, script=False):
    """Returns text with comments, literals and preprocessor lines replaced by spaces, line breaks kept. In a
    script (QML, JavaScript) template strings and regular expression literals are literals too."""
    out = []
    i = 0
    n = len(text)
    line_start = True
    while i < n:
        c = text[i]
        if line_start and c == "#":
            # A directive, with its continuation lines.
            j = i
            while j < n and text[j] != "\n":
                if text[j] == "\\" and j + 1 < n and text[j + 1] == "\n":
                    j += 2
                    continue
                j += 1
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
            continue
        if c in " \t":
            out.append(c)
            i += 1
            continue
        line_start = c == "\n"
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
            continue
        if text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
            continue
        if script and c == "/" and re.search(r"[(,=:!&|?{};]\s*$|^\s*$", text[max(0, i - 40):i].split("\n")[-1]):
            # A regular expression literal: where a value starts, a slash that opens no comment.
            j = i + 1
            in_class = False
            while j < n and text[j] != "\n" and (in_class or text[j] != "/"):
                if text[j] == "\\":
                    j += 1
                elif text[j] == "[":
                    in_class = True
                elif text[j] == "]":
                    in_class = False
                j += 1
            j = min(j + 1, n)
            out.append("/" + re.sub(r"[^\n]", " ", text[i + 1:j - 1]) + "/")
            i = j
            continue
        raw = re.match(r'(?:u8|u|U|L)?R"([^()\\\s]{0,16})\(', text[i:i + 24])
        if raw and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            end = text.find(")" + raw.group(1) + '"', i + raw.end())
            j = n if end < 0 else end + len(raw.group(1)) + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
            continue
        if c == '"' or (c == "'" and (script or not digit_separator(text, i))) or (script and c == "`"):
            j = i + 1
            while j < n and text[j] != c and (text[j] != "\n" or c == "`"):
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(c + re.sub(r"[^\n]", " ", text[i + 1:j - 1]) + c)
            i = j
            continue
        out.append(c)
        i += 1
    return "".join(out)


# The end of a parameter list (or of a lambda's captures), then only qualifiers, attributes or a trailing return
# type.
AFTER_PARAMETERS = re.compile(
    r"[)\]]\s*(?:const|volatile|noexcept(?:\s*\([^)]*\))?|override|final|mutable|&&?|"
    r"->\s*[\w:<>,\s\*&]+|\[\[[^\]]*\]\]|\s)*$"
)


def without_initialisers(head):
    """A constructor's head without its member initialisers (what follows the first lone colon after a ')')."""
    depth = 0
    for k, ch in enumerate(head):
        if ch in "([<":
            depth += 1
        elif ch in ")]>":
            depth -= 1
        elif ch == ":" and depth == 0 and head[k + 1:k + 2] != ":" and head[k - 1:k] != ":":
            if AFTER_PARAMETERS.search(head[:k].rstrip()):
                return head[:k].rstrip(), head[k + 1:]
    return head, None


def opens_function(head):
    """Whether a brace after `head` (the text since the last ; { or } outside parentheses) opens a function."""
    head = " ".join(head.split())
    if not head or KEYWORD_BLOCKS.match(head) or CONTROL.match(head):
        return False
    head, _ = without_initialisers(head)
    return bool(AFTER_PARAMETERS.search(head))


def opens_initialiser(head):
    """Whether a brace after `head` initialises a member in a constructor's initialiser list (`value_ { 0 }`)."""
    head = " ".join(head.split())
    if KEYWORD_BLOCKS.match(head) or CONTROL.match(head):
        return False
    _, initialisers = without_initialisers(head)
    return initialisers is not None and re.search(r"[\w>]\s*$", initialisers) is not None


def function_name(head):
    head = " ".join(head.split())
    paren = head.find("(")
    before = head[:paren] if paren >= 0 else head
    if before.rstrip().endswith("]") or before.rstrip().endswith("=") or not before.strip():
        return "lambda"
    words = re.findall(r"[~\w:]+(?:operator\s*\S+)?", before)
    return words[-1] if words else before.strip()


def long_functions(path, bound):
    with open(path, encoding="utf-8", errors="replace") as f:
        text = blank(f.read(), script=path.endswith(SCRIPT_SUFFIXES))
    found = []
    # Each entry: (kind, line of the brace, head), kind "function", "block" or "body" (a brace inside a function).
    stack = []
    head_start = 0
    line = 1
    paren = 0
    for i, c in enumerate(text):
        if c == "\n":
            line += 1
        elif c == "(":
            paren += 1
        elif c == ")":
            paren -= 1
        elif c == ";" and paren == 0:
            head_start = i + 1
        elif c == "{":
            inside = any(kind != "block" for kind, _, _ in stack)
            head = text[head_start:i]
            if inside:
                stack.append(("body", line, ""))
            elif paren > 0 or opens_initialiser(head):
                # Inside an expression (a lambda handed to a member's initialiser), or a member's braced
                # initialiser: part of the head, whose function's brace comes after.
                stack.append(("initialiser", line, ""))
                continue
            elif opens_function(head):
                # Counted from the first line of its head (the signature), as a reader sees it.
                first = head_start + len(head) - len(head.lstrip())
                stack.append(("function", line - text.count("\n", first, i), head))
            else:
                stack.append(("block", line, head))
            head_start = i + 1
        elif c == "}":
            if stack:
                kind, start, head = stack.pop()
                if kind == "function" and line - start + 1 > bound:
                    found.append((start, function_name(head), line - start + 1))
                if kind == "initialiser":
                    continue
            head_start = i + 1
    return found


def sources(paths):
    for p in paths:
        if os.path.isfile(p):
            yield p
            continue
        for root, dirs, files in os.walk(p):
            dirs[:] = sorted(d for d in dirs if not d.startswith("."))
            for name in sorted(files):
                if name.endswith(SUFFIXES):
                    yield os.path.join(root, name)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--max", type=int, default=100, help="the most lines a function may have (100)")
    parser.add_argument("paths", nargs="*")
    args = parser.parse_args()
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    paths = args.paths or [
        os.path.join(root, d)
        for d in sorted(os.listdir(root))
        if os.path.isdir(os.path.join(root, d))
        and not d.startswith(".")
        and d not in NOT_COUNTED
        and not os.path.exists(os.path.join(root, d, "CMakeCache.txt"))
    ]
    over = 0
    for path in sources(paths):
        for start, name, lines in long_functions(path, args.max):
            print(f"{os.path.relpath(path, root)}:{start}: {name}: {lines} lines")
            over += 1
    return 1 if over else 0


if __name__ == "__main__":
    sys.exit(main())
