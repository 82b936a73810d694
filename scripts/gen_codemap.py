#!/usr/bin/env python3
"""Gives a linked module its symbol table: the resource "CODEMAP" of type "REZ".

    gen_codemap.py --objdump OBJDUMP --nm NM MODULE

Run by the build after every link of a module (cmake/Orq.cmake). It reads the
module's routines (nm: every code symbol, a routine reaching to the next one)
and line tables (objdump's decoded DWARF lines), names inlined code by the
statement of the unit's own source that made the inlined call (the DWARF
inlined-call entries: a raise helper of a header then names the raising
line, not its own line in the header), writes the table as the
resource into the module itself, then reads the final file back and checks
that the resource deciphers and that its routine addresses are the final
module's code symbols. Exit code 0 when the module carries a checked table;
1 with a message on standard error otherwise (the build fails).

The module is changed in place, without moving anything in it: a new last
section ".rezmap" holds a copy of the module's resource directory with the
entry REZ/CODEMAP added, and the table's bytes; the resource data directory is
pointed at it. The data of the module's own resources stays where it was.

Table (little-endian, every address relative to the image base):
    header     "OCMP", version 1, SizeOfImage (before the table), TimeDateStamp,
               routine count, line count, file count, string pool size (u32 each)
    routines   {start, end, name offset} sorted by start, not overlapping
    lines      {address, file index << 20 | line} sorted by address; line 0
               marks the end of a sequence (no line from there on)
    files      name offset each (the file's name without directory)
    strings    zero-terminated names (code page 1252)
Resource: "OCMZ", table length, CRC-32 of the table, key (u32 each), then the
table XORed with a keystream: for every 8 bytes the state steps by the golden
gamma and splitmix64's finaliser of it gives the 8 key bytes (little-endian);
the state starts as the key times the golden gamma. It keeps the names from
a casual reader of the file, no more. durOvivaVavez/CodeMap.cpp reads it.
"""
import argparse
import os
import re
import struct
import subprocess
import sys
import tempfile
import zlib

MASK = (1 << 64) - 1
GOLDEN = 0x9E3779B97F4A7C15
TABLE_MAGIC = b"OCMP"
RESOURCE_MAGIC = b"OCMZ"
SECTION_NAME = b".rezmap\0"
IMAGE_SCN_MEM_EXECUTE = 0x20000000
MAX_LINE = (1 << 20) - 1
MAX_FILES = 1 << 12


class Failure(Exception):
    pass


def keystream_xor(data, key):
    blocks = (len(data) + 7) // 8
    state = (key * GOLDEN) & MASK
    out = bytearray(blocks * 8)
    for i in range(blocks):
        state = (state + GOLDEN) & MASK
        z = state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
        struct.pack_into("<Q", out, i * 8, z ^ (z >> 31))
    stream = int.from_bytes(out[:len(data)], "little")
    return (int.from_bytes(data, "little") ^ stream).to_bytes(len(data), "little")


# ---- PE reading -----------------------------------------------------------

class Pe:
    def __init__(self, data):
        self.data = bytearray(data)
        if self.data[:2] != b"MZ":
            raise Failure("not a PE file")
        self.nt = struct.unpack_from("<I", self.data, 0x3C)[0]
        if self.data[self.nt:self.nt + 4] != b"PE\0\0":
            raise Failure("not a PE file")
        self.file_header = self.nt + 4
        (self.machine, self.section_count, self.timestamp, _, _, self.opt_size, _) = \
            struct.unpack_from("<HHIIIHH", self.data, self.file_header)
        self.opt = self.file_header + 20
        if struct.unpack_from("<H", self.data, self.opt)[0] != 0x10B:
            raise Failure("not a 32-bit PE file")
        self.image_base, self.section_alignment, self.file_alignment = struct.unpack_from("<III", self.data, self.opt + 28)
        self.size_of_image, self.size_of_headers, self.checksum = struct.unpack_from("<III", self.data, self.opt + 56)
        self.dirs = self.opt + 96
        self.sections_at = self.opt + self.opt_size
        self.sections = []
        for i in range(self.section_count):
            at = self.sections_at + 40 * i
            name = bytes(self.data[at:at + 8])
            vsize, va, rawsize, rawptr = struct.unpack_from("<IIII", self.data, at + 8)
            flags = struct.unpack_from("<I", self.data, at + 36)[0]
            self.sections.append((name, va, vsize, rawptr, rawsize, flags))

    def directory(self, index):
        return struct.unpack_from("<II", self.data, self.dirs + 8 * index)

    def rva_to_offset(self, rva):
        for name, va, vsize, rawptr, rawsize, flags in self.sections:
            if va <= rva < va + max(vsize, rawsize) and rva - va < rawsize:
                return rawptr + rva - va
        raise Failure("address %#x is not in the file" % rva)

    def code_ranges(self):
        return [(va, va + vsize) for name, va, vsize, _, _, flags in self.sections if flags & IMAGE_SCN_MEM_EXECUTE]


