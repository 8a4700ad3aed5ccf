#!/usr/bin/env python3
"""Checks the direction of every #include "..." in the library code.

The agent's layers depend one way:

    c_producer <- core <- capture <- monitor <- facade, all -> Platform

and nothing in Platform includes agent code. Inside the monitor layer the
folders have an order of their own (MONITOR_ORDER):

    shared <- report <- lag <- reboot <- plugin
           <- {crashblock, fps, memory, tester} <- crash

Every quoted include of the files under Sources/, Platform/ and include/ is
resolved the way the compiler does (the including file's own folder first,
then the include roots: the repository root, Sources/ and include/) and the
arrow from the file's layer to the included file's layer is checked against
ALLOWED; an arrow between two monitor folders against MONITOR_ORDER.

Prints one line per arrow against the layering (file:line: from -> to
"include") and per include that resolves to no file, and exits 1 if there is
any; exits 0 otherwise. Usage: check-deps.py [--root DIR] (default: the
repository this script is in).
"""

import argparse
import os
import re
import sys

# Folders (relative to the root) whose files are checked.
CHECKED_FOLDERS = ("Sources", "Platform", "include")
# Where quoted includes are looked up, after the including file's own folder.
INCLUDE_ROOTS = (".", "Sources", "include")
SOURCE_SUFFIXES = (".h", ".hh", ".hpp", ".c", ".cc", ".cpp", ".inc")

# The layer of a path: the first prefix that matches.
LAYERS = (
    # The export macro, the public value type and the crash reporter's
    # callback types: leaf headers of the public tree that every layer may
    # use (the platform layer implements the value type and calls the
    # callbacks, the upload client marks its interface with the macro).
    ("include/tarvo/export.h", "public_base"),
    ("include/tarvo/value.h", "public_base"),
    ("include/tarvo/crash_callbacks.h", "public_base"),
    # The performance monitor's plugin interface: public headers that the
    # monitor layer implements (they include only the leaf headers and
    # each other).
    ("include/tarvo/zarn/", "public_zarn"),
    ("Platform/", "Platform"),
    ("Sources/c_producer/", "c_producer"),
    ("Sources/core/", "core"),
    ("Sources/capture/", "capture"),
    ("Sources/monitor/", "monitor"),
    ("Sources/facade/", "facade"),
    ("include/", "include"),
)

# Which layers the files of a layer may include. The public headers
# (include/) may include each other only, so a host needs nothing but the
# installed include/ tree; its leaf headers include nothing of the tree but
# each other.
ALLOWED = {
    "public_base": {"public_base"},
    "public_zarn": {"public_zarn", "public_base"},
    "Platform": {"Platform", "public_base"},
    "c_producer": {"c_producer", "Platform", "public_base"},
    "core": {"c_producer", "core", "Platform", "public_base"},
    "capture": {"c_producer", "core", "capture", "Platform", "public_base"},
    "monitor": {"c_producer", "core", "capture", "monitor", "Platform", "public_base", "public_zarn"},
    "facade": {"c_producer", "core", "capture", "monitor", "facade", "include", "Platform", "public_base",
               "public_zarn"},
    "include": {"include", "public_base", "public_zarn"},
}

# The monitor layer's floor plan, bottom first: a folder of Sources/monitor/
# may include its own files and those of the folders in earlier groups,
# never a folder of its own group or of a later one. The shared pieces are at
# the bottom; the plugin framework sits below the plugins that derive from
# it; the crash and long-task capture services, which put the monitors into
# the agent, are at the top. A new folder needs its place here.
MONITOR_FOLDER = "Sources/monitor/"
MONITOR_ORDER = (
    ("shared",),
    ("report",),
    ("lag",),
    ("reboot",),
    ("plugin",),
    ("crashblock", "fps", "memory", "tester"),
    ("crash",),
)
MONITOR_RANK = {folder: rank for rank, group in enumerate(MONITOR_ORDER) for folder in group}

INCLUDE_RE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def layer_of(rel_path):
    rel_path = rel_path.replace(os.sep, "/")
    for prefix, layer in LAYERS:
        if rel_path.startswith(prefix):
            return layer
    return None


def monitor_folder(rel_path):
    """The folder of Sources/monitor/ that holds the file, or None."""
    rel_path = rel_path.replace(os.sep, "/")
    if not rel_path.startswith(MONITOR_FOLDER):
        return None
    parts = rel_path[len(MONITOR_FOLDER):].split("/")
    return parts[0] if len(parts) > 1 else None


def monitor_problem(source_rel, target_rel):
    """Why an include between two monitor files breaks the inner order, or
    None when it follows it."""
    source, target = monitor_folder(source_rel), monitor_folder(target_rel)
    if source is None or target is None or source == target:
        return None
    for folder in (source, target):
        if folder not in MONITOR_RANK:
            return "monitor/%s has no place in the monitor order" % folder
    if MONITOR_RANK[target] < MONITOR_RANK[source]:
        return None
    return "monitor/%s -> monitor/%s" % (source, target)


def resolve(root, including_rel, name):
    """The included file's path relative to root, or None."""
    candidates = [os.path.dirname(including_rel)] + list(INCLUDE_ROOTS)
    for base in candidates:
        path = os.path.normpath(os.path.join(root, base, name))
        if os.path.isfile(path):
            return os.path.relpath(path, root)
    return None


def checked_files(root):
    for folder in CHECKED_FOLDERS:
        top = os.path.join(root, folder)
        for dirpath, dirnames, filenames in os.walk(top):
            dirnames.sort()
            for filename in sorted(filenames):
                if filename.endswith(SOURCE_SUFFIXES):
                    yield os.path.relpath(os.path.join(dirpath, filename), root)


def check(root):
    """Answers (problems, files, includes): the lines to print and counts."""
    problems = []
    files = includes = 0
    for rel in checked_files(root):
        files += 1
        source_layer = layer_of(rel)
        with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                match = INCLUDE_RE.match(line)
                if not match:
                    continue
                includes += 1
                name = match.group(1)
                target = resolve(root, rel, name)
                if target is None:
                    problems.append('%s:%d: "%s" resolves to no file' % (rel, number, name))
                    continue
                target_layer = layer_of(target) or "outside the library (%s)" % target
                if source_layer is None:
                    problems.append('%s:%d: file in no layer includes "%s"' % (rel, number, name))
                elif target_layer not in ALLOWED[source_layer]:
                    problems.append('%s:%d: %s -> %s "%s"' % (rel, number, source_layer, target_layer, name))
                else:
                    inner = monitor_problem(rel, target)
                    if inner is not None:
                        problems.append('%s:%d: %s "%s"' % (rel, number, inner, name))
    return problems, files, includes


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    default_root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser.add_argument("--root", default=default_root, help="the tree to check (default: this repository)")
    args = parser.parse_args(argv)
    root = os.path.abspath(args.root)
    problems, files, includes = check(root)
    for problem in problems:
        print(problem)
    if problems:
        print("check-deps: %d include(s) against c_producer <- core <- capture <- monitor <- facade -> Platform"
              " or the monitor layer's order" % len(problems))
        return 1
    print("check-deps: %d includes in %d files follow the layering" % (includes, files))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
