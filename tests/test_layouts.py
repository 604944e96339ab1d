"""The filter knows the pixel layout: every kind of BMP comes out with blue
and green at full intensity in every pixel, and every other byte as it was.

Each fixture is judged twice: byte for byte against what its writer knows
of it (only blue and green components may change, and exactly so), and,
where Pillow or ImageMagick can read it, pixel by pixel by that decoder.
"""

import os
import struct

import pytest

from bmpmake import (ALPHABITFIELDS, BITFIELDS, HUFFMAN, INFO, JPEG, OS2_1, OS2_2, PNG, RLE4, RLE8, RLE24, V2, V3,
                     V4, V5, make, rle4, rle8)
from conftest import (INPUT, OUTPUT, WALKED, assert_filtered, command, flat_walk, header_lines, noise, read, run,
                      write)

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


W = 13  # rows of 13 pixels need padding at every depth but 32 and 64


def tall(bmp):
    """The same file with a height of -2^31: top-down rows the file ends long before."""
    data = bytearray(bmp.data)
    struct.pack_into("<i", data, 22, -2**31)
    return type(bmp)(bytes(data), bmp.colour)


DECODED = [
    # name, fixture
    ("1-bit", make(W, 5, 1)),
    ("1-bit, 1 wide, top-down", make(1, 7, 1, top_down=True)),
    ("1-bit, 33 wide", make(33, 3, 1, seed=2)),
    ("4-bit", make(W, 5, 4)),
    ("4-bit, 6-colour table", make(7, 4, 4, palette_size=6)),
    ("8-bit, top-down", make(W, 5, 8, top_down=True)),
    ("8-bit, 20-colour table", make(5, 6, 8, palette_size=20)),
    ("8-bit, 10 colours before the pixels, 256 declared", make(W, 4, 8, palette_size=10, clr_used=0)),
    ("8-bit RLE8", make(W, 5, 8, RLE8, encoded=rle8(W, 5))),
    ("4-bit RLE4", make(W, 5, 4, RLE4, encoded=rle4(W, 5))),
    ("OS/2 1.x 1-bit", make(W, 3, 1, header=OS2_1)),
    ("OS/2 1.x 8-bit", make(W, 3, 8, header=OS2_1)),
    ("OS/2 1.x 24-bit", make(W, 3, 24, header=OS2_1)),
    ("OS/2 2.x 8-bit", make(W, 4, 8, header=OS2_2)),
    ("OS/2 2.x 24-bit", make(W, 4, 24, header=OS2_2)),
    ("16-bit 5-5-5", make(W, 5, 16)),
    ("16-bit 5-5-5, 1 wide", make(1, 5, 16, top_down=True)),
    ("16-bit 5-6-5 bit fields", make(W, 5, 16, BITFIELDS, masks=(0xF800, 0x07E0, 0x001F))),
    ("24-bit, 1 wide", make(1, 4, 24)),
    ("24-bit, 2 wide", make(2, 4, 24)),
    ("24-bit, 3 wide, top-down", make(3, 4, 24, top_down=True)),
    ("24-bit, 4 wide", make(4, 4, 24)),
    ("24-bit, 5 wide", make(5, 4, 24)),
    ("24-bit, gap and trailing bytes", make(W, 3, 24, gap=noise(10, 3), trailing=noise(7, 4))),
    ("24-bit, top-down, trailing bytes", make(W, 3, 24, top_down=True, trailing=noise(9, 6))),
    ("24-bit, the last row's padding cut", make(W, 4, 24, cut=54 + 40 * 4 - 1)),
    ("24-bit V4", make(W, 3, 24, header=V4)),
    ("24-bit V5, embedded profile", make(W, 3, 24, header=V5, profile=True)),
    ("32-bit", make(W, 4, 32)),
    ("32-bit bit fields", make(W, 4, 32, BITFIELDS, masks=(0xFF0000, 0xFF00, 0xFF))),
    ("32-bit bit fields, 52-byte header", make(W, 4, 32, BITFIELDS, header=V2, masks=(0xFF0000, 0xFF00, 0xFF))),
    ("32-bit bit fields, 56-byte header",
     make(W, 4, 32, BITFIELDS, header=V3, masks=(0xFF0000, 0xFF00, 0xFF, 0xFF000000))),
    ("32-bit BGRA, V4, top-down",
     make(W, 4, 32, BITFIELDS, header=V4, masks=(0xFF0000, 0xFF00, 0xFF, 0xFF000000), top_down=True)),
    ("32-bit BGRA, V5", make(W, 4, 32, BITFIELDS, header=V5, masks=(0xFF0000, 0xFF00, 0xFF, 0xFF000000))),
    ("32-bit RGBA order, V5", make(W, 4, 32, BITFIELDS, header=V5, masks=(0xFF, 0xFF00, 0xFF0000, 0xFF000000))),
]
UNDECODED = [
    # layouts no decoder here reads right: judged byte for byte only
    # (ImageMagick scales 4- and 10-bit fields short of 255)
    ("16-bit 4-4-4-4, V5", make(W, 5, 16, BITFIELDS, header=V5, masks=(0x0F00, 0x00F0, 0x000F, 0xF000))),
    ("32-bit 10-10-10-2, V5",
     make(W, 4, 32, BITFIELDS, header=V5, masks=(0x3FF00000, 0x000FFC00, 0x000003FF, 0xC0000000))),
    ("2-bit", make(W, 5, 2)),
    ("OS/2 2.x 16-byte header", make(W, 4, 8, header=16)),
    ("OS/2 2.x 36-byte header", make(W, 4, 4, header=36, palette_size=9, clr_used=9)),
    ("OS/2 2.x Huffman 1D", make(W, 4, 1, HUFFMAN, header=OS2_2, encoded=noise(40, 5))),
    ("32-bit alpha bit fields",
     make(W, 4, 32, ALPHABITFIELDS, masks=(0xFF0000, 0xFF00, 0xFF, 0xFF000000))),
    ("16-bit alpha bit fields, V4",
     make(W, 4, 16, ALPHABITFIELDS, header=V4, masks=(0x7C00, 0x03E0, 0x001F, 0x8000))),
    ("32-bit masks overlapping red", make(W, 4, 32, BITFIELDS, header=V4, masks=(0xFF0000, 0xFFFF00, 0xFF))),
    # alpha bits stay, wherever a blue or green mask overlaps them, in every header that has alpha
    ("32-bit alpha over blue, V5", make(W, 4, 32, BITFIELDS, header=V5, masks=(0xFF0000, 0xFF00, 0xFF, 0xFF0000FF))),
    ("32-bit alpha over green, 40-byte alpha bit fields",
     make(W, 4, 32, ALPHABITFIELDS, masks=(0xFF0000, 0xFF00, 0xFF, 0xFF000F00))),
    ("32-bit alpha over blue, 56-byte header",
     make(W, 4, 32, BITFIELDS, header=V3, masks=(0xFF0000, 0xFF00, 0xFF, 0xFF0000F0))),
    ("16-bit alpha over green, V4", make(W, 4, 16, BITFIELDS, header=V4, masks=(0x7C00, 0x03E0, 0x001F, 0x8200))),
    ("16-bit alpha over blue, 40-byte alpha bit fields",
     make(W, 4, 16, ALPHABITFIELDS, masks=(0x7C00, 0x03E0, 0x001F, 0x8001))),
    ("64-bit", make(W, 3, 64)),
    ("24-bit cut inside a row", make(W, 4, 24, cut=54 + 40 * 2 + 17)),
    ("24-bit cut inside a pixel", make(W, 4, 24, cut=54 + 40 + 1)),
    ("16-bit cut inside a pixel", make(W, 4, 16, cut=54 + 28 + 1)),
    ("OS/2 2.x 16-byte header, 24-bit", make(W, 3, 24, header=16)),
    ("32-bit, height -2^31", tall(make(W, 3, 32, top_down=True))),
]


