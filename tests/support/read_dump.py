#!/usr/bin/python3
"""Reads a 3DS game image (NCSD or bare NCCH) on its own, with no code shared
with the dump maker or the runtime, and prints what it found as one flat JSON
object (sorted keys; values are strings or integers; booleans are 0/1).
Reading stops at the first part that is missing; "error" then says where.

usage: read_dump.py FILE [--as ncsd|ncch|level3]
("level3": the file is a bare RomFS level 3, header first.)
"""
import hashlib
import json
import struct
import sys

MEDIA = 0x200


class Short(Exception):
    pass


class Image:
    def __init__(self, data):
        self.data = data

    def take(self, at, n, what):
        if at < 0 or at + n > len(self.data):
            raise Short(what)
        return self.data[at:at + n]

    def u8(self, at, what):
        return self.take(at, 1, what)[0]

    def u16(self, at, what):
        return struct.unpack("<H", self.take(at, 2, what))[0]

    def u32(self, at, what):
        return struct.unpack("<I", self.take(at, 4, what))[0]

    def u64(self, at, what):
        return struct.unpack("<Q", self.take(at, 8, what))[0]

    def text(self, at, n, what):
        return self.take(at, n, what).rstrip(b"\0").decode("latin-1")


def sha(b):
    return hashlib.sha256(b).digest()


def read_ncsd(img, out):
    out["ncsd.magic"] = img.text(0x100, 4, "ncsd header")
    out["ncsd.image_size"] = img.u32(0x104, "ncsd header")
    out["ncsd.media_id"] = img.u64(0x108, "ncsd header")
    out["ncsd.part0.offset"] = img.u32(0x120, "ncsd header")
    out["ncsd.part0.size"] = img.u32(0x124, "ncsd header")
    out["ncsd.part0.id"] = img.u64(0x190, "ncsd header")
    return out["ncsd.part0.offset"] * MEDIA


def read_exheader(img, at, out):
    ex = img.take(at, 0x800, "exheader")
    u32 = lambda o: struct.unpack_from("<I", ex, o)[0]
    out["exh.title"] = ex[0:8].rstrip(b"\0").decode("latin-1")
    out["exh.compressed"] = ex[0x0D] & 1
    out["exh.remaster"] = struct.unpack_from("<H", ex, 0x0E)[0]
    for name, base in (("text", 0x10), ("ro", 0x20), ("data", 0x30)):
        out["exh.%s.addr" % name] = u32(base)
        out["exh.%s.pages" % name] = u32(base + 4)
        out["exh.%s.size" % name] = u32(base + 8)
    out["exh.stack"] = u32(0x1C)
    out["exh.bss"] = u32(0x3C)
    out["exh.program_id"] = struct.unpack_from("<Q", ex, 0x200)[0]
    out["exh.priority"] = ex[0x20F]
    out["exh.descriptor_matches"] = int(ex[0x200:0x400] == ex[0x600:0x800])
    return ex


def read_exefs(img, at, size, ex, out):
    head = img.take(at, 0x200, "exefs header")
    out["exefs.count"] = 0
    code = None
    for i in range(10):
        name, off, n = struct.unpack_from("<8sII", head, 16 * i)
        name = name.rstrip(b"\0").decode("latin-1")
        if not name:
            continue
        out["exefs.count"] += 1
        body = img.take(at + 0x200 + off, n, "exefs file " + name)
        key = "exefs.%d." % i
        out[key + "name"] = name
        out[key + "offset"] = off
        out[key + "size"] = n
        out[key + "aligned"] = int(off % MEDIA == 0)
        out[key + "inside"] = int(0x200 + off + n <= size)
        out[key + "hash_ok"] = int(head[0x200 - 32 * (i + 1):0x200 - 32 * i] == sha(body))
        if name == ".code":
            code = body
    out["exefs.code.present"] = int(code is not None)
    if code is None:
        return
    # text and rodata fill whole pages in ".code"; data is as long as it is.
    tp, rp = out["exh.text.pages"], out["exh.ro.pages"]
    ro_at, data_at = tp * 0x1000, (tp + rp) * 0x1000
    out["code.size"] = len(code)
    out["code.text_hex"] = code[0:out["exh.text.size"]].hex()
    out["code.ro_hex"] = code[ro_at:ro_at + out["exh.ro.size"]].hex()
    out["code.data_hex"] = code[data_at:data_at + out["exh.data.size"]].hex()
    pads = code[out["exh.text.size"]:ro_at] + code[ro_at + out["exh.ro.size"]:data_at]
    out["code.padding_zero"] = int(pads.count(0) == len(pads))


