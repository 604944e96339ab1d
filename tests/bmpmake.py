"""Writes small BMP files of every layout, from random pixels.

Besides the file, `make` returns the byte positions that hold a blue or green
component (pixels or colour-table entries), the only bytes the filter may
change, each with the bits that full intensity clears and sets there.
Everything else, headers, masks, red and reserved bytes, padding, gaps,
profiles and trailing bytes, must come out as it went in.
"""

import random
import struct
from dataclasses import dataclass, field

# Header sizes by name.
OS2_1, INFO, V2, V3, OS2_2, V4, V5 = 12, 40, 52, 56, 64, 108, 124

RGB, RLE8, RLE4, BITFIELDS, JPEG, PNG, ALPHABITFIELDS = 0, 1, 2, 3, 4, 5, 6
HUFFMAN, RLE24 = 3, 4  # their meaning under an OS/2 2.x header


@dataclass
class Bmp:
    data: bytes
    colour: dict = field(default_factory=dict)  # position: (bits cleared, bits set)

    def filtered(self):
        """The file as it must come out of the filter."""
        out = bytearray(self.data)
        for p, (clear, put) in self.colour.items():
            out[p] = (out[p] & ~clear & 0xFF) | put
        return bytes(out)


def info_header(size, width, height, bits, compression, clr_used=0, masks=(0, 0, 0, 0), profile=None):
    if size == OS2_1:
        return struct.pack("<IHHHH", 12, width, height, 1, bits)
    head = struct.pack("<IiiHHIIiiII", size, width, height, 1, bits, compression, 0, 2835, 2835, clr_used, 0)
    head += struct.pack("<IIII", *masks)
    cstype = b"MBED"[::-1] if profile else b"sRGB"[::-1]
    head += cstype + bytes(36) + bytes(12)
    head += struct.pack("<IIII", 4, profile[0] if profile else 0, profile[1] if profile else 0, 0)
    assert len(head) == 124
    return head[:size]


def pack_row(values, bits):
    """Pixel values of one row, packed most significant first, padded to 4 bytes
    with random (never zero) bytes so that a change to padding shows."""
    out = bytearray()
    if bits < 8:
        acc, n = 0, 0
        for v in values:
            acc = (acc << bits) | v
            n += bits
            if n == 8:
                out.append(acc)
                acc, n = 0, 0
        if n:
            out.append(acc << (8 - n))
    else:
        for v in values:
            out += v.to_bytes(bits // 8, "little")
    return bytes(out)


def make(width, height, bits, compression=RGB, header=INFO, masks=None, top_down=False, seed=0,
         palette_size=None, clr_used=None, gap=b"", trailing=b"", profile=False, cut=None, encoded=None):
    """A BMP of `width` x `height` random pixels.

    masks: (red, green, blue[, alpha]) for the bit-field compressions; placed
    inside the header from the 52-byte form on, after a 40-byte one otherwise.
    palette_size: entries written (default 2**bits for 8 bits or fewer).
    encoded: raw pixel data (RLE, Huffman, JPEG...) used as it is.
    cut: keep only this many bytes of the file.
    """
    rnd = random.Random(seed)
    mask_words = tuple(masks or ()) + (0,) * (4 - len(masks or ()))
    after_header = b""
    if compression in (BITFIELDS, ALPHABITFIELDS) and header == INFO and bits in (16, 32):
        after_header = struct.pack("<%dI" % (4 if compression == ALPHABITFIELDS else 3),
                                   *mask_words[:4 if compression == ALPHABITFIELDS else 3])
    entry = 3 if header == OS2_1 else 4
    if palette_size is None:
        palette_size = 2 ** bits if bits <= 8 else 0
    palette = bytes(rnd.randrange(256) for _ in range(palette_size * entry))
    start_table = 14 + header + len(after_header)
    offset = start_table + len(palette) + len(gap)
    colour = {}
    for k in range(palette_size):
        colour[start_table + k * entry] = colour[start_table + k * entry + 1] = (0xFF, 0xFF)

    if encoded is not None:
        pixels = encoded
    else:
        pixels = bytearray()
        stride = (width * bits + 31) // 32 * 4
        pixel_mask = (1 << bits) - 1
        clear = put = 0
        if bits in (16, 32):
            if compression in (BITFIELDS, ALPHABITFIELDS):
                alpha = mask_words[3] if header >= V3 or (header == INFO and compression == ALPHABITFIELDS) else 0
                clear = put = (mask_words[1] | mask_words[2]) & ~(mask_words[0] | alpha) & pixel_mask
            else:
                clear = put = 0x03FF if bits == 16 else 0xFFFF
        elif bits == 24:
            clear = put = 0xFFFF
        elif bits == 64:  # 16-bit channels in s2.13 fixed point: 1.0 is 0x2000
            clear, put = 0xFFFFFFFF, 0x20002000
        for y in range(height):
            if bits <= 8:
                values = [rnd.randrange(min(palette_size, 2 ** bits) or 1) for _ in range(width)]
            else:
                values = [rnd.getrandbits(bits) & pixel_mask for _ in range(width)]
            row = pack_row(values, bits)
            base = offset + len(pixels)
            if bits > 8:
                size = bits // 8
                for x in range(width):
                    for b in range(size):
                        if (clear >> (8 * b)) & 0xFF:
                            colour[base + x * size + b] = ((clear >> (8 * b)) & 0xFF, (put >> (8 * b)) & 0xFF)
            row += bytes(rnd.randrange(1, 256) for _ in range(stride - len(row)))
            pixels += row
        pixels = bytes(pixels)

    profile_data = b""
    profile_field = None
    if profile:
        profile_data = bytes(rnd.randrange(256) for _ in range(64))
        profile_field = (offset + len(pixels) - 14, len(profile_data))
    used = palette_size if clr_used is None else clr_used
    if bits <= 8 and clr_used is None and palette_size == 2 ** bits:
        used = 0
    info = info_header(header, width, -height if top_down else height, bits, compression, used, mask_words,
                       profile_field)
    body = info + after_header + palette + gap + pixels + profile_data + trailing
    size = 14 + len(body)
    data = b"BM" + struct.pack("<IHHI", size, 0, 0, offset) + body
    if cut is not None:
        data = data[:cut]
        colour = {p: v for p, v in colour.items() if p < cut}
    return Bmp(data, colour)


def rle(width, height, absolute, seed=0):
    """RLE8 or RLE4 data: per row, runs of one byte (one index, or two
    alternating ones in RLE4), with absolute runs of 3 if `absolute`, then
    end of line; end of bitmap at the end."""
    rnd = random.Random(seed)
    out = bytearray()
    for _ in range(height):
        left = width
        while left:
            n = min(left, rnd.randrange(1, 8))
            out += bytes([n, rnd.randrange(256)])
            left -= n
            if absolute and left >= 3:
                out += bytes([0, 3]) + bytes(rnd.randrange(256) for _ in range(3)) + b"\0"
                left -= 3
        out += b"\0\0"
    return bytes(out[:-2]) + b"\0\1"


def rle8(width, height, seed=0):
    return rle(width, height, True, seed)


def rle4(width, height, seed=0):
    return rle(width, height, False, seed)