# The one warning of a file that holds less than it says: the rows of
# pixels it holds whole (a row's padding aside), and its size.
SHORT = {
    "24-bit, the last row's padding cut": "ballon.BMP est plus court que sa taille declaree (213 octets sur 214)",
    "24-bit cut inside a row": "ballon.BMP n'a pas toutes ses lignes de pixels et est plus court que sa taille "
                               "declaree (2 sur 4 lignes, 151 octets sur 214), les lignes presentes sont changees",
    "24-bit cut inside a pixel": "ballon.BMP n'a pas toutes ses lignes de pixels et est plus court que sa taille "
                                 "declaree (1 sur 4 lignes, 95 octets sur 214), les lignes presentes sont changees",
    "16-bit cut inside a pixel": "ballon.BMP n'a pas toutes ses lignes de pixels et est plus court que sa taille "
                                 "declaree (1 sur 4 lignes, 83 octets sur 166), les lignes presentes sont changees",
    # its declared size honest, its height not
    "32-bit, height -2^31": f"ballon.BMP n'a pas toutes ses lignes de pixels (3 sur {2**31}), les lignes presentes "
                            "sont changees",
}


@pytest.mark.parametrize("name,bmp", DECODED + UNDECODED, ids=[n for n, _ in DECODED + UNDECODED])
def test_layout_filtered_in_place(folder, name, bmp):
    write(folder, INPUT, bmp.data)
    r = run(folder)
    assert r.rc == 0, r
    assert r.err == (["attention : " + SHORT[name]] if name in SHORT else []), r.err
    assert r.out == header_lines(bmp.data)
    out = read(folder)
    assert out == bmp.filtered()
    if (name, bmp) in DECODED:
        assert_filtered(bmp.data, out)


