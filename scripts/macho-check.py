#!/usr/bin/env python3
"""Checks a macOS program built here, where no Mac can run it.

  scripts/macho-check.py FILE --arch arm64|x86_64 [--arch ...]

FILE must be a 64-bit Mach-O executable for macOS for that architecture (a
universal file: one for each --arch), which loads no library but libSystem
(the C library; libc++ and the rest are linked in). Apple silicon refuses to
start a program without a code signature (an ad-hoc one will do), so an arm64
one must have one. Where there is a signature, every page hash of its code
directory must match the file as it is now: a program changed after it was
linked (stripped, say) has a signature that no longer fits.

Prints what it found on one line; exits 1 when a check fails.
"""
import argparse
import hashlib
import struct
import sys

MH_MAGIC_64 = 0xFEEDFACF
FAT_MAGIC = 0xCAFEBABE
MH_EXECUTE = 2
CPU_TYPES = {"arm64": 0x0100000C, "x86_64": 0x01000007}
LC_LOAD_DYLIB = 0xC
LC_LOAD_WEAK_DYLIB = 0x80000018
LC_REEXPORT_DYLIB = 0x8000001F
LC_CODE_SIGNATURE = 0x1D
LC_BUILD_VERSION = 0x32
PLATFORM_MACOS = 1
CSMAGIC_EMBEDDED_SIGNATURE = 0xFADE0CC0
CSMAGIC_CODEDIRECTORY = 0xFADE0C02
CSSLOT_CODEDIRECTORY = 0
CS_ADHOC = 0x2
HASH_TYPES = {1: ("sha1", 20), 2: ("sha256", 32)}
ALLOWED_DYLIBS = {"/usr/lib/libSystem.B.dylib"}


def version(v):
    return f"{v >> 16}.{(v >> 8) & 0xFF}.{v & 0xFF}"


def check_signature(data, dataoff, datasize):
    """Problems with the embedded signature, and whether it is ad hoc."""
    blob = data[dataoff:dataoff + datasize]
    if len(blob) < 12:
        return ["the code signature lies outside the file"], False
    magic, _length, count = struct.unpack_from(">III", blob, 0)
    if magic != CSMAGIC_EMBEDDED_SIGNATURE:
        return [f"the code signature has magic {magic:#x}, not an embedded signature"], False
    directory = None
    for i in range(count):
        slot, offset = struct.unpack_from(">II", blob, 12 + 8 * i)
        if slot == CSSLOT_CODEDIRECTORY:
            directory = offset
    if directory is None:
        return ["the code signature has no code directory"], False
    (magic, _length, _version, flags, hash_offset, _ident, _special, code_slots, code_limit,
     hash_size, hash_type, _platform, page_shift) = struct.unpack_from(">IIIIIIIIIBBBB", blob, directory)
    if magic != CSMAGIC_CODEDIRECTORY:
        return [f"the code directory has magic {magic:#x}"], False
    if hash_type not in HASH_TYPES or HASH_TYPES[hash_type][1] != hash_size:
        return [f"the code directory uses hash type {hash_type} of {hash_size} bytes"], False
    problems = []
    if code_limit != dataoff:
        problems.append(f"the signature covers {code_limit} bytes, not the {dataoff} before it")
    page = 1 << page_shift if page_shift else code_limit
    if code_slots != (code_limit + page - 1) // page:
        problems.append(f"{code_slots} page hashes for {code_limit} bytes in pages of {page}")
    name = HASH_TYPES[hash_type][0]
    bad = 0
    for i in range(code_slots):
        want = blob[directory + hash_offset + i * hash_size:directory + hash_offset + (i + 1) * hash_size]
        got = hashlib.new(name, data[i * page:min((i + 1) * page, code_limit)]).digest()
        bad += got != want
    if bad:
        problems.append(f"{bad} of {code_slots} pages no longer match their signed hashes")
    return problems, bool(flags & CS_ADHOC)


