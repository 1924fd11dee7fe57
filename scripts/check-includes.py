#!/usr/bin/env python3
"""Fails when a file of src/ or docserver/ includes a header of a library
its own library does not link.

The link rules already keep calls from running upward, but a header alone
compiles wherever it is included, so a wrong-way #include would otherwise go
unnoticed until someone calls into it. The allowed arrows are read from the
plexora_library() and target_link_libraries() calls of CMakeLists.txt, the one
place the direction is written, so the check never drifts from the build.
Usage: check-includes.py [source root]
"""
import os
import re
import sys

root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), '..'))
cmake = open(os.path.join(root, 'CMakeLists.txt'), encoding='utf-8').read()
cmake = re.sub(r'#[^\n]*', '', cmake)

folder_of = {}  # library -> folder, relative to the root
links = {}  # target -> the plexora libraries it links
for name, folder, rest in re.findall(r'plexora_library\(\s*([^\s)]+)\s+([^\s)]+)([^)]*)\)', cmake):
    folder_of[name] = folder
    links[name] = [d for d in rest.split() if d.startswith('plexora_')]
exe_file = {}  # executable -> its one source file
for name, src in re.findall(r'add_executable\(\s*(\S+)\s+(\S+)\s*\)', cmake):
    exe_file[name] = src
for name, rest in re.findall(r'target_link_libraries\(\s*(\S+)\s+(?:PUBLIC|PRIVATE|INTERFACE)?([^)]*)\)', cmake):
    if name in exe_file or name in links:
        links.setdefault(name, []).extend(d for d in rest.split() if d.startswith('plexora_'))
if not folder_of:
    sys.exit('check-includes: no plexora_library() calls found in CMakeLists.txt')


def closure(target, seen=()):
    if target in seen:
        sys.exit('check-includes: the libraries link in a circle: ' + ' -> '.join(seen + (target,)))
    out = {target}
    for dep in links.get(target, []):
        out |= closure(dep, seen + (target,))
    return out


# An include path names a header by its folder under src/ ("http/router.h")
# or, for the document server, under the root ("docserver/engine.h").
def library_of_include(path):
    parts = path.split('/')
    for name, folder in folder_of.items():
        if folder == parts[0] or folder == 'src/' + parts[0]:
            return name
    return None


# Which target a file belongs to: the executable it is the source of, else
# the library whose folder holds it.
def target_of(rel):
    for name, src in exe_file.items():
        if src == rel:
            return name
    best = None
    for name, folder in folder_of.items():
        if rel.startswith(folder + '/') and (best is None or len(folder) > len(folder_of[best])):
            best = name
    return best


include_re = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
faults = []
checked = 0
for top in sorted({f.split('/')[0] for f in folder_of.values()}):
    for dirpath, _, files in os.walk(os.path.join(root, top)):
        for f in sorted(files):
            if not f.endswith(('.cpp', '.h')):
                continue
            rel = os.path.relpath(os.path.join(dirpath, f), root)
            target = target_of(rel)
            if target is None:
                continue
            allowed = closure(target)
            text = open(os.path.join(root, rel), encoding='utf-8').read()
            checked += 1
            for m in include_re.finditer(text):
                lib = library_of_include(m.group(1))
                if lib is not None and lib not in allowed:
                    line = text.count('\n', 0, m.start()) + 1
                    faults.append(f'{rel}:{line}: includes "{m.group(1)}" of {lib}, '
                                  f'which {target} does not link (it may use: {", ".join(sorted(allowed))})')
for f in faults:
    print(f, file=sys.stderr)
if faults:
    sys.exit(f'check-includes: {len(faults)} include(s) against the direction in CMakeLists.txt')
print(f'check-includes: {checked} files follow the direction of {len(folder_of)} libraries')
