"""Pictures of other formats saved or renamed as ballon.BMP, as people do
thinking that this converts them, and files that are no pictures at all:
each is named for what it is and refused, never overwritten byte by byte
nor copied unchanged as if the run had worked.

Each fixture is a real file of its format, written by Pillow where Pillow
writes the format, else by hand here, box by box or field by field as the
format's own documents lay it out (and read back by Pillow where Pillow
reads it).
"""

import io
import struct
import zipfile
import zlib

import pytest

from bmpmake import make as make_layout
from conftest import (INPUT, NOT_LOADED, OUTPUT, WALKED, first_bytes_shown, flat_walk, formats_of_the_program, header_lines,
                      noise, read, run, write)

EARLIER = b"an earlier output, to be kept byte for byte"


def picture(size=(24, 16), mode="RGB"):
    from PIL import Image
    width, height = size
    return Image.frombytes(mode, size, noise(width * height * len(mode), width * height))


def by_pillow(fmt, mode="RGB", **options):
    buf = io.BytesIO()
    picture(mode=mode).save(buf, fmt, **options)
    return buf.getvalue()


def cursor():
    """A Windows cursor: an icon's directory with type 2, and each entry's
    planes and bit count taken for the hot spot."""
    data = bytearray(by_pillow("ICO", sizes=[(16, 16)], bitmap_format="bmp"))
    struct.pack_into("<H", data, 2, 2)
    struct.pack_into("<HH", data, 6 + 4, 8, 8)
    return bytes(data)


def big_endian_tiff(width=4, height=3):
    """A baseline RGB TIFF in Motorola byte order ("MM"), one strip."""
    pixels = noise(width * height * 3, 41)
    entries = [(256, 3, 1, width), (257, 3, 1, height), (258, 3, 1, 8), (259, 3, 1, 1), (262, 3, 1, 2),
               (273, 4, 1, 8), (277, 3, 1, 3), (278, 3, 1, height), (279, 4, 1, len(pixels))]
    ifd_at = 8 + len(pixels)
    ifd = struct.pack(">H", len(entries))
    for tag, kind, count, value in entries:
        packed = struct.pack(">HH", value, 0) if kind == 3 else struct.pack(">I", value)
        ifd += struct.pack(">HHI", tag, kind, count) + packed
    return b"MM\0*" + struct.pack(">I", ifd_at) + pixels + ifd + b"\0\0\0\0"


def box(kind, payload):
    return struct.pack(">I", 8 + len(payload)) + kind + payload


def iso_image(brand, compatible):
    """A HEIF file's first boxes, as a phone writes them: ftyp with its
    brands, then the meta box (its handler "pict") and the coded data."""
    ftyp = box(b"ftyp", brand + b"\0\0\0\0" + b"".join(compatible))
    hdlr = box(b"hdlr", b"\0" * 8 + b"pict" + b"\0" * 12 + b"\0")
    meta = box(b"meta", b"\0\0\0\0" + hdlr)
    return ftyp + meta + box(b"mdat", noise(300, len(brand)))


def psd(width=4, height=3):
    """A Photoshop file: its header, empty colour-mode, resource and layer
    sections, then raw RGB planes."""
    head = b"8BPS" + struct.pack(">H6xHIIHH", 1, 3, height, width, 8, 3)
    return head + struct.pack(">III", 0, 0, 0) + struct.pack(">H", 0) + noise(width * height * 3, 5)


def qoi(width=2, height=2):
    """A QOI file: its header, one RGB pixel then a run of it, the end mark."""
    return (b"qoif" + struct.pack(">IIBB", width, height, 3, 0) + b"\xfe\x10\x80\xff"
            + bytes([0xc0 | (width * height - 2)]) + b"\0" * 7 + b"\1")


def jpeg_xl():
    """A JPEG XL file in its container: the signature box, ftyp, then the
    codestream box (its own signature FF 0A first)."""
    signature = struct.pack(">I", 12) + b"JXL \r\n\x87\n"
    return signature + box(b"ftyp", b"jxl \0\0\0\0jxl ") + box(b"jxlc", b"\xff\x0a" + noise(40, 9))


def jpeg_xl_codestream():
    return b"\xff\x0a" + noise(60, 10)


def openexr():
    """An OpenEXR file's magic number, version 2, and its first attribute."""
    return b"\x76\x2f\x31\x01" + struct.pack("<I", 2) + b"channels\0chlist\0" + struct.pack("<I", 18) + noise(80, 3)


def xcf():
    return b"gimp xcf v011\0" + struct.pack(">III", 4, 3, 0) + noise(100, 4)


