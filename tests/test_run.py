"""The whole run: what it prints, what it writes, its exit status, and how it
fails without costing an earlier output."""

import contextlib
import errno
import os
import stat
import struct
import subprocess
import sys
import time

import pytest

from conftest import (FAILED, INPUT, NOT_LOADED, OUTPUT, PROGRAM, PROMPT, QEMU, SANITIZED, WALKED, WINDOWS, as_a_shell_starts_it,
                      as_the_program_names, assert_filtered, command, elf_header, flat_walk, header_lines,
                      ignores_case, make_locale, noise, not_found_in, pil_bmp, read, read_until, run, utf8_locale,
                      write)


def raw(size_field, offset_field, body, signature=b"BA"):
    """A file with a 14-byte header of our choosing and OS/2's signature of
    a bitmap array, whose headers the program does not read, so that only
    the plain 3-byte walk applies."""
    return signature + struct.pack("<IHHI", size_field, 0, 0, offset_field) + body


EARLIER = b"an earlier output, to be kept byte for byte"
no_fsize_under_wine = pytest.mark.skipif(WINDOWS, reason="Wine itself fails under a file-size limit")


# ---------------------------------------------------------------- behaviours

@pytest.mark.parametrize("name,data", [
    ("24-bit image", pil_bmp(16, 5)),
    ("size above 2^31", raw(0xFFF90000, 14, noise(30, 1))),
    ("size exactly 2^31", raw(0x80000000, 20, noise(30, 2))),
    ("remainder 1", raw(0, 14, noise(31 * 3 + 1, 5))),
    ("remainder 2", raw(0, 14, noise(31 * 3 + 2, 6))),
    ("the last byte alone", raw(40, 39, noise(26, 7))),
    ("line ends and ^Z", raw(0, 14, b"\r\n\x1a\n\n\r\x1a" * 40)),
    ("BM and headers that cannot be read", raw(0, 14, noise(300, 9), signature=b"BM")),
])
def test_loaded_reported_filtered_written(folder, name, data):
    write(folder, INPUT, data)
    r = run(folder)
    assert r.rc == 0
    assert r.out == header_lines(data)
    out = read(folder)
    assert len(out) == len(data)
    if name == "24-bit image":
        assert_filtered(data, out)
    else:
        assert out == flat_walk(data)


def test_arguments_change_nothing(folder):
    data = pil_bmp(12, 3)
    write(folder, INPUT, data)
    plain = run(folder)
    first = read(folder)
    with_args = run(folder, args=["-h", "--version", "autre.BMP", ""])
    assert (with_args.rc, with_args.out, with_args.err) == (plain.rc, plain.out, plain.err)
    assert read(folder) == first


# Standard output, as a script reads it: once the file opened, its sizes if
# it was loaded and is a BMP or data for the plain walk, else "erreur" in
# their place; "erreur" alone when it could not be opened.
REPORTS = [
    # case, the input (None: none), whether its sizes stand
    ("a BMP", pil_bmp(16, 5), True),
    ("data for the plain walk", raw(0, 14, noise(60, 1)), True),
    ("a BMP of a layout the filter refuses", b"BM" + pil_bmp(16, 5)[2:30] + b"\x0b" + pil_bmp(16, 5)[31:], True),
    ("a BMP whose pixels lie past its end", pil_bmp(16, 5)[:54], True),
    ("a picture of another format", b"\x89PNG\r\n\x1a\n" + noise(200, 2), False),
    ("no input", None, False),
]


@pytest.mark.parametrize("case,data,sizes", REPORTS, ids=[c for c, _, _ in REPORTS])
def test_the_report_says_erreur_where_the_file_could_not_be_loaded(folder, case, data, sizes):
    if data is not None:
        write(folder, INPUT, data)
    r = run(folder)
    if data is None:
        assert r.out == [FAILED, PROMPT]
    else:
        assert r.out == (header_lines(data) if sizes else NOT_LOADED)


def test_existing_output_is_replaced_whole(folder):
    """Run after run over the copy of the one before: a replace that works
    only when there is no earlier file would fail the second time."""
    write(folder, OUTPUT, noise(5000, 11))
    for seed in (1, 2, 3):
        data = pil_bmp(8, 2, seed=seed)
        write(folder, INPUT, data)
        assert run(folder).rc == 0
        out = read(folder)
        assert len(out) == len(data)
        assert_filtered(data, out)