def test_sample_comes_out_right(folder):
    with open(os.path.join(ROOT, "examples", INPUT), "rb") as f:
        data = f.read()
    write(folder, INPUT, data)
    assert run(folder).rc == 0
    assert struct.unpack_from("<i", data, 18)[0] % 4 != 0  # rows end in padding
    assert_filtered(data, read(folder))


def test_checksums_that_other_systems_compare_with(tmp_path):
    """tests/checksums.txt holds what this build makes of a set of fixtures;
    the hosted Windows and macOS runners compare their own builds' copies with
    it. Every build here must make the same copies: a difference is written
    into the file, to be looked at and committed, and fails the test."""
    import checksums
    got = checksums.compute(command(), str(tmp_path))
    with open(checksums.FILE, encoding="utf-8") as f:
        committed = f.read()
    if got != committed:
        with open(checksums.FILE, "w", encoding="utf-8") as f:
            f.write(got)
        pytest.fail("the copies differ from tests/checksums.txt, now rewritten: " + checksums.FILE)


def bm(info_size, width=W, height=4, bits=24, compression=0, offset=None, body=200):
    head = struct.pack("<IiiHHI", info_size, width, height, 1, bits, compression)[:info_size]
    head = head.ljust(info_size, b"\0")
    offset = 14 + info_size if offset is None else offset
    rest = head + noise(body, info_size + bits)
    return b"BM" + struct.pack("<IHHI", 14 + len(rest), 0, 0, offset) + rest


