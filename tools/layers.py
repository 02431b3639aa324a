#!/usr/bin/python3
"""Checks that every library folder includes only what lies below it, and that each library's
CMake link list names exactly the libraries of ours that its files include.

The layer order is the order of TAVIK_FOLDERS in the top CMakeLists.txt. A file belongs to the
library whose SOURCES list names it; a header to the library of the source file of the same name,
else to its folder's only library, else to the one library of the folder's sources that include
it. Prints the include graph (folder -> folders it includes, then
library -> libraries it includes) and exits 1 with one line per fault.

usage: tools/layers.py [source dir]   (default: the folder above this script)
"""
import pathlib
import re
import sys

root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)

top = (root / "CMakeLists.txt").read_text()
order = re.search(r"set\(TAVIK_FOLDERS ([^)]*)\)", top).group(1).split()
rank = {folder: i for i, folder in enumerate(order)}

# Library -> (folder, source files, our libraries it links); file -> library.
libraries = {}
owner = {}
for folder in order:
    cmake = root / folder / "CMakeLists.txt"
    if not cmake.exists():
        continue
    for name, body in re.findall(r"tavik_library\((\w+)(.*?)\)\s*$", cmake.read_text(), re.S | re.M):
        words = body.split()
        sources, links, part = [], [], None
        for w in words:
            if w in ("SOURCES", "LIBS"):
                part = w
            elif part == "SOURCES":
                sources.append(w)
            elif part == "LIBS" and w.startswith("tavik_"):
                links.append(w)
        libraries[name] = (folder, sources, set(links))
        for s in sources:
            owner[f"{folder}/{s}"] = name

include = re.compile(r'^\s*#\s*include\s+"([a-z_]+/[A-Za-z0-9_.]+)"', re.M)
sources = dict(owner)
for folder in order:
    in_folder = [lib for lib, (f, _, _) in libraries.items() if f == folder]
    for header in sorted((root / folder).glob("*.hpp")):
        key = f"{folder}/{header.name}"
        source = f"{folder}/{header.stem}.cpp"
        includers = {lib for path, lib in sources.items()
                     if path.startswith(folder + "/") and key in include.findall((root / path).read_text())}
        if source in owner:
            owner[key] = owner[source]
        elif len(in_folder) == 1:
            owner[key] = in_folder[0]
        elif len(includers) == 1:
            owner[key] = includers.pop()
faults = []
folder_edges = {folder: set() for folder in order}
library_edges = {lib: set() for lib in libraries}
for path, lib in sorted(owner.items()):
    folder = path.split("/")[0]
    for target in include.findall((root / path).read_text()):
        target_folder = target.split("/")[0]
        if target_folder not in rank:
            continue
        if target_folder != folder:
            folder_edges[folder].add(target_folder)
            if rank[target_folder] > rank[folder]:
                faults.append(f"{path} includes {target}: {target_folder}/ lies above {folder}/")
        target_lib = owner.get(target)
        if target_lib is None:
            faults.append(f"{path} includes {target}, which belongs to no library")
        elif target_lib != lib:
            library_edges[lib].add(target_lib)

for lib, (folder, _, links) in libraries.items():
    for missing in sorted(library_edges[lib] - links):
        faults.append(f"{lib} includes {missing} but does not link it")
    for extra in sorted(links - library_edges[lib]):
        faults.append(f"{lib} links {extra} but includes nothing of it")

print("folders (" + " < ".join(f for f in order if f in folder_edges) + "):")
for folder in order:
    deps = sorted(folder_edges[folder], key=rank.get)
    print(f"  {folder} -> {' '.join(deps) if deps else '(nothing)'}")
print("libraries:")
for lib, (folder, _, _) in sorted(libraries.items(), key=lambda item: (rank[item[1][0]], item[0])):
    deps = sorted(library_edges[lib], key=lambda d: (rank[libraries[d][0]], d))
    print(f"  {lib} -> {' '.join(deps) if deps else '(nothing)'}")
for fault in faults:
    print("fault: " + fault)
sys.exit(1 if faults else 0)