def test_waits_for_enter_then_ends(folder):
    write(folder, INPUT, pil_bmp(4, 4))
    p = subprocess.Popen(command(), cwd=folder, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, preexec_fn=as_a_shell_starts_it)
    try:
        read_until(p.stdout, PROMPT)
        time.sleep(0.3)
        assert p.poll() is None, "ended before Enter"
        p.stdin.write(b"\n")
        p.stdin.flush()
        assert p.wait(timeout=20) == 0
    finally:
        p.kill()
        p.wait()


# ---------------------------------------------------------------- input sizes

def test_file_longer_than_declared_loses_nothing(folder):
    for declared in (0, 20, 60):
        data = raw(declared, 14, noise(200, declared))
        write(folder, INPUT, data)
        r = run(folder)
        assert (r.rc, r.err) == (0, [WALKED])
        assert read(folder) == flat_walk(data)


def test_file_shorter_than_declared_warns_and_invents_nothing(folder):
    data = raw(2_000_000_000, 14, noise(1000, 12))
    write(folder, INPUT, data)
    r = run(folder)
    assert r.rc == 0
    assert len(r.err) == 1 and r.err[0].startswith("attention : ") and INPUT in r.err[0]
    assert read(folder) == flat_walk(data)


# ---------------------------------------------------------------- inputs that cannot be read

NOT_FOUND = "fichier introuvable"
A_FOLDER = "un dossier porte ce nom"
NOT_A_FILE = "ce n'est pas un fichier ordinaire"


def special_inputs(folder):
    """Each kind of input that cannot be read, with the reason the user is given."""
    yield "missing", NOT_FOUND
    os.mkdir(os.path.join(folder, INPUT))
    yield "directory", A_FOLDER
    os.rmdir(os.path.join(folder, INPUT))
    if WINDOWS:
        return  # no devices, links or FIFOs among a Windows user's files
    os.symlink("/dev/zero", os.path.join(folder, INPUT))
    yield "device", NOT_A_FILE
    os.unlink(os.path.join(folder, INPUT))
    os.symlink("nowhere.BMP", os.path.join(folder, INPUT))
    yield "dangling link", NOT_FOUND
    os.unlink(os.path.join(folder, INPUT))
    os.mkfifo(os.path.join(folder, INPUT))
    yield "fifo", NOT_A_FILE
    os.unlink(os.path.join(folder, INPUT))


def test_unreadable_input_keeps_earlier_output(folder):
    for with_earlier in (False, True):
        for kind, reason in special_inputs(folder):
            if with_earlier:
                write(folder, OUTPUT, EARLIER)
            r = run(folder)
            assert r.rc == 1, kind
            assert r.out == [FAILED, PROMPT], kind
            line = not_found_in(folder) if reason == NOT_FOUND else f"erreur : impossible d'ouvrir {INPUT} : {reason}"
            assert r.err == [line], kind
            if with_earlier:
                assert read(folder) == EARLIER, kind
            else:
                assert not os.path.lexists(os.path.join(folder, OUTPUT)), kind


# ---------------------------------------------------------------- where the program looked

SAVE_FIRST = " ; une image d'un autre format est a enregistrer d'abord en BMP"