def read_resource_tree(pe):
    """The resource directory as nested lists: [(key, subtree or (rva, size, codepage))]."""
    rva, size = pe.directory(2)
    if not rva:
        return []
    base = pe.rva_to_offset(rva)
    data = pe.data

    def name_at(offset):
        length = struct.unpack_from("<H", data, base + offset)[0]
        return data[base + offset + 2:base + offset + 2 + 2 * length].decode("utf-16-le")

    def directory(offset, depth):
        if depth > 3:
            raise Failure("resource directory too deep")
        named, ids = struct.unpack_from("<HH", data, base + offset + 12)
        entries = []
        for i in range(named + ids):
            key, target = struct.unpack_from("<II", data, base + offset + 16 + 8 * i)
            key = name_at(key & 0x7FFFFFFF) if key & 0x80000000 else key
            if target & 0x80000000:
                entries.append((key, directory(target & 0x7FFFFFFF, depth + 1)))
            else:
                entries.append((key, struct.unpack_from("<III", data, base + target)))
        return entries

    return directory(0, 0)


def write_resource_tree(tree, section_rva, extra):
    """Serialises tree for a section at section_rva; extra is {(type, name): bytes} placed after it."""
    dirs, strings, leaves = bytearray(), bytearray(), []
    # Layout: every directory (breadth first), then the names, then the data entries.
    order, queue = [], [tree]
    while queue:
        node = queue.pop(0)
        order.append(node)
        for key, sub in node:
            if isinstance(sub, list):
                queue.append(sub)
    dir_offset, at = {}, 0
    for node in order:
        dir_offset[id(node)] = at
        at += 16 + 8 * len(node)
    names = {}
    for node in order:
        for key, sub in node:
            if isinstance(key, str) and key not in names:
                names[key] = at + len(strings)
                encoded = key.encode("utf-16-le")
                strings += struct.pack("<H", len(key)) + encoded
                if len(strings) % 2:
                    strings += b"\0"
    at += len(strings)
    at = (at + 3) & ~3
    strings += b"\0" * (at - len(strings) - sum(16 + 8 * len(n) for n in order))
    leaf_offset = {}
    for node in order:
        for key, sub in node:
            if not isinstance(sub, list):
                leaf_offset[id(sub)] = at + 16 * len(leaves)
                leaves.append(sub)
    data_at = at + 16 * len(leaves)
    data_at = (data_at + 7) & ~7
    blob = bytearray()
    extra_rva = {}
    for k, v in extra.items():
        extra_rva[k] = section_rva + data_at + len(blob)
        blob += v + b"\0" * ((-len(v)) % 8)
    for node in order:
        named = [e for e in node if isinstance(e[0], str)]
        ids = [e for e in node if not isinstance(e[0], str)]
        dirs += struct.pack("<IIHHHH", 0, 0, 0, 0, len(named), len(ids))
        for key, sub in named + ids:
            k = (names[key] | 0x80000000) if isinstance(key, str) else key
            t = (dir_offset[id(sub)] | 0x80000000) if isinstance(sub, list) else leaf_offset[id(sub)]
            dirs += struct.pack("<II", k, t)
    out = dirs + strings
    for leaf in leaves:
        rva = extra_rva[leaf[0]] if isinstance(leaf[0], tuple) else leaf[0]
        out += struct.pack("<IIII", rva, leaf[1], leaf[2], 0)
    out += b"\0" * (data_at - len(out))
    return bytes(out + blob)


def sorted_tree(tree):
    # Named entries sorted case-insensitively, ids ascending, as the loader's search expects.
    named = sorted([e for e in tree if isinstance(e[0], str)], key=lambda e: e[0].upper())
    ids = sorted([e for e in tree if not isinstance(e[0], str)], key=lambda e: e[0])
    return [(k, sorted_tree(v) if isinstance(v, list) else v) for k, v in named + ids]