def check_thin(data, name):
    """A one-line summary of the thin Mach-O file in `data`, and its problems."""
    problems = []
    if len(data) < 32 or struct.unpack_from("<I", data, 0)[0] != MH_MAGIC_64:
        return f"{name}: not a 64-bit Mach-O file", ["not a 64-bit Mach-O file"], None
    _magic, cputype, _sub, filetype, ncmds, _size, _flags, _reserved = struct.unpack_from("<IiiIIIII", data, 0)
    arch = next((a for a, value in CPU_TYPES.items() if value == cputype), None)
    if arch is None:
        problems.append(f"CPU type {cputype:#x}, neither arm64 nor x86_64")
    if filetype != MH_EXECUTE:
        problems.append(f"file type {filetype}, not an executable")

    dylibs, minos, signature = [], None, None
    offset = 32
    for _ in range(ncmds):
        cmd, cmdsize = struct.unpack_from("<II", data, offset)
        if cmd in (LC_LOAD_DYLIB, LC_LOAD_WEAK_DYLIB, LC_REEXPORT_DYLIB):
            name_offset = struct.unpack_from("<I", data, offset + 8)[0]
            dylibs.append(data[offset + name_offset:offset + cmdsize].split(b"\0")[0].decode())
        elif cmd == LC_BUILD_VERSION:
            platform, minos_raw = struct.unpack_from("<II", data, offset + 8)
            if platform != PLATFORM_MACOS:
                problems.append(f"built for platform {platform}, not macOS")
            minos = version(minos_raw)
        elif cmd == LC_CODE_SIGNATURE:
            signature = struct.unpack_from("<II", data, offset + 8)
        offset += cmdsize

    if minos is None:
        problems.append("no LC_BUILD_VERSION: the oldest macOS it runs on is not recorded")
    for lib in dylibs:
        if lib not in ALLOWED_DYLIBS:
            problems.append(f"loads {lib}, which is not part of every macOS")
    signed = "unsigned"
    if signature is None:
        if arch == "arm64":
            problems.append("no code signature: Apple silicon refuses to run it")
    else:
        sig_problems, adhoc = check_signature(data, *signature)
        problems += sig_problems
        signed = "ad-hoc signed" if adhoc else "signed"
    summary = (f"{name}: Mach-O {arch or f'CPU {cputype:#x}'} executable, macOS {minos} or later, {signed}, "
               f"loads {', '.join(dylibs) or 'nothing'}")
    return summary, problems, arch


def main():
    parser = argparse.ArgumentParser(description="Checks a macOS program built here.")
    parser.add_argument("file")
    parser.add_argument("--arch", required=True, action="append", choices=sorted(CPU_TYPES),
                        help="an architecture the file must hold; twice for a universal file")
    args = parser.parse_args()
    try:
        with open(args.file, "rb") as f:
            data = f.read()
    except OSError as e:
        print(f"{args.file}: {e.strerror}")
        return 1

    if len(data) >= 8 and struct.unpack_from(">I", data, 0)[0] == FAT_MAGIC:
        count = struct.unpack_from(">I", data, 4)[0]
        slices = []
        for i in range(count):
            _cputype, _sub, offset, size, _align = struct.unpack_from(">iiIII", data, 8 + 20 * i)
            slices.append(data[offset:offset + size])
        kind = f"universal file of {count}"
    else:
        slices = [data]
        kind = "thin file"
    summaries, problems, arches = [], [], []
    for i, piece in enumerate(slices):
        summary, found, arch = check_thin(piece, args.file if len(slices) == 1 else f"  slice {i}")
        summaries.append(summary)
        problems += found
        arches.append(arch)
    if sorted(arches, key=str) != sorted(args.arch):
        problems.append(f"a {kind} for {', '.join(map(str, arches))}, not for {', '.join(args.arch)}")
    head = "" if len(slices) == 1 else f"{args.file}: universal, {len(slices)} architectures\n"
    print(head + "\n".join(summaries))
    if problems:
        print("  " + "\n  ".join(problems))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