# What a folder holds besides its files, and what the line names. Case-only
# differences cannot occur on Windows, whose names ignore case.
NEAR = [
    # case, files in the folder, what the line adds after the folder
    ("nothing near", ["ballon_bleu.BMP", "mon ballon.BMP", "ballon", "ballonbleu.bmp", "ballon.bmpx",
                      "ballon (copie bleue).BMP", "ballon.txt", "ballon.png.txt", "ballon (1).pngx", "ballon.pngx",
                      "ballon - Copie - Copie - Copie - Copie.BMP"], ""),
    ("a lower-case extension", ["ballon.bmp", "ballon_bleu.BMP"], ' (noms proches : "ballon.bmp")'),
    ("the case of every letter", ["BALLON.BMP", "Ballon.bmp"], ' (noms proches : "BALLON.BMP", "Ballon.bmp")'),
    ("an extension added", ["ballon.BMP.bmp", "ballon.bmp.png"],
     ' (noms proches : "ballon.BMP.bmp", "ballon.bmp.png")'),
    ("copy numbers", ["ballon (1).BMP", "ballon(2).BMP", "ballon - Copie.BMP", "ballon - Copie (2).BMP"],
     ' (noms proches : "ballon (1).BMP", "ballon - Copie (2).BMP", "ballon - Copie.BMP" et 1 autre)'),
    ("an English copy", ["ballon copy.bmp"], ' (noms proches : "ballon copy.bmp")'),
    # nearest first: the name itself, then an extension added, then a copy
    ("a few of many, nearest first",
     ["ballon (3).BMP", "ballon.BMP.bmp", "ballon.bmp", "ballon (1).BMP", "ballon (2).BMP", "ballon.BMP.png"],
     ' (noms proches : "ballon.bmp", "ballon.BMP.bmp", "ballon.BMP.png" et 3 autres)'),
    ("a folder of that name is no file", ["ballon.bmp/", "ballon (1).BMP"], ' (noms proches : "ballon (1).BMP")'),
    # pictures of other formats, to be saved as BMP first; after the BMP ones
    ("another format", ["ballon.png"], ' (noms proches : "ballon.png"' + SAVE_FIRST + ")"),
    ("other formats, any case", ["ballon.JPG", "ballon.heic", "Ballon.WebP"],
     ' (noms proches : "Ballon.WebP", "ballon.JPG", "ballon.heic"' + SAVE_FIRST + ")"),
    ("a BMP first, then another format", ["ballon.tiff", "ballon (1).BMP"],
     ' (noms proches : "ballon (1).BMP", "ballon.tiff"' + SAVE_FIRST + ")"),
    ("copies of other formats", ["ballon (1).png", "ballon - Copie.jpg"],
     ' (noms proches : "ballon (1).png", "ballon - Copie.jpg"' + SAVE_FIRST + ")"),
    ("other formats past the few shown", ["ballon.avif", "ballon (1).BMP", "ballon (2).BMP", "ballon (3).BMP"],
     ' (noms proches : "ballon (1).BMP", "ballon (2).BMP", "ballon (3).BMP" et 1 autre)'),
]


def differs_by_case_only(name):
    return name.rstrip("/").lower() == INPUT.lower()


@pytest.mark.parametrize("case,names,near", NEAR, ids=[n[0] for n in NEAR])
def test_a_missing_input_names_the_folder_and_the_near_names(folder, case, names, near):
    if any(differs_by_case_only(n) for n in names) and ignores_case(folder):
        pytest.skip("names are found here whatever the case of their letters")
    for name in names:
        if name.endswith("/"):
            os.mkdir(os.path.join(folder, name))
        else:
            write(folder, name, b"not the input")
    r = run(folder, others=[n.rstrip("/") for n in names])
    assert (r.rc, r.out) == (1, [FAILED, PROMPT])
    assert r.err == [not_found_in(folder) + near]


# Names as a hostile folder may hold them, and as the line shows them: one
# line, control characters, quotes and bytes that are not UTF-8 escaped,
# and very long names cut in their middle, with a mark.
HOSTILE = [
    ("newline", b"ballon.BMP.\nbmp", r'"ballon.BMP.\x0abmp"'),
    ("carriage return", b"ballon.BMP.\rbmp", r'"ballon.BMP.\x0dbmp"'),
    ("escape sequences", b"ballon.bmp.\x1b[2J\x1b[31m", r'"ballon.bmp.\x1b[2J\x1b[31m"'),
    ("C1 control in UTF-8", "ballon.bmp.\u009b31m".encode(), r'"ballon.bmp.\xc2\x9b31m"'),
    ("not UTF-8", b"ballon.bmp.\x9b31m\xff\xe9", r'"ballon.bmp.\x9b31m\xff\xe9"'),
    ("quotes", b'ballon.bmp."x"', r'"ballon.bmp.\x22x\x22"'),
    ("accents pass", "ballon.bmp.été".encode(), '"ballon.bmp.été"'),
    ("other scripts pass", "ballon.bmp.気球".encode(), '"ballon.bmp.気球"'),
    # a literal backslash never looks like an escape
    ("a backslash", b"ballon.bmp.lit\\x1b[2Jral", r'"ballon.bmp.lit\x5cx1b[2Jral"'),
    # forms that are not UTF-8, each byte shown
    ("overlong, 3 bytes", b"ballon.bmp.\xe0\x82\xa0", r'"ballon.bmp.\xe0\x82\xa0"'),
    ("overlong, 4 bytes", b"ballon.bmp.\xf0\x80\x82\xa0", r'"ballon.bmp.\xf0\x80\x82\xa0"'),
    ("a surrogate", b"ballon.bmp.\xed\xa0\x80", r'"ballon.bmp.\xed\xa0\x80"'),
    ("past U+10FFFF", b"ballon.bmp.\xf4\x90\x80\x80", r'"ballon.bmp.\xf4\x90\x80\x80"'),
    # characters a terminal would not show as they are
    ("right-to-left override", "ballon.bmp.\u202egnp".encode(), r'"ballon.bmp.\xe2\x80\xaegnp"'),
    ("zero-width and invisible", "ballon.bmp.\u200b\u2060\ufeff".encode(),
     r'"ballon.bmp.\xe2\x80\x8b\xe2\x81\xa0\xef\xbb\xbf"'),
    ("a line separator", "ballon.bmp.\u2028x".encode(), r'"ballon.bmp.\xe2\x80\xa8x"'),
    ("a tag character", "ballon.bmp.\U000e0041".encode(), r'"ballon.bmp.\xf3\xa0\x81\x81"'),
    ("very long", b"ballon.bmp." + b"x" * 230 + b"-fin", '"ballon.bmp.' + "x" * 29 + "[...]" + "x" * 16 + '-fin"'),
]