def find_codemap(pe):
    for key, names in read_resource_tree(pe):
        if key == "REZ" and isinstance(names, list):
            for name, langs in names:
                if name == "CODEMAP" and isinstance(langs, list) and langs and not isinstance(langs[0][1], list):
                    rva, size, _ = langs[0][1]
                    at = pe.rva_to_offset(rva)
                    return bytes(pe.data[at:at + size])
    return None


def add_codemap(pe, resource):
    if any(s[0] == SECTION_NAME for s in pe.sections):
        raise Failure("the module carries a symbol table already")
    header_end = pe.sections_at + 40 * (pe.section_count + 1)
    first_raw = min([s[3] for s in pe.sections if s[4]] or [pe.size_of_headers])
    if header_end > min(first_raw, pe.size_of_headers):
        raise Failure("no room for one more section header")
    last_va = max(va + max(vsize, 1) for _, va, vsize, _, _, _ in pe.sections)
    align = lambda v, a: (v + a - 1) // a * a
    va = align(last_va, pe.section_alignment)
    tree = [e for e in read_resource_tree(pe) if e[0] != "REZ"]
    rez = [e for e in read_resource_tree(pe) if e[0] == "REZ"]
    rez_names = [e for e in (rez[0][1] if rez else []) if e[0] != "CODEMAP"]
    marker = ("REZ", "CODEMAP")
    rez_names.append(("CODEMAP", [(0, (marker, len(resource), 0))]))
    tree.append(("REZ", rez_names))
    body = write_resource_tree(sorted_tree(tree), va, {marker: resource})
    raw_ptr = align(len(pe.data), pe.file_alignment)
    raw_size = align(len(body), pe.file_alignment)
    pe.data += b"\0" * (raw_ptr - len(pe.data)) + body + b"\0" * (raw_size - len(body))
    at = pe.sections_at + 40 * pe.section_count
    pe.data[at:at + 40] = SECTION_NAME + struct.pack("<IIIIIIHHI", len(body), va, raw_size, raw_ptr, 0, 0, 0, 0,
                                                      0x40000040)  # initialised data, readable
    struct.pack_into("<H", pe.data, pe.file_header + 2, pe.section_count + 1)
    struct.pack_into("<I", pe.data, pe.opt + 56, align(va + len(body), pe.section_alignment))
    struct.pack_into("<II", pe.data, pe.dirs + 8 * 2, va, len(body))
    if pe.checksum:
        struct.pack_into("<I", pe.data, pe.opt + 64, pe_checksum(pe.data, pe.opt + 64))


def pe_checksum(data, checksum_at):
    total = 0
    padded = bytes(data) + b"\0" * (len(data) % 2)
    for i, (word,) in enumerate(struct.iter_unpack("<H", padded)):
        if checksum_at // 2 <= i < checksum_at // 2 + 2:
            continue
        total += word
        total = (total & 0xFFFF) + (total >> 16)
    return ((total & 0xFFFF) + (total >> 16) + len(data)) & 0xFFFFFFFF


# ---- Symbols -----------------------------------------------------------------