def romfs_hash(parent, name):
    h = parent ^ 123456789
    for ch in struct.unpack("<%dH" % (len(name) // 2), name):
        h = ((h >> 5) | (h << 27)) & 0xFFFFFFFF
        h ^= ch
    return h


def bucket_count(n):
    if n < 3:
        return 3
    if n < 19:
        return n | 1
    m = n if n % 2 else n + 1
    while any(m % p == 0 for p in (3, 5, 7, 11, 13, 17)):
        m += 2
    return m


def read_level3(img, l3, out):
    fields = struct.unpack("<10I", img.take(l3, 0x28, "level 3 header"))
    (hlen, dht, dhts, dmeta, dmetas, fht, fhts, fmeta, fmetas, fdata) = fields
    out["l3.header_size"] = hlen
    out["l3.dir_hash.offset"], out["l3.dir_hash.size"] = dht, dhts
    out["l3.dir_meta.offset"], out["l3.dir_meta.size"] = dmeta, dmetas
    out["l3.file_hash.offset"], out["l3.file_hash.size"] = fht, fhts
    out["l3.file_meta.offset"], out["l3.file_meta.size"] = fmeta, fmetas
    out["l3.file_data.offset"] = fdata
    none = 0xFFFFFFFF
    dir_buckets = struct.unpack("<%dI" % (dhts // 4), img.take(l3 + dht, dhts, "dir hash table"))
    file_buckets = struct.unpack("<%dI" % (fhts // 4), img.take(l3 + fht, fhts, "file hash table"))

    def dir_entry(off):
        parent, sib, child, first, nxt, nlen = struct.unpack(
            "<6I", img.take(l3 + dmeta + off, 0x18, "dir entry"))
        name = img.take(l3 + dmeta + off + 0x18, nlen, "dir name")
        return parent, sib, child, first, nxt, name

    def file_entry(off):
        parent, sib, doff, dsize, nxt, nlen = struct.unpack(
            "<IIQQII", img.take(l3 + fmeta + off, 0x20, "file entry"))
        name = img.take(l3 + fmeta + off + 0x20, nlen, "file name")
        return parent, sib, doff, dsize, nxt, name

    def found(buckets, entry, off, parent, name):
        cur = buckets[romfs_hash(parent, name) % len(buckets)]
        seen = 0
        while cur != none and seen < 100000:
            if cur == off:
                return True
            cur = entry(cur)[4]
            seen += 1
        return False

    lookup_ok = True
    dirs, files = [], {}
    dir_at, file_at = {}, {}
    todo = [(0, "")]
    while todo:
        off, path = todo.pop(0)
        parent, sib, child, first, nxt, name = dir_entry(off)
        dirs.append(path or "/")
        dir_at[off] = path or "/"
        lookup_ok &= found(dir_buckets, dir_entry, off, parent, name)
        f = first
        while f != none:
            fparent, fsib, doff, dsize, fnxt, fname = file_entry(f)
            lookup_ok &= fparent == off and found(file_buckets, file_entry, f, fparent, fname)
            fpath = path + "/" + fname.decode("utf-16-le", "surrogatepass")
            files[fpath] = img.take(l3 + fdata + doff, dsize, "file data " + fpath)
            out["romfs.aligned16:" + fpath] = int(doff % 16 == 0)
            out["romfs.data:" + fpath] = "%d,%d" % (doff, dsize)
            file_at[f] = fpath
            f = fsib
        c = child
        while c != none:
            cparent, csib, _, _, _, cname = dir_entry(c)
            lookup_ok &= cparent == off
            todo.append((c, path + "/" + cname.decode("utf-16-le", "surrogatepass")))
            c = csib
    out["romfs.dirs"] = ",".join(sorted(dirs))
    out["romfs.file_count"] = len(files)
    for p, body in files.items():
        out["romfs.file:" + p] = body.hex()
    out["romfs.lookup_ok"] = int(lookup_ok)
    out["romfs.dir_order"] = ",".join(dir_at[k] for k in sorted(dir_at))
    out["romfs.file_order"] = ",".join(file_at[k] for k in sorted(file_at))
    out["romfs.buckets_ok"] = int(len(dir_buckets) == bucket_count(len(dir_at))
                                  and len(file_buckets) == bucket_count(len(file_at)))

    # Every chain reaches only listed entries, each once, and all of them.
    def chains(buckets, entry, listed):
        reached = []
        for head in buckets:
            cur = head
            while cur != none and len(reached) <= len(listed):
                reached.append(cur)
                cur = entry(cur)[4]
        return sorted(reached) == sorted(listed)
    out["romfs.chains_ok"] = int(chains(dir_buckets, dir_entry, dir_at) and
                                 chains(file_buckets, file_entry, file_at))
    out["l3.aligned16"] = int(fdata % 16 == 0)
    return fdata


def read_romfs(img, at, size, hashed_units, superhash, out):
    head = img.take(at, 0x60, "ivfc header")
    out["ivfc.magic"] = head[0:4].decode("latin-1")
    out["ivfc.version"], out["ivfc.master_size"] = struct.unpack_from("<II", head, 4)
    levels = []
    for i in range(3):
        off, n, log2 = struct.unpack_from("<QQI", head, 0x0C + 0x18 * i)
        levels.append((off, n, log2))
        out["ivfc.level%d.offset" % (i + 1)] = off
        out["ivfc.level%d.size" % (i + 1)] = n
        out["ivfc.level%d.log2" % (i + 1)] = log2
    out["ivfc.header_size"] = struct.unpack_from("<I", head, 0x54)[0]
    out["ncch.romfs.superblock_hash_ok"] = int(
        sha(img.take(at, hashed_units * MEDIA, "romfs hashed region")) == superhash)

    def align(v, a):
        return (v + a - 1) // a * a

    # A real image stores level 3 first, then levels 1 and 2.
    l3_block = 1 << levels[2][2]
    l3_at = align(0x60 + out["ivfc.master_size"], l3_block)
    l1_at = align(l3_at + levels[2][1], 1 << levels[0][2])
    l2_at = align(l1_at + levels[0][1], 1 << levels[1][2])
    out["ivfc.level3_at"] = l3_at
    out["ivfc.fits"] = int(align(l2_at + levels[1][1], 1 << levels[1][2]) <= size)

    def check(hashes, guarded, log2):
        block = 1 << log2
        ok = True
        for i in range(0, len(guarded), block):
            blk = guarded[i:i + block].ljust(block, b"\0")
            ok &= hashes[(i // block) * 32:(i // block) * 32 + 32] == sha(blk)
        return int(ok)

    master = img.take(at + 0x60, out["ivfc.master_size"], "master hash")
    lvl1 = img.take(at + l1_at, levels[0][1], "ivfc level 1")
    lvl2 = img.take(at + l2_at, levels[1][1], "ivfc level 2")
    lvl3 = img.take(at + l3_at, levels[2][1], "ivfc level 3")
    out["ivfc.hashes_ok"] = int(check(master, lvl1, levels[0][2]) and check(lvl1, lvl2, levels[1][2])
                                and check(lvl2, lvl3, levels[2][2]))
    read_level3(img, at + l3_at, out)


def read_ncch(img, at, out):
    out["ncch.offset"] = at
    out["ncch.magic"] = img.text(at + 0x100, 4, "ncch header")
    head = img.take(at, 0x200, "ncch header")
    u32 = lambda o: struct.unpack_from("<I", head, o)[0]
    u64 = lambda o: struct.unpack_from("<Q", head, o)[0]
    out["ncch.content_size"] = u32(0x104)
    out["ncch.partition_id"] = u64(0x108)
    out["ncch.version"] = struct.unpack_from("<H", head, 0x112)[0]
    out["ncch.program_id"] = u64(0x118)
    out["ncch.product_code"] = head[0x150:0x160].rstrip(b"\0").decode("latin-1")
    out["ncch.exheader_size"] = u32(0x180)
    out["ncch.content_type"] = head[0x18D]
    out["ncch.flags7"] = head[0x18F]
    out["ncch.encrypted"] = int(not head[0x18F] & 0x04)
    out["ncch.no_romfs_flag"] = int(bool(head[0x18F] & 0x02))
    out["ncch.exefs.offset"], out["ncch.exefs.size"] = u32(0x1A0), u32(0x1A4)
    out["ncch.romfs.offset"], out["ncch.romfs.size"] = u32(0x1B0), u32(0x1B4)
    out["ncch.fits"] = int(at + out["ncch.content_size"] * MEDIA <= len(img.data))

    ex = read_exheader(img, at + 0x200, out)
    out["ncch.exheader_hash_ok"] = int(sha(ex[0:0x400]) == head[0x160:0x180])

    exefs_at = at + out["ncch.exefs.offset"] * MEDIA
    exefs_size = out["ncch.exefs.size"] * MEDIA
    out["ncch.exefs.superblock_hash_ok"] = int(
        sha(img.take(exefs_at, u32(0x1A8) * MEDIA, "exefs header")) == head[0x1C0:0x1E0])
    read_exefs(img, exefs_at, exefs_size, ex, out)

    if out["ncch.romfs.offset"] == 0:
        out["romfs.present"] = 0
        return
    out["romfs.present"] = 1
    read_romfs(img, at + out["ncch.romfs.offset"] * MEDIA, out["ncch.romfs.size"] * MEDIA,
               u32(0x1B8), head[0x1E0:0x200], out)


def main(argv):
    if len(argv) < 2:
        sys.stderr.write(__doc__)
        return 2
    with open(argv[1], "rb") as f:
        img = Image(f.read())
    kind = None
    if len(argv) >= 4 and argv[2] == "--as":
        kind = argv[3]
    out = {"file.size": len(img.data)}
    try:
        if kind is None:
            magic = img.take(0x100, 4, "header")
            kind = {b"NCSD": "ncsd", b"NCCH": "ncch"}.get(magic, "unknown")
        out["container"] = kind
        if kind == "ncsd":
            read_ncch(img, read_ncsd(img, out), out)
        elif kind == "ncch":
            read_ncch(img, 0, out)
        elif kind == "level3":
            read_level3(img, 0, out)
    except Short as e:
        out["error"] = "short: " + str(e)
    print(json.dumps(out, sort_keys=True, indent=0))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
