#!/usr/bin/python3
# Writes random IPS and BPS patch cases from the published formats, for the
# patch appliers' tests: an outside writer, so the appliers are not checked
# only against the C++ fixture writer.
#
#   patch_writer.py SEED COUNT FOLDER
#
# For case i it writes FOLDER/i.src (the area before), FOLDER/i.patch and,
# when the patch must apply, FOLDER/i.want (the area after), and prints one
# line "i ips|bps ok|refused".
import os
import random
import sys
import zlib


def bps_number(n):
    # BPS's variable-length number: seven bits a byte, the last byte's top
    # bit set, one subtracted after each shift so that no value has two forms.
    out = bytearray()
    while True:
        x = n & 0x7F
        n >>= 7
        if n == 0:
            out.append(0x80 | x)
            return bytes(out)
        out.append(x)
        n -= 1


def bps_relative(delta):
    return bps_number((abs(delta) << 1) | (1 if delta < 0 else 0))


def bps_case(rng, source, past_target):
    """A random target made of the four actions; past_target adds one more
    action that writes after the target's end."""
    target_size = rng.randrange(1, 600)
    if past_target and len(source) > 1:
        # Smaller than the source, so the area has room after the target.
        target_size = rng.randrange(1, len(source))
    target = bytearray()
    actions = bytearray()
    source_rel = 0
    target_rel = 0
    while len(target) < target_size:
        left = target_size - len(target)
        length = rng.randrange(1, min(left, 40) + 1)
        kind = rng.randrange(4)
        out = len(target)
        if kind == 0 and out + length <= len(source):
            actions += bps_number(((length - 1) << 2) | 0)
            target += source[out:out + length]
        elif kind == 2 and len(source) >= length:
            at = rng.randrange(0, len(source) - length + 1)
            actions += bps_number(((length - 1) << 2) | 2)
            actions += bps_relative(at - source_rel)
            target += source[at:at + length]
            source_rel = at + length
        elif kind == 3 and out > 0:
            at = rng.randrange(0, out)
            actions += bps_number(((length - 1) << 2) | 3)
            actions += bps_relative(at - target_rel)
            # One byte at a time: a copy that overlaps its output repeats.
            for i in range(length):
                target.append(target[at + i])
            target_rel = at + length
        else:
            data = bytes(rng.randrange(256) for _ in range(length))
            actions += bps_number(((length - 1) << 2) | 1)
            actions += data
            target += data
    if past_target:
        extra = bytes(rng.randrange(1, 256) for _ in range(rng.randrange(1, 9)))
        actions += bps_number(((len(extra) - 1) << 2) | 1)
        actions += extra
    patch = bytearray(b"BPS1")
    patch += bps_number(len(source)) + bps_number(target_size) + bps_number(0)
    patch += actions
    patch += zlib.crc32(source).to_bytes(4, "little")
    patch += zlib.crc32(bytes(target)).to_bytes(4, "little")
    patch += zlib.crc32(bytes(patch)).to_bytes(4, "little")
    # The area grows to a larger target; a smaller one keeps the area's
    # size with zeros after the target.
    want = bytes(target) + bytes(max(0, len(source) - target_size))
    return bytes(patch), want


def ips_case(rng, source):
    area = bytearray(source)
    patch = bytearray(b"PATCH")
    for _ in range(rng.randrange(1, 12)):
        offset = rng.randrange(0, len(area))
        length = rng.randrange(1, len(area) - offset + 1)
        patch += offset.to_bytes(3, "big")
        if rng.randrange(3) == 0:
            fill = rng.randrange(256)
            patch += (0).to_bytes(2, "big") + length.to_bytes(2, "big") + bytes([fill])
            area[offset:offset + length] = bytes([fill]) * length
        else:
            data = bytes(rng.randrange(256) for _ in range(length))
            patch += length.to_bytes(2, "big") + data
            area[offset:offset + length] = data
    patch += b"EOF"
    return bytes(patch), bytes(area)


def main():
    seed, count, folder = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    rng = random.Random(seed)
    for i in range(count):
        source = bytes(rng.randrange(4) for _ in range(rng.randrange(1, 500)))
        kind = "bps" if i % 2 else "ips"
        refused = kind == "bps" and i % 6 == 5
        if kind == "bps":
            patch, want = bps_case(rng, source, refused)
        else:
            patch, want = ips_case(rng, source)
        with open(os.path.join(folder, "%d.src" % i), "wb") as f:
            f.write(source)
        with open(os.path.join(folder, "%d.patch" % i), "wb") as f:
            f.write(patch)
        if not refused:
            with open(os.path.join(folder, "%d.want" % i), "wb") as f:
                f.write(want)
        print(i, kind, "refused" if refused else "ok")


main()