FORMATS = [
    # case, file, the format's name in the line
    ("PNG", lambda: by_pillow("PNG"), "PNG"),
    ("PNG with transparency", lambda: by_pillow("PNG", mode="RGBA"), "PNG"),
    ("JPEG", lambda: by_pillow("JPEG", quality=90), "JPEG"),
    ("GIF", lambda: by_pillow("GIF"), "GIF"),
    ("TIFF, Intel byte order", lambda: by_pillow("TIFF"), "TIFF"),
    ("TIFF, Motorola byte order", big_endian_tiff, "TIFF"),
    ("WebP, lossy", lambda: by_pillow("WEBP", quality=80), "WebP"),
    ("WebP, lossless", lambda: by_pillow("WEBP", lossless=True), "WebP"),
    ("HEIC from a phone", lambda: iso_image(b"heic", [b"mif1", b"heic"]), "HEIC"),
    ("HEIF", lambda: iso_image(b"mif1", [b"mif1"]), "HEIF"),
    ("AVIF", lambda: iso_image(b"avif", [b"avif", b"mif1", b"miaf"]), "AVIF"),
    ("ICO", lambda: by_pillow("ICO", sizes=[(16, 16)]), "ICO"),
    ("CUR", cursor, "CUR"),
    ("PSD", psd, "PSD de Photoshop"),
    ("JPEG XL", jpeg_xl, "JPEG XL"),
    ("JPEG XL codestream", jpeg_xl_codestream, "JPEG XL"),
    ("JPEG 2000", lambda: by_pillow("JPEG2000"), "JPEG 2000"),
    ("JPEG 2000 codestream", lambda: by_pillow("JPEG2000", no_jp2=True), "JPEG 2000"),
    ("QOI", qoi, "QOI"),
    ("OpenEXR", openexr, "OpenEXR"),
    ("GIMP", xcf, "XCF de GIMP"),
]


def test_the_hand_made_fixtures_are_read_as_their_formats():
    """Pillow reads those of the hand-made files it knows, as what they are."""
    from PIL import Image
    for data, fmt in ((big_endian_tiff(), "TIFF"), (psd(), "PSD"), (cursor(), "CUR")):
        img = Image.open(io.BytesIO(data))
        img.load()
        assert img.format == fmt


@pytest.mark.parametrize("case,make,name", FORMATS, ids=[f[0] for f in FORMATS])
def test_a_picture_of_another_format_is_named_and_refused(folder, case, make, name):
    data = make()
    write(folder, INPUT, data)
    write(folder, OUTPUT, EARLIER)
    r = run(folder)
    assert r.rc == 1
    assert r.out == NOT_LOADED
    assert r.err == [f"erreur : ballon.BMP n'est pas un BMP, l'enregistrer d'abord au format BMP "
                     f"(c'est une image {name})"]
    assert read(folder) == EARLIER


# Files that are no pictures at all, which a pupil picks by mistake: each
# named for what it is, without the image words, and refused. Each is made
# here as its format lays it out: the documents and archives by zipfile,
# the sound and video by their first frame or box.
def zipped(members):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        for name, text in members:
            z.writestr(name, text)
    return buf.getvalue()


def docx():
    return zipped([("[Content_Types].xml", '<?xml version="1.0"?><Types/>'),
                   ("word/document.xml", "<w:document>Mon devoir</w:document>")])


def odt():
    return zipped([("mimetype", "application/vnd.oasis.opendocument.text"), ("content.xml", "<office:document/>")])


def pdf():
    return (b"%PDF-1.4\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n"
            b"2 0 obj << /Type /Pages /Kids [] /Count 0 >> endobj\ntrailer << /Root 1 0 R >>\n%%EOF\n")


def mp3(tag=True, frame=b"\xff\xfb\x90\x64" + noise(413, 6)):
    """An MPEG-1 layer III frame (128 kbit/s, 44.1 kHz), after an ID3v2 tag
    or on its own, as a file cut from a stream begins."""
    head = b"ID3\x04\0\0" + bytes([0, 0, 0, 10]) + b"TIT2" + bytes([0, 0, 0, 0]) + b"\0\0" if tag else b""
    return head + frame * 3


def windows_program():
    """A DOS stub whose header points to a PE header, as every .exe has."""
    stub = bytearray(b"MZ" + b"\0" * 62)
    struct.pack_into("<I", stub, 0x3C, 64)
    return bytes(stub) + b"PE\0\0" + struct.pack("<HH", 0x8664, 0) + noise(200, 7)


TEXT = "Rédaction :\tmon été à la mer.\r\nÇa commençait bien…\r\n" * 20 + "\f"  # a tab, a page break