@pytest.mark.skipif(WINDOWS, reason="Windows names cannot hold control characters nor bytes that are not UTF-16")
@pytest.mark.parametrize("case,name,shown", HOSTILE, ids=[h[0] for h in HOSTILE])
def test_names_from_outside_are_shown_not_obeyed(tmp_path, case, name, shown):
    folder = tmp_path / "x\x1b]0;titre\x07\n"  # a folder's name is as hostile
    folder.mkdir()
    try:
        with open(os.path.join(bytes(folder), name), "wb") as f:
            f.write(b"not the input")
    except OSError as e:
        if e.errno != errno.EILSEQ:
            raise
        pytest.skip("this file system takes only UTF-8 names (APFS)")
    r = run(str(folder), others=[os.fsdecode(name)])
    assert r.rc == 1
    assert r.err == [f'erreur : impossible d\'ouvrir ballon.BMP : fichier introuvable dans le dossier '
                     f'"{tmp_path}/x\\x1b]0;titre\\x07\\x0a" (noms proches : {shown})']


def unicode_cases():
    """From Unicode's own lists (tests/unicode_invisibles.py), not from the
    program's table: the first and last character of each range of the
    characters to escape, and the letters, digits, marks of punctuation and
    symbols just outside it, which pass. NUL cannot stand in a name."""
    import unicode_invisibles as u
    cases = []
    for first, last in u.ranges():
        cases += [(p, True) for p in sorted({first, last}) if p != 0]
        cases += [(p, False) for p in (first - 1, last + 1) if 0 < p <= 0x10FFFF and u.visible(p)]
    return cases


def shown_in_the_line(point, escaped):
    text = chr(point)
    if not escaped and text not in '"\\':
        return text
    return "".join(f"\\x{b:02x}" for b in text.encode())


@pytest.mark.skipif(WINDOWS, reason="Windows shows names through its console in UTF-16")
def test_invisible_characters_are_those_of_unicodes_lists(tmp_path):
    """In a UTF-8 terminal, a folder's name shows every character but those
    of Default_Ignorable_Code_Point and of the categories Cc, Cf, Zl and Zp,
    which are escaped byte by byte."""
    cases = unicode_cases()
    assert len(cases) > 40, cases
    for k in range(0, len(cases), 20):  # short enough for the line to keep the whole path
        chunk = cases[k:k + 20]
        folder = tmp_path / str(k)
        folder.mkdir()
        folder = folder / "".join(chr(p) for p, _ in chunk)
        folder.mkdir()
        r = run(str(folder))
        shown = "".join(shown_in_the_line(p, e) for p, e in chunk)
        assert r.err == [f'erreur : impossible d\'ouvrir ballon.BMP : fichier introuvable dans le dossier '
                         f'"{tmp_path}/{k}/{shown}"'], [hex(p) for p, _ in chunk]


def latin9_locale():
    """A French locale in Latin-9, as older installs and 8-bit terminals
    have: (LC_ALL, variables to set) or a skip."""
    if sys.platform == "darwin":
        return "fr_FR.ISO8859-15", {}
    made = make_locale("fr_FR", "ISO-8859-15", "fr_FR.ISO-8859-15")
    if made is None:
        pytest.skip("localedef cannot make a Latin-9 locale here")
    return made


