#!/usr/bin/env python3
"""Fails when a file of src/ or docserver/ includes a header of a library
its own library does not link.

The link rules already keep calls from running upward, but a header alone
compiles wherever it is included, so a wrong-way #include would otherwise go
unnoticed until someone calls into it. The allowed arrows are read from the
plexora_library() and target_link_libraries() calls of CMakeLists.txt, the one
place the direction is written, so the check never drifts from the build.
A library declared FLAT owns only the files at the top of its folder (the
document server's engine, whose subfolders are the libraries below it).
Usage: check-includes.py [--map] [source root]
  --map  also prints, for each library, the libraries its files include and
         how many #include lines each arrow has
"""
import os
import re
import sys

args = sys.argv[1:]
show_map = '--map' in args
args = [a for a in args if a != '--map']
root = os.path.abspath(args[0] if args else os.path.join(os.path.dirname(__file__), '..'))
cmake = open(os.path.join(root, 'CMakeLists.txt'), encoding='utf-8').read()
cmake = re.sub(r'#[^\n]*', '', cmake)

folder_of = {}  # library -> folder, relative to the root
flat = set()  # libraries that own only the top of their folder
links = {}  # target -> the plexora libraries it links
for name, folder, rest in re.findall(r'plexora_library\(\s*([^\s)]+)\s+([^\s)]+)([^)]*)\)', cmake):
    folder_of[name] = folder
    if rest.split()[:1] == ['FLAT']:
        flat.add(name)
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


# The library that owns a directory (relative to the root): the one with the
# longest folder that holds it, a FLAT one only for its folder itself.
def owner_of_dir(d):
    best = None
    for name, folder in folder_of.items():
        if d == folder or (name not in flat and d.startswith(folder + '/')):
            if best is None or len(folder) > len(folder_of[best]):
                best = name
    return best


# An include path names a header by its folder under src/ ("http/router.h")
# or, for the document server, under the root ("docserver/query/eval.h").
def library_of_include(path):
    d = os.path.dirname(path)
    return owner_of_dir('src/' + d) or owner_of_dir(d)


# Which target a file belongs to: the executable it is the source of, else
# the library whose folder holds it.
def target_of(rel):
    for name, src in exe_file.items():
        if src == rel:
            return name
    return owner_of_dir(os.path.dirname(rel))


include_re = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
faults = []
checked = 0
arrows = {}  # (target, library it includes) -> #include lines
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
                if lib is not None and lib != target:
                    arrows[(target, lib)] = arrows.get((target, lib), 0) + 1
                if lib is not None and lib not in allowed:
                    line = text.count('\n', 0, m.start()) + 1
                    faults.append(f'{rel}:{line}: includes "{m.group(1)}" of {lib}, '
                                  f'which {target} does not link (it may use: {", ".join(sorted(allowed))})')
if show_map:
    for (target, lib), n in sorted(arrows.items()):
        print(f'{n:4d}  {target} -> {lib}')
for f in faults:
    print(f, file=sys.stderr)
if faults:
    sys.exit(f'check-includes: {len(faults)} include(s) against the direction in CMakeLists.txt')
print(f'check-includes: {checked} files follow the direction of {len(folder_of)} libraries')
