"""The copies a build makes of a set of fixtures, as checksums.

The suite here writes them into tests/checksums.txt from the Linux builds (and
checks the Windows build against them under Wine); the hosted Windows and
macOS runners run their own builds on the same fixtures and compare:

    python tests/checksums.py PROGRAM    # exit 0 when every copy matches

Fixtures come from bmpmake, from fixed seeds, so every system writes the same
bytes. Standard library only, so that it runs wherever Python does.
"""

import hashlib
import os
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bmpmake import BITFIELDS, JPEG, OS2_1, RLE4, RLE8, V5, make, rle4, rle8  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
FILE = os.path.join(HERE, "checksums.txt")
W = 13  # rows that need padding at most depths


def line_ends(width, height):
    """A 24-bit image whose every byte is a line end or ^Z: a stream in text
    mode would change it."""
    stride = (width * 3 + 3) // 4 * 4
    pixels = (b"\r\n\x1a\n" * (stride * height))[:stride * height]
    head = b"BM" + struct.pack("<IHHI", 54 + len(pixels), 0, 0, 54)
    head += struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, 0, 2835, 2835, 0, 0)
    return head + pixels


def fixtures():
    with open(os.path.join(os.path.dirname(HERE), "examples", "ballon.BMP"), "rb") as f:
        sample = f.read()
    return {
        "sample": sample,
        "1-bit": make(W, 5, 1).data,
        "4-bit RLE4": make(W, 5, 4, RLE4, encoded=rle4(W, 5)).data,
        "8-bit RLE8": make(W, 5, 8, RLE8, encoded=rle8(W, 5)).data,
        "8-bit top-down": make(W, 5, 8, top_down=True).data,
        "OS-2 1.x 24-bit": make(W, 3, 24, header=OS2_1).data,
        "16-bit 5-6-5": make(W, 5, 16, BITFIELDS, masks=(0xF800, 0x07E0, 0x001F)).data,
        "24-bit 1 wide": make(1, 4, 24).data,
        "24-bit 5 wide": make(5, 4, 24).data,
        "24-bit line ends": line_ends(7, 3),
        "32-bit BGRA V5": make(W, 4, 32, BITFIELDS, header=V5, masks=(0xFF0000, 0xFF00, 0xFF, 0xFF000000)).data,
        "64-bit": make(W, 3, 64).data,
        "24-bit cut inside a row": make(W, 4, 24, cut=54 + 40 * 2 + 17).data,
        "no BMP signature, refused": b"XX" + bytes(12) + b"\r\n\x1a" * 40,
        "OS-2 array, the plain walk": b"BA" + struct.pack("<IHHI", 0, 0, 0, 14) + b"\r\n\x1a" * 40,
        "JPEG inside, refused": make(W, 4, 0, JPEG, encoded=b"\xff\xd8\xff\xe0" + bytes(60) + b"\xff\xd9").data,
    }


def compute(argv, scratch):
    """One line per fixture: its name, the exit status, the copy's SHA-256
    (or - where there is none)."""
    lines = []
    for name, data in fixtures().items():
        folder = os.path.join(scratch, name.replace(" ", "_"))
        os.makedirs(folder)
        with open(os.path.join(folder, "ballon.BMP"), "wb") as f:
            f.write(data)
        done = subprocess.run(argv, cwd=folder, stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        try:
            with open(os.path.join(folder, "ballon_bleu.BMP"), "rb") as f:
                digest = hashlib.sha256(f.read()).hexdigest()
        except FileNotFoundError:
            digest = "-"
        lines.append(f"{name}\t{done.returncode}\t{digest}\n")
    return "".join(lines)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: checksums.py PROGRAM")
    with open(FILE, encoding="utf-8") as f:
        expected = f.read().splitlines()
    with tempfile.TemporaryDirectory() as scratch:
        got = compute([os.path.abspath(sys.argv[1])], scratch).splitlines()
    wrong = [(e, g) for e, g in zip(expected, got) if e != g]
    for e, g in wrong:
        print(f"expected {e}\n     got {g}")
    if wrong or len(expected) != len(got):
        sys.exit(f"{len(wrong)} of {len(got)} copies differ from the Linux build's")
    print(f"all {len(got)} copies match the Linux build's")


if __name__ == "__main__":
    main()