REFUSED = [
    # name, file, what the refusal says of it
    ("JPEG inside", make(W, 4, 0, JPEG, encoded=b"\xff\xd8\xff\xe0" + noise(60, 1) + b"\xff\xd9"), "0 bits, JPEG"),
    ("PNG inside", make(W, 4, 0, PNG, encoded=b"\x89PNG\r\n\x1a\n" + noise(60, 2)), "0 bits, PNG"),
    ("JPEG, the file ends where its headers end", bm(40, bits=0, compression=JPEG, body=0), "0 bits, JPEG"),
    ("OS/2 RLE24", make(W, 4, 24, RLE24, header=OS2_2, encoded=noise(60, 3)), "24 bits, RLE24"),
    ("unknown compression", bm(40, compression=11), "24 bits, compression 11"),
    ("RLE8 on 24 bits", bm(40, compression=RLE8), "24 bits, RLE8"),
    ("bit fields on 8 bits", bm(40, bits=8, compression=BITFIELDS, body=1200), "8 bits, BITFIELDS"),
    ("alpha bit fields on 24 bits", bm(40, compression=ALPHABITFIELDS), "24 bits, ALPHABITFIELDS"),
    ("7 bits per pixel", bm(40, bits=7), "7 bits, sans compression"),
    ("bit fields under OS/2 2.x", bm(OS2_2, bits=32, compression=BITFIELDS), "32 bits, Huffman 1D"),
    # the first compressions past the end of each family's names
    ("compression 7", bm(40, compression=7), "24 bits, compression 7"),
    ("compression 5 under OS/2 2.x", bm(OS2_2, compression=5), "24 bits, compression 5"),
    # what only Windows headers define, under an OS/2 2.x one
    ("64 bits under OS/2 2.x", bm(OS2_2, bits=64), "64 bits, sans compression"),
    ("16-bit bit fields under OS/2 2.x", bm(OS2_2, bits=16, compression=BITFIELDS), "16 bits, Huffman 1D"),
]


@pytest.mark.parametrize("name,data,detail", [(n, b if isinstance(b, bytes) else b.data, d) for n, b, d in REFUSED],
                         ids=[n for n, _, _ in REFUSED])
def test_data_that_cannot_be_changed_in_place_is_refused(folder, name, data, detail):
    assert_refused(folder, data, f"erreur : ballon.BMP : format non pris en charge ({detail}), rien n'est ecrit")


def assert_refused(folder, data, line):
    """One line, the report as for any file, and the earlier output kept."""
    write(folder, INPUT, data)
    write(folder, OUTPUT, b"earlier output")
    r = run(folder)
    assert r.rc == 1
    assert r.out == header_lines(data)
    assert r.err == [line]
    assert read(folder) == b"earlier output"


INSIDE = [
    # name, file, where the headers and masks end
    ("offset 0", bm(40, offset=0), 54),
    ("offset inside the header", bm(40, offset=30), 54),
    ("offset inside the masks", bm(40, bits=32, compression=BITFIELDS, offset=60), 66),
    ("offset inside the masks, 16-bit", bm(40, bits=16, compression=BITFIELDS, offset=62), 66),
    ("offset inside the alpha mask", bm(40, bits=32, compression=ALPHABITFIELDS, offset=66), 70),
    ("offset inside the alpha mask, 16-bit", bm(40, bits=16, compression=ALPHABITFIELDS, offset=69), 70),
    ("offset inside a V5 header", bm(124, offset=100), 138),
    ("offset inside an OS/2 1.x header",
     b"BM" + struct.pack("<IHHIIHHHH", 26 + 48, 0, 0, 14, 12, W, 4, 1, 24) + noise(48, 7), 26),
]


@pytest.mark.parametrize("name,data,end", INSIDE, ids=[n for n, _, _ in INSIDE])
def test_pixels_that_would_begin_inside_the_headers_are_refused(folder, name, data, end):
    """The walk would overwrite the headers: the copy would be no BMP."""
    start, = struct.unpack_from("<I", data, 10)
    assert_refused(folder, data, f"erreur : ballon.BMP : debut des pixels dans les en-tetes (octet {start}, les "
                                 f"en-tetes vont jusqu'a l'octet {end}), rien n'est ecrit")


PAST_END = [
    # name, file: sound headers, the pixels past the last byte
    ("offset far past the end", bm(40, offset=100000, body=24)),
    ("offset at the end", bm(40, offset=54 + 200)),
    ("8-bit cut inside the colour table", make(W, 4, 8, cut=54 + 4 * 100 + 1).data),
    # the file ends with the last field the layout needs: the depth
    ("OS/2 1.x header that ends the file", make(W, 3, 24, header=OS2_1, cut=14 + 12).data),
    ("OS/2 2.x 16-byte header that ends the file", make(W, 3, 24, header=16, cut=14 + 16).data),
]


