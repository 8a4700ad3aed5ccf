#!/usr/bin/env python3
"""Builds the one object of the static library libtarvo_rum.a.

    tarvo_static_archive.py LD OBJCOPY NM SHARED_LIBRARY OBJECTS_FILE OUTPUT

Links the library's object files (one path a line in OBJECTS_FILE) into one
relocatable object, then keeps global only the symbols the shared library
SHARED_LIBRARY exports (its public interface, cmake/tarvo_rum.map) and makes
every other one local. A host that links the static library then sees the
same names as a host of the shared library: none of the agent's own
helpers, none of the bundled third-party code, no global of ours can clash
with the host's.

Section groups (inline functions, templates) are merged into ordinary
sections first (--force-group-allocation), so the host's copies of the same
inline code never replace ours. GNU "unique" symbols, which objcopy leaves
global, are made weak before the symbols are made local.
"""
import os
import struct
import subprocess
import sys

STB_WEAK = 2
STB_GNU_UNIQUE = 10
SHT_SYMTAB = 2


def weaken_unique_symbols(path):
    """Turns every GNU unique symbol of an ELF64 little-endian file weak."""
    with open(path, "r+b") as f:
        data = bytearray(f.read())
        if data[:4] != b"\x7fELF" or data[4] != 2 or data[5] != 1:
            sys.exit(f"tarvo_static_archive: {path} is not a little-endian ELF64 file")
        shoff, = struct.unpack_from("<Q", data, 0x28)
        shentsize, shnum = struct.unpack_from("<HH", data, 0x3A)
        changed = 0
        for i in range(shnum):
            header = shoff + i * shentsize
            sh_type, = struct.unpack_from("<I", data, header + 4)
            if sh_type != SHT_SYMTAB:
                continue
            offset, size, _, _, _, entsize = struct.unpack_from("<QQIIQQ", data, header + 0x18)
            for entry in range(offset, offset + size, entsize):
                info = data[entry + 4]
                if info >> 4 == STB_GNU_UNIQUE:
                    data[entry + 4] = (STB_WEAK << 4) | (info & 0xF)
                    changed += 1
        f.seek(0)
        f.write(data)
    return changed


def main():
    if len(sys.argv) != 7:
        sys.exit(__doc__)
    ld, objcopy, nm, shared, objects_file, output = sys.argv[1:]
    with open(objects_file) as f:
        objects = [line.strip() for line in f if line.strip()]
    exported = subprocess.run([nm, "-D", "--defined-only", "--format=posix", shared], check=True,
                              capture_output=True, text=True).stdout
    keep = sorted({line.split(" ")[0] for line in exported.splitlines() if line})
    if not keep:
        sys.exit(f"tarvo_static_archive: {shared} exports nothing")
    merged = output + ".merged.o"
    keep_file = output + ".keep"
    with open(keep_file, "w") as f:
        f.write("\n".join(keep) + "\n")
    subprocess.run([ld, "-r", "--force-group-allocation", "-o", merged] + objects, check=True)
    weaken_unique_symbols(merged)
    subprocess.run([objcopy, "--keep-global-symbols=" + keep_file, merged, output], check=True)
    os.remove(merged)


if __name__ == "__main__":
    main()