# A folder whose name, valid UTF-8, holds C1 controls once read as Latin-9:
# OSC "0;titre" ST sets the window's title, CSI "2J" clears the screen.
TERMINAL_FOLDER = "Ý0;titreÜÛ2J"
ENCODINGS = [
    # case, what the line shows of the folder
    ("UTF-8", TERMINAL_FOLDER),
    ("Latin-9", r"\xc3\x9d0;titre\xc3\x9c\xc3\x9b2J"),
    ("C", r"\xc3\x9d0;titre\xc3\x9c\xc3\x9b2J"),
    # a UTF-8 locale that the system does not have: the C library knows no
    # character set for it, and nothing tells that the terminal takes UTF-8
    ("a locale not installed", r"\xc3\x9d0;titre\xc3\x9c\xc3\x9b2J"),
]


@pytest.mark.skipif(WINDOWS, reason="Windows shows names through its console in UTF-16, whatever the locale")
@pytest.mark.parametrize("case,shown", ENCODINGS, ids=[e[0] for e in ENCODINGS])
def test_names_are_shown_as_the_terminals_encoding_can_show_them(tmp_path, case, shown):
    """Bytes above 0x7F reach the terminal only where its locale is UTF-8;
    elsewhere, the C locale among them, each is shown escaped."""
    locale, env = {"UTF-8": utf8_locale, "C": lambda: ("C", {}), "Latin-9": latin9_locale,
                   "a locale not installed": lambda: ("zz_ZZ.UTF-8", {})}[case]()
    folder = tmp_path / TERMINAL_FOLDER
    folder.mkdir()
    write(str(folder), "ballon (1).BMP", b"not the input")
    r = run(str(folder), others=["ballon (1).BMP"], locale=locale, env=env)
    assert r.err == [f'erreur : impossible d\'ouvrir ballon.BMP : fichier introuvable dans le dossier '
                     f'"{tmp_path}/{shown}" (noms proches : "ballon (1).BMP")']


def test_a_long_folder_and_a_crowded_one_keep_the_line_short(tmp_path):
    """A folder's path of 200 characters (within what Windows allows) is cut
    in its middle; 3,000 files, of which 40 have near names, are read once
    and three of them named."""
    folder = str(tmp_path)
    while len(folder) < 200:
        folder = os.path.join(folder, "sous-dossier-%03d" % len(folder))
    os.makedirs(folder)
    names = [f"ballon ({i}).BMP" if i % 75 == 0 else f"photo-{i}.bmp" for i in range(3000)]
    for name in names:
        write(folder, name, b"")
    r = run(folder, others=names)
    assert len(as_the_program_names(folder)) > 120
    assert r.err == [not_found_in(folder) + ' (noms proches : "ballon (0).BMP", "ballon (1050).BMP", '
                     '"ballon (1125).BMP" et 37 autres)']


# ---------------------------------------------------------------- the limits of a 32-bit system

LARGE = [("2 GiB", 1 << 31), ("3 GiB", 3 << 30), ("4 GiB", 1 << 32), ("5 GiB", 5 << 30)]


@pytest.mark.skipif((elf_header(PROGRAM) or (0, 0))[0] != 1,
                    reason="only a 32-bit program lacks the room for such an image")