def run(tool, *args):
    result = subprocess.run([tool, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if result.returncode:
        raise Failure("%s failed: %s" % (tool, result.stderr.decode(errors="replace").strip()))
    return result.stdout.decode("latin-1")


def run_lines(tool, *args):
    """The tool's output line by line, as it comes: the DWARF dump of a big
    module is tens of megabytes, too much to hold while several links run."""
    # Its warnings go to a file: a full pipe would stop it while we wait for its output.
    with tempfile.TemporaryFile() as errors:
        process = subprocess.Popen([tool, *args], stdout=subprocess.PIPE, stderr=errors)
        for raw in process.stdout:
            yield raw.decode("latin-1").rstrip("\r\n")
        if process.wait():
            errors.seek(0)
            raise Failure("%s failed: %s" % (tool, errors.read().decode(errors="replace").strip()))


def code_symbols(nm, module, pe):
    """{rva: name} of the symbols in executable sections (demangled; globals win over locals)."""
    ranges = pe.code_ranges()
    found = {}
    for line in run(nm, "-n", "-C", "--defined-only", module).splitlines():
        parts = line.split(" ", 2)
        if len(parts) < 3 or parts[1] not in "TtWw" or len(parts[1]) != 1:
            continue
        name = parts[2].strip()
        if not name or name.startswith("."):
            continue
        rva = int(parts[0], 16) - pe.image_base
        if not any(lo <= rva < hi for lo, hi in ranges):
            continue
        if rva not in found or (parts[1] in "TW" and found[rva][0] in "tw"):
            found[rva] = (parts[1], name)
    return {rva: name for rva, (_, name) in found.items()}


def routines_of(symbols, pe):
    ranges = pe.code_ranges()
    starts = sorted(symbols)
    out = []
    for i, start in enumerate(starts):
        end = next(hi for lo, hi in ranges if lo <= start < hi)
        if i + 1 < len(starts) and starts[i + 1] < end:
            end = starts[i + 1]
        out.append((start, end, symbols[start]))
    return out


ROW = re.compile(r"^(\S+)\s+(\d+|-)\s+(0x[0-9a-fA-F]+)")


def line_rows(objdump, module, pe):
    """[(rva, file name, line)] from the decoded line tables; line 0 ends a sequence."""
    rows, current, ranges = [], None, pe.code_ranges()
    for text in run_lines(objdump, "--dwarf=decodedline", module):
        if text.endswith(":") and not text.startswith(" ") and "section" not in text and "File name" not in text:
            current = os.path.basename(text[:-1].replace("\\", "/"))
            continue
        m = ROW.match(text)
        if not m:
            continue
        name = current if current and os.path.basename(current) == m.group(1) else m.group(1)
        line = 0 if m.group(2) == "-" else min(int(m.group(2)), MAX_LINE)
        rva = int(m.group(3), 16) - pe.image_base
        if any(lo <= rva <= hi for lo, hi in ranges):  # code the linker dropped keeps address 0
            rows.append((rva, name, line))
    # The row in effect at an address is the last one given for it.
    last = {}
    for rva, name, line in rows:
        last[rva] = (name, line)
    return sorted((rva, name, line) for rva, (name, line) in last.items())


ENTRY = re.compile(r"^ <(\d+)><[0-9a-f]+>: Abbrev Number: \d+ \((DW_TAG_\w+)\)")
ATTRIBUTE = re.compile(r"^\s+<[0-9a-f]+>\s+(DW_AT_\w+)\s*: (\S+)")
WANTED = ("DW_AT_low_pc", "DW_AT_high_pc", "DW_AT_ranges", "DW_AT_call_file", "DW_AT_call_line")


def file_tables(objdump, module):
    """{line program offset: {file entry number: file name}} from the raw line tables."""
    tables, current, in_files = {}, None, False
    for text in run_lines(objdump, "--dwarf=rawline", module):
        stripped = text.strip()
        if stripped.startswith("Offset:"):
            current = tables.setdefault(int(stripped.split()[1], 0), {})
            in_files = False
        elif stripped.startswith("The File Name Table"):
            in_files = True
        elif in_files and current is not None:
            fields = stripped.split("\t")
            if not stripped or not fields[0].isdigit():
                in_files = bool(stripped) and fields[0] == "Entry"
                continue
            name = fields[-1].split("): ")[-1]
            current[int(fields[0])] = os.path.basename(name.replace("\\", "/"))
    return tables


def section_bytes(pe, wanted):
    """The file bytes of the section named wanted ("" when there is none). A
    long name is "/offset" into the string table after the COFF symbols."""
    symbols, count = struct.unpack_from("<II", pe.data, pe.file_header + 8)
    strings = symbols + 18 * count
    for i, (name, va, vsize, rawptr, rawsize, flags) in enumerate(pe.sections):
        name = name.rstrip(b"\0")
        if name.startswith(b"/") and symbols:
            at = strings + int(name[1:])
            name = bytes(pe.data[at:pe.data.index(b"\0", at)])
        if name == wanted:
            return bytes(pe.data[rawptr:rawptr + min(vsize or rawsize, rawsize)])
    return b""


def range_list(data, offset, base):
    """The address ranges of the DWARF 4 range list at offset, base being the
    compilation unit's base address."""
    spans, first = [], True
    while offset + 8 <= len(data):
        begin, end = struct.unpack_from("<II", data, offset)
        offset += 8
        # GCC writes an empty range at the unit's very start as (0, 0), the
        # end mark; no list is empty, so at the head of a list it is that range.
        if begin == 0 and end == 0 and not first:
            break
        first = False
        if begin == 0xFFFFFFFF:
            base = end
        elif begin < end:
            spans.append((base + begin, base + end))
    return spans


def inline_call_sites(objdump, module, pe):
    """[(start rva, end rva, depth, file name, line)]: the code of every inlined
    call made from a compilation unit's own source file (not from a header),
    depth counting the inlined calls around it, and the place of the call."""
    files, ranges = file_tables(objdump, module), section_bytes(pe, b".debug_ranges")
    sites, tags, entry = [], [], None
    unit = {"files": {}, "base": 0, "version": 4, "name": ""}
    code = pe.code_ranges()

    def finish(e):
        if not e or "unit" in e or "DW_AT_call_file" not in e or "DW_AT_call_line" not in e:
            return
        name = unit["files"].get(e["DW_AT_call_file"])
        line = min(e["DW_AT_call_line"], MAX_LINE)
        if not name or not line or name != unit["name"]:
            return
        spans = []
        if "DW_AT_low_pc" in e and "DW_AT_high_pc" in e:
            lo, hi = e["DW_AT_low_pc"], e["DW_AT_high_pc"]
            spans.append((lo, hi if hi > lo else lo + hi))   # DWARF 4 gives the length
        elif "DW_AT_ranges" in e and unit["version"] < 5:   # version 5 keeps its lists elsewhere
            spans = range_list(ranges, e["DW_AT_ranges"], unit["base"])
        for lo, hi in spans:
            lo, hi = lo - pe.image_base, hi - pe.image_base
            if lo < hi and any(c_lo <= lo and hi <= c_hi for c_lo, c_hi in code):
                sites.append((lo, hi, e["depth"], name, line))

    for text in run_lines(objdump, "--dwarf=info", module):
        if text.startswith("   Version:"):
            unit["version"] = int(text.split()[1])
        elif text.startswith(" <"):
            m = ENTRY.match(text)
            finish(entry)
            entry = None
            if not m:
                continue
            depth, tag = int(m.group(1)), m.group(2)
            del tags[depth:]
            if tag == "DW_TAG_inlined_subroutine":
                entry = {"depth": tags.count(tag)}
            elif tag == "DW_TAG_compile_unit":
                entry = {"unit": True}
                unit.update(files={}, base=0, name="")
            tags.append(tag)
        elif entry is not None:
            m = ATTRIBUTE.match(text)
            if not m:
                continue
            key, raw = m.group(1), m.group(2)
            if "unit" in entry:
                if key == "DW_AT_name":
                    unit["name"] = os.path.basename(text.split(": ", 1)[1].strip().replace("\\", "/"))
                elif key in ("DW_AT_stmt_list", "DW_AT_low_pc"):
                    try:
                        value = int(raw, 0)
                    except ValueError:
                        continue
                    if key == "DW_AT_stmt_list":
                        unit["files"] = files.get(value, {})
                    else:
                        unit["base"] = value
            elif key in WANTED:
                try:
                    entry[key] = int(raw, 0)
                except ValueError:
                    pass
    finish(entry)
    return sorted(sites)


def name_inlined_calls(rows, sites):
    """The line rows with inlined code named by the program's own statement:
    code whose row lies in some header, inside a call made from the unit's own
    source, takes the place of the innermost such call. A raise helper
    inlined into a routine then names the raising statement, not the helper's
    line in its header; a routine's own lines stay as they are."""
    if not sites:
        return rows
    import bisect
    # Elementary pieces between the boundaries, each with the innermost call
    # that holds it (calls nest or lie apart).
    bounds = sorted({lo for lo, _, _, _, _ in sites} | {hi for _, hi, _, _, _ in sites})
    starts = sorted(sites, key=lambda s: (s[0], s[2]))
    pieces, stack, k = [], [], 0
    for at in bounds:
        while stack and stack[-1][1] <= at:
            stack.pop()
        while k < len(starts) and starts[k][0] == at:
            stack.append(starts[k])
            k += 1
        pieces.append((at, stack[-1] if stack else None))
    piece_at = [p[0] for p in pieces]
    row_at = [r[0] for r in rows]

    def value(rva):
        i = bisect.bisect_right(row_at, rva) - 1
        if i < 0:
            return None
        name, line = rows[i][1], rows[i][2]
        j = bisect.bisect_right(piece_at, rva) - 1
        call = pieces[j][1] if j >= 0 else None
        if line == 0 or call is None or name == call[3]:
            return (name, line)
        return (call[3], call[4])

    out, last = [], None
    for rva in sorted(set(row_at) | set(bounds)):
        v = value(rva)
        if v is None or v == last:
            continue
        out.append((rva, v[0], v[1]))
        last = v
    return out


def build_table(pe, routines, rows):
    strings, offsets = bytearray(), {}

    def intern(text):
        if text not in offsets:
            offsets[text] = len(strings)
            strings.extend(text.encode("cp1252", errors="replace") + b"\0")
        return offsets[text]

    files, file_index = [], {}
    lines = bytearray()
    count = 0
    for rva, name, line in rows:
        if name not in file_index:
            if len(files) >= MAX_FILES:
                continue
            file_index[name] = len(files)
            files.append(intern(name))
        lines += struct.pack("<II", rva, file_index[name] << 20 | line)
        count += 1
    body = bytearray()
    for start, end, name in routines:
        body += struct.pack("<III", start, end, intern(name))
    header = TABLE_MAGIC + struct.pack("<IIIIIII", 1, pe.size_of_image, pe.timestamp, len(routines), count,
                                       len(files), len(strings))
    return bytes(header + body + lines + b"".join(struct.pack("<I", f) for f in files) + strings)


def encipher(table):
    key = zlib.crc32(table[::-1]) | 1
    return RESOURCE_MAGIC + struct.pack("<III", len(table), zlib.crc32(table), key) + keystream_xor(table, key)


def decipher(resource):
    if len(resource) < 16 or resource[:4] != RESOURCE_MAGIC:
        raise Failure("the resource is not a symbol table")
    length, crc, key = struct.unpack_from("<III", resource, 4)
    if length > len(resource) - 16:
        raise Failure("the resource is truncated")
    table = keystream_xor(resource[16:16 + length], key)
    if zlib.crc32(table) != crc:
        raise Failure("the resource does not decipher")
    return table


def verify(path, nm):
    """Reads the final file back: the table must be there and name the final code symbols."""
    with open(path, "rb") as f:
        pe = Pe(f.read())
    resource = find_codemap(pe)
    if resource is None:
        raise Failure("the final module has no CODEMAP resource")
    table = decipher(resource)
    magic, version, size_of_image, timestamp, nroutines = table[:4], *struct.unpack_from("<IIII", table, 4)
    if magic != TABLE_MAGIC or version != 1:
        raise Failure("the table has a wrong header")
    rezmap = [va for name, va, _, _, _, _ in pe.sections if name == SECTION_NAME]
    if timestamp != pe.timestamp or not rezmap or size_of_image > rezmap[0]:
        raise Failure("the table was made for another link of the module")
    symbols = code_symbols(nm, path, pe)
    starts = [struct.unpack_from("<I", table, 32 + 12 * i)[0] for i in range(nroutines)]
    if starts != sorted(symbols):
        raise Failure("the table's routine addresses are not the final module's")
    ranges = pe.code_ranges()
    if not all(any(lo <= s < hi for lo, hi in ranges) for s in starts):
        raise Failure("a routine lies outside the module's code")
    return nroutines


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--objdump", required=True)
    parser.add_argument("--nm", required=True)
    parser.add_argument("module")
    args = parser.parse_args()
    try:
        with open(args.module, "rb") as f:
            pe = Pe(f.read())
        if any(s[0] == SECTION_NAME for s in pe.sections):  # made by an earlier run: check it only
            verify(args.module, args.nm)
            return 0
        routines = routines_of(code_symbols(args.nm, args.module, pe), pe)
        rows = name_inlined_calls(line_rows(args.objdump, args.module, pe),
                                  inline_call_sites(args.objdump, args.module, pe))
        table = build_table(pe, routines, rows)
        add_codemap(pe, encipher(table))
        temporary = args.module + ".codemap"
        with open(temporary, "wb") as f:
            f.write(pe.data)
        os.chmod(temporary, os.stat(args.module).st_mode)
        verify(temporary, args.nm)
        os.replace(temporary, args.module)
    except (Failure, OSError, struct.error, ValueError) as e:
        print("gen_codemap.py: %s: %s" % (args.module, e), file=sys.stderr)
        try:
            os.remove(args.module)  # a module without a checked table must not look built
        except OSError:
            pass
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