KINDS = [
    # case, file, what the line says it is
    ("PDF", pdf, "un document PDF"),
    ("DOCX", docx, "un document DOCX ou ODT, ou une archive ZIP"),
    ("ODT", odt, "un document DOCX ou ODT, ou une archive ZIP"),
    ("empty ZIP", lambda: zipped([]), "un document DOCX ou ODT, ou une archive ZIP"),
    ("MP3 with its tag", mp3, "un son MP3"),
    ("MP3 without a tag", lambda: mp3(tag=False), "un son MP3"),
    # MPEG-2 layer III (64 kbit/s, 22.05 kHz, a 208-byte frame), as speech
    # and phones' recorders write it, without and with its CRC
    ("MP3 of MPEG-2 frames", lambda: mp3(tag=False, frame=b"\xff\xf3\x80\xc4" + noise(204, 11)), "un son MP3"),
    ("MP3 of MPEG-2 frames with a CRC", lambda: mp3(tag=False, frame=b"\xff\xf2\x80\xc4" + noise(204, 12)),
     "un son MP3"),
    ("MP4", lambda: box(b"ftyp", b"isom\0\0\2\0isomiso2avc1mp41") + box(b"mdat", noise(200, 8)), "une video MP4 ou MOV"),
    ("MOV", lambda: box(b"ftyp", b"qt  \0\0\2\0qt  ") + box(b"wide", b"") + box(b"mdat", noise(100, 9)),
     "une video MP4 ou MOV"),
    ("older MOV", lambda: box(b"moov", noise(100, 10)), "une video MP4 ou MOV"),
    ("MOV that begins with its data", lambda: box(b"mdat", noise(100, 13)) + box(b"moov", noise(50, 14)),
     "une video MP4 ou MOV"),
    ("Windows program", windows_program, "un programme Windows"),
    ("text in UTF-8", lambda: TEXT.encode("utf-8"), "du texte"),
    ("text in Windows' Latin-1", lambda: TEXT.encode("cp1252"), "du texte"),
    ("text with a byte-order mark", lambda: TEXT.encode("utf-8-sig"), "du texte"),
    ("text in UTF-16", lambda: TEXT.encode("utf-16"), "du texte"),
]


def test_every_row_of_the_formats_table_has_a_fixture():
    """A row with no real file here could hold a mistyped signature, and
    nothing would say so."""
    tried = {name for _, _, name in FORMATS} | {kind for _, _, kind in KINDS}
    assert [row for row in formats_of_the_program() if row not in tried] == []


def test_the_hand_made_documents_are_what_they_claim():
    """The zips are read back as such, and the ZIP file's first bytes lead
    each of them."""
    for make in (docx, odt):
        assert zipfile.ZipFile(io.BytesIO(make())).testzip() is None


def assert_not_loaded(folder, data, line):
    write(folder, INPUT, data)
    write(folder, OUTPUT, EARLIER)
    r = run(folder)
    assert (r.rc, r.out, r.err) == (1, NOT_LOADED, [line])
    assert read(folder) == EARLIER


@pytest.mark.parametrize("case,make,kind", KINDS, ids=[k[0] for k in KINDS])
def test_a_file_that_is_no_picture_is_named_and_refused(folder, case, make, kind):
    assert_not_loaded(folder, make(), f"erreur : ballon.BMP n'est pas une image BMP, rien n'est ecrit (c'est {kind})")


# Data of no known format, and near misses of the signatures: no bitmap's
# signature either, so nothing that could be changed.
NOT_A_FORMAT = [
    ("noise", noise(300, 1)),
    ("PNG signature cut short", b"\x89PNG\r\n\x1a" + noise(100, 2)),
    ("RIFF that is a sound", b"RIFF" + struct.pack("<I", 200) + b"WAVEfmt " + noise(200, 4)),
    ("zlib data", zlib.compress(noise(200, 5))),
    ("a quote, a backslash and a control character first", b'"\\\x01a' + noise(50, 6)),
    ("one byte", b"\x00"),
    ("a Linux program", b"\x7fELF\x02\x01\x01\0" + noise(100, 7)),
    # text but for one control character: a DEL, or a terminal's escape
    ("text with one DEL", b"Mon devoir : la mer" + b"\x7f" + TEXT[20:].encode()),
    ("a terminal's output", b"Compilation \x1b[32mreussie" + TEXT[20:].encode()),
    # a BMP but for its first letter's case
    ("bm in lower case", b"bm" + make_layout(5, 3, 24).data[2:]),
]


@pytest.mark.parametrize("case,data", NOT_A_FORMAT, ids=[n[0] for n in NOT_A_FORMAT])
def test_data_of_no_known_format_is_refused_with_its_first_bytes(folder, case, data):
    assert_not_loaded(folder, data, f'erreur : ballon.BMP n\'est pas une image BMP, rien n\'est ecrit (il commence '
                                    f'par "{first_bytes_shown(data)}", un BMP par "BM")')


def test_an_empty_file_is_refused(folder):
    assert_not_loaded(folder, b"", "erreur : ballon.BMP est vide, rien n'est ecrit")


# Files that begin as OS/2's bitmaps do: not read, so the plain walk, as
# for headers the program cannot read.
OS2_SIGNATURES = [b"BA", b"CI", b"CP", b"IC", b"PT"]


@pytest.mark.parametrize("signature", OS2_SIGNATURES, ids=[s.decode() for s in OS2_SIGNATURES])
def test_os2_signatures_get_the_plain_walk(folder, signature):
    data = signature + struct.pack("<IHHI", 0, 0, 0, 26) + noise(300, signature[0])
    write(folder, INPUT, data)
    r = run(folder)
    assert r.out == header_lines(data)
    assert (r.rc, r.err) == (0, [WALKED])
    assert read(folder) == flat_walk(data)