@pytest.mark.parametrize("case,size", LARGE, ids=[c for c, _ in LARGE])
def test_an_image_too_large_for_a_32_bit_system(folder, case, size):
    """A sparse BMP of 2 GiB and more (from 4 GiB, its size no longer fits a
    32-bit size_t): one line in the program's words, nothing written."""
    head = b"BM" + struct.pack("<IHHI", size & 0xFFFFFFFF, 0, 0, 54)
    head += struct.pack("<IiiHHIIiiII", 40, 32768, (size - 54) // (32768 * 3), 1, 24, 0, 0, 2835, 2835, 0, 0)
    path = write(folder, INPUT, head)
    os.truncate(path, size)
    write(folder, OUTPUT, EARLIER)
    r = run(folder)
    assert r.rc == 1
    assert r.out == NOT_LOADED
    assert r.err == ["erreur : impossible de charger ballon.BMP : image trop grande pour la memoire que ce systeme "
                     f"donne a un programme ({size} octets)"]
    assert read(folder) == EARLIER


# ---------------------------------------------------------------- output failures

def test_output_in_place_of_a_directory(folder):
    data = pil_bmp(8, 8)
    write(folder, INPUT, data)
    for content in ([], ["keep.txt"]):
        os.mkdir(os.path.join(folder, OUTPUT))
        for name in content:
            write(os.path.join(folder, OUTPUT), name, b"x")
        r = run(folder)
        assert r.rc == 1
        assert r.out == header_lines(data)
        assert r.err == ["erreur : impossible de remplacer ballon_bleu.BMP : " + A_FOLDER]
        assert sorted(os.listdir(os.path.join(folder, OUTPUT))) == content
        for name in content:
            os.unlink(os.path.join(folder, OUTPUT, name))
        os.rmdir(os.path.join(folder, OUTPUT))


@no_fsize_under_wine
@pytest.mark.parametrize("limit", ["zero", "half", "last byte"])
def test_full_disk_keeps_earlier_output(folder, limit):
    data = pil_bmp(40, 30)
    write(folder, INPUT, data)
    write(folder, OUTPUT, EARLIER)
    size = {"zero": 0, "half": len(data) // 2, "last byte": len(data) - 1}[limit]
    r = run(folder, fsize=size)
    assert r.rc == 1
    assert r.err == ["erreur : ecriture de ballon_bleu.BMP impossible : fichier trop grand"]
    assert read(folder) == EARLIER


@contextlib.contextmanager
def small_file_system(folder, size):
    """A file system of `size` bytes mounted on `folder`; skips the test
    where mounting is not allowed."""
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", folder], capture_output=True)
    if done.returncode != 0:
        pytest.skip("mounting a file system needs root: " + done.stderr.decode(errors="replace").strip())
    try:
        yield folder
    finally:
        subprocess.run(["umount", folder], check=True)


@pytest.mark.parametrize("situation,line", [
    ("disk full", "erreur : ecriture de ballon_bleu.BMP impossible : disque plein"),
    pytest.param("read-only file system",
                 "erreur : impossible de creer un fichier temporaire pour ballon_bleu.BMP : support en lecture seule",
                 marks=pytest.mark.skipif(WINDOWS, reason="Wine reports a read-only file system as access refused")),
])
def test_file_system_that_refuses_the_copy(tmp_path, situation, line):
    data = pil_bmp(150, 100)  # 45 KB: room for it, not for a copy beside it
    with small_file_system(str(tmp_path), 64 * 1024) as folder:
        write(folder, INPUT, data)
        if situation == "read-only file system":
            subprocess.run(["mount", "-o", "remount,ro", folder], check=True)
        r = run(folder)
        assert r.rc == 1
        assert r.out == header_lines(data)
        assert r.err == [line]
        assert sorted(os.listdir(folder)) == [INPUT]


@no_fsize_under_wine
def test_room_for_exactly_the_file_is_enough(folder):
    data = pil_bmp(40, 30)
    write(folder, INPUT, data)
    assert run(folder, fsize=len(data)).rc == 0
    assert_filtered(data, read(folder))


@pytest.mark.skipif(WINDOWS, reason="symbolic links are not among a Windows user's files")
def test_symbolic_link_at_output_is_replaced_not_followed(folder):
    data = pil_bmp(8, 8)
    write(folder, INPUT, data)
    target = write(folder, "keep-target.BMP", EARLIER)
    os.symlink("keep-target.BMP", os.path.join(folder, OUTPUT))
    assert run(folder).rc == 0
    assert not os.path.islink(os.path.join(folder, OUTPUT))
    assert_filtered(data, read(folder))
    assert read(folder, os.path.basename(target)) == EARLIER


@pytest.mark.skipif(WINDOWS, reason="Windows has no umask")
@pytest.mark.parametrize("umask", [0o022, 0o077, 0o002, 0])
def test_new_output_gets_fopen_permissions(folder, umask):
    write(folder, INPUT, pil_bmp(4, 4))
    assert run(folder, umask=umask).rc == 0
    mode = stat.S_IMODE(os.stat(os.path.join(folder, OUTPUT)).st_mode)
    assert mode == 0o666 & ~umask


@pytest.mark.skipif(SANITIZED or WINDOWS or QEMU,
                    reason="AddressSanitizer, Wine and qemu-user need a large address space of their own")
@pytest.mark.skipif(sys.platform != "linux", reason="an address-space limit is Linux's")
def test_buffer_that_cannot_be_allocated(folder):
    path = os.path.join(folder, INPUT)
    with open(path, "wb") as f:
        f.write(raw(0, 54, b""))
        f.truncate(256 << 20)
    write(folder, OUTPUT, EARLIER)
    r = run(folder, address_space=128 << 20)
    assert r.rc == 1
    assert r.out == NOT_LOADED
    assert r.err == [f"erreur : impossible de charger {INPUT} : memoire insuffisante ({256 << 20} octets)"]
    assert read(folder) == EARLIER