@pytest.mark.parametrize("name,data", PAST_END, ids=[n for n, _ in PAST_END])
def test_pixels_that_would_begin_past_the_end_are_refused(folder, name, data):
    """The copy would be the input unchanged, and the run a success."""
    start, = struct.unpack_from("<I", data, 10)
    assert_refused(folder, data, f"erreur : ballon.BMP : debut des pixels apres la fin du fichier (octet {start}, le "
                                 f"fichier s'arrete a l'octet {len(data)}), rien n'est ecrit")


FLAT = [
    ("unknown header size 100", bm(100)),
    ("unknown header size 200", bm(200, body=400)),
    ("header size 0", bm(0)),
    # just outside the families' ranges: 12, 16 to 64, and the Windows sizes
    ("header size 13", bm(13)),
    ("header size 14", bm(14)),
    ("header size 15", bm(15)),
    ("header size 65", bm(65)),
    ("width -2^31", bm(40, width=-2**31, bits=32)),
    ("width 0", bm(40, width=0)),
    ("width negative", bm(40, width=-5)),
    ("height 0", bm(40, height=0)),
    ("signature BA", b"BA" + bm(40)[2:]),
]


@pytest.mark.parametrize("name,data", FLAT, ids=[n for n, _ in FLAT])
def test_headers_that_do_not_add_up_get_the_plain_walk(folder, name, data):
    write(folder, INPUT, data)
    r = run(folder)
    assert (r.rc, r.err) == (0, [WALKED])
    assert read(folder) == flat_walk(data)


def unread(start, body=100, signature=b"BM"):
    """A bitmap's signature, a start of our choosing, then a 12-byte header
    of no family (its size field 999) and noise: headers the program cannot
    read."""
    rest = struct.pack("<I", 999) + noise(body, start % 251)
    return signature + struct.pack("<IHHI", 14 + len(rest), 0, 0, start) + rest


# Headers that cannot be read: the plain walk, but never from inside the
# file header (it would overwrite the signature and the size) nor from the
# end on (nothing would change, and the copy would pass for a filtered one).
UNREAD_REFUSED = [
    ("BM alone", b"BM"),
    ("BM and a start byte", b"BM\x36"),
    ("the file header cut after its start", b"BM" + struct.pack("<IHHI", 0, 0, 0, 54)),
    ("start 0", unread(0)),
    ("start 13", unread(13)),
    ("start at the end", unread(118)),
    ("start just past the end", unread(119)),
    ("start 2^32-1", unread(2**32 - 1)),
    ("BA with a display of 0x0, start 0", unread(0, signature=b"BA")),
    ("PT, start past the end", unread(4000, signature=b"PT")),
    ("a V5 header cut short, its start past the end", bm(124, body=20)[:74]),
]


@pytest.mark.parametrize("name,data", UNREAD_REFUSED, ids=[n for n, _ in UNREAD_REFUSED])
def test_headers_that_cannot_be_read_with_a_start_the_walk_cannot_use_are_refused(folder, name, data):
    start, = struct.unpack_from("<I", data.ljust(14, b"\0"), 10)
    if start < 14:
        line = (f"erreur : ballon.BMP : debut des pixels dans les en-tetes (octet {start}, les en-tetes vont "
                f"jusqu'a l'octet 14), rien n'est ecrit")
    else:
        line = (f"erreur : ballon.BMP : debut des pixels apres la fin du fichier (octet {start}, le fichier "
                f"s'arrete a l'octet {len(data)}), rien n'est ecrit")
    assert_refused(folder, data, line)


def test_headers_that_cannot_be_read_walk_from_the_first_byte_after_the_file_header(folder):
    for start in (14, 117):
        data = unread(start)
        write(folder, INPUT, data)
        r = run(folder)
        assert (r.rc, r.err) == (0, [WALKED])
        assert read(folder) == flat_walk(data)
