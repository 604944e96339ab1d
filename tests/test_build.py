"""The build refuses what a maintainer's slip would make: a wrong row of one
of main.cpp's tables stops the compiler, naming the table, the row and the
fault; the page's build (cmake/page.js) stops on a file of web/ that goes
nowhere, on a page of the site without the release's mark, and on a fact of
main.cpp it cannot read, saying why. Each slip is put into a copy of the
sources, which the build's own compiler (and MinGW-w64's for the Windows
table, where it is here) then reads."""

import os
import re
import shutil
import subprocess

import pytest

from sources import ROOT, SOURCE

CXX = os.environ.get("FILTRE_BLEU_CXX", "")
MINGW = shutil.which("x86_64-w64-mingw32-g++-posix")


def compiled(source, compiler):
    """What `compiler` says of `source` as main.cpp, and its status."""
    done = subprocess.run([compiler, "-std=c++17", "-fsyntax-only", "-x", "c++", "-"], input=source.encode(),
                          capture_output=True, timeout=300)
    return done.returncode, done.stderr.decode(errors="replace")


def slipped(old, new):
    assert SOURCE.count(old) == 1, old
    return SOURCE.replace(old, new)


TABLE_SLIPS = [
    # what is slipped in, the row's text, what replaces it, the table's fault
    # type, the fault, the row (from 0)
    ("an extension twice", '{"png", "apng"}', '{"png", "apng", "png"}', "faute_formats", "EXTENSION_REPETEE", 0),
    ("an upper-case extension", '{"jpg", "jpeg", "jpe", "jfif"}', '{"jpg", "JPEG"}', "faute_formats",
     "EXTENSION_FAUSSE", 1),
    ("a signature caught by an earlier one", '{{"GIF87a", "xxxxxx"}, {"GIF89a", "xxxxxx"}}',
     '{{"GIF87a", "xxxxxx"}, {"\\xff\\xd8\\xff\\xe0", "xxxx"}}', "faute_formats", "SIGNATURE_CACHEE", 2),
    ("a signature longer than its mask", '{{"II*\\0", "xxxx"}, {"MM\\0*", "xxxx"}}',
     '{{"II*\\0", "xxxx"}, {"MM\\0*x", "xxxx"}}', "faute_formats", "SIGNATURE_FAUSSE", 3),
    ("a layout twice", "    {2, 0, false, false, TABLE, 0, 0},\n", "    {1, 0, false, false, TABLE, 0, 0},\n",
     "faute_dispositions", "DISPOSITION_REPETEE", 0),
    ("fixed bits past the pixel", "{16, 0, false, false, PIXELS, 0x03FF, 0x03FF}",
     "{16, 0, false, false, PIXELS, 0x3FFFF, 0x03FF}", "faute_dispositions", "BITS_FIXES_HORS_PIXEL", 7),
    ("a number in two rows", '{"acces refuse", {EACCES, EPERM}}', '{"acces refuse", {EACCES, EPERM, ENOENT}}',
     "faute_raisons", "NUMERO_EN_DEUX_RANGS", 0),
    ("words with an accent", '{"fichier introuvable", {ENOENT}}', '{"fichier introuvé", {ENOENT}}',
     "faute_raisons", "MOTS_PAS_ASCII", 0),
    ("a reason of the program's own without its row", "    FICHIER_EN_LIGNE,\n    IMAGE_TROP_GRANDE,\n",
     "    FICHIER_EN_LIGNE,\n    IMAGE_TROP_GRANDE,\n    NOUVELLE_RAISON,\n", "faute_raisons",
     "RAISON_PROPRE_SANS_RANG", 100006),
    ("a verdict's line without its #", '"@ est plus court que sa taille declaree (# octets sur #)"',
     '"@ est plus court que sa taille declaree (# octets)"', "faute_verdicts", "DIESES_ET_VALEURS", 10),
    ("invisible ranges out of order", "    {0x007F, 0x009F},\n    {0x00AD, 0x00AD},\n",
     "    {0x00AD, 0x00AD},\n    {0x007F, 0x009F},\n", "faute_invisibles", "PLAGE_HORS_ORDRE", 2),
]


def named(message, kind, fault, row):
    """Whether the compiler's message names the table's fault and the row:
    GCC as "[with Faute = K; Faute faute = F; int rang = R]", Clang as
    "rang_sain<K, F, R>"."""
    return re.search(rf"\b{kind}[;,] (?:Faute faute = )?{fault}[;,] (?:int rang = )?{row}\b", message) is not None


@pytest.mark.skipif(not CXX, reason="FILTRE_BLEU_CXX names no compiler")
def test_the_sources_as_they_are_build():
    rc, message = compiled(SOURCE, CXX)
    assert rc == 0, message


@pytest.mark.skipif(not CXX, reason="FILTRE_BLEU_CXX names no compiler")
@pytest.mark.parametrize("old,new,kind,fault,row", [s[1:] for s in TABLE_SLIPS], ids=[s[0] for s in TABLE_SLIPS])
def test_a_wrong_row_stops_the_build_naming_it(old, new, kind, fault, row):
    rc, message = compiled(slipped(old, new), CXX)
    assert rc != 0 and named(message, kind, fault, row), message


@pytest.mark.skipif(not MINGW, reason="MinGW-w64 is not here: the Windows table is checked by its build only")
@pytest.mark.parametrize("old,new,fault,row", [
    ("    {ERROR_PATH_NOT_FOUND, ENOENT},\n", "    {ERROR_FILE_NOT_FOUND, ENOENT},\n", "CODE_REPETE", 0),
    ("    {ERROR_PATH_NOT_FOUND, ENOENT},\n", "    {ERROR_PATH_NOT_FOUND, 99999},\n", "NUMERO_SANS_RAISON", 1),
], ids=["a code twice", "a number that raisons lacks"])
def test_a_wrong_row_of_the_windows_codes_stops_the_windows_build(old, new, fault, row):
    rc, message = compiled(slipped(old, new), MINGW)
    assert rc != 0 and named(message, "faute_codes_windows", fault, row), message


def page_build(tmp_path, change=None, page_js=None, main=None):
    """cmake/page.js run on a copy of web/ (changed by `change`), with
    `page_js` and `main` for its own text and main.cpp's, a loader, a
    program and an npm package of a few bytes: its status and what it said."""
    if shutil.which("node") is None:
        pytest.skip("Node.js is not here: it builds the page, with emscripten")
    web = tmp_path / "web"
    shutil.copytree(os.path.join(ROOT, "web"), web)
    if change:
        change(web)
    (tmp_path / "main.cpp").write_text(main or SOURCE, encoding="utf-8")
    script = tmp_path / "page.js"
    with open(os.path.join(ROOT, "cmake", "page.js"), encoding="utf-8") as f:
        script.write_text(page_js(f.read()) if page_js else f.read(), encoding="utf-8")
    (tmp_path / "loader.js").write_text("// the loader\n", encoding="utf-8")
    (tmp_path / "programme.wasm").write_bytes(b"\0asm\1\0\0\0")
    # what the page ships from npm, a stand-in of a few bytes
    fflate = tmp_path / "node_modules" / "fflate"
    (fflate / "umd").mkdir(parents=True)
    (fflate / "package.json").write_text('{"version": "0.0.0"}', encoding="utf-8")
    (fflate / "LICENSE").write_text("MIT License\n", encoding="utf-8")
    (fflate / "umd" / "index.js").write_text("self.fflate = {};\n", encoding="utf-8")
    done = subprocess.run(["node", str(script), str(web), str(tmp_path / "loader.js"),
                           str(tmp_path / "programme.wasm"), str(tmp_path / "page.html"), "1.2.3",
                           str(tmp_path / "node_modules"), str(tmp_path / "site")], capture_output=True, timeout=120)
    return done.returncode, done.stderr.decode(errors="replace")


def a_page(web):
    (web / "aide.html").write_text('<!DOCTYPE html>\n<html lang="fr"><title>Aide</title>'
                                   '<p class="version">filtre_bleu @VERSION@</p></html>\n', encoding="utf-8")


AIDE_ROW = "  ['aide.html', (nom) => deWeb(nom).replace('@VERSION@', version)],\n"


def with_row(row):
    return lambda text: text.replace("\n];\n", "\n" + row.rstrip("\n") + "\n];\n", 1)


def test_the_pages_build_makes_the_site_from_its_rows(tmp_path):
    """As it is, and with a page added by its row: every row a file of the
    site, and the service worker's list those rows."""
    for folder, change, rows in [("tel quel", None, None), ("avec aide", a_page, AIDE_ROW)]:
        where = tmp_path / folder
        where.mkdir()
        rc, message = page_build(where, change, with_row(rows) if rows else None)
        assert rc == 0, message
        expected = ["index.html", "manifest.webmanifest", "page.js", "travail.js", "photo.js", "zip.js", "apercu.js",
                    "filtre_bleu.wasm",
                    "icone-192.png", "icone-512.png", "icone-masquable-512.png"] + (["aide.html"] if rows else [])
        assert sorted(os.listdir(where / "site")) == sorted(expected + ["service.js"])
        service = (where / "site" / "service.js").read_text(encoding="utf-8")
        listed = re.search(r"const FICHIERS = (\[.*?\]);", service).group(1)
        assert listed == "[" + ",".join(f'"{n}"' for n in ["./", *expected]) + "]"
        if rows:
            assert "filtre_bleu 1.2.3<" in (where / "site" / "aide.html").read_text(encoding="utf-8")


PAGE_SLIPS = [
    # what is slipped in, web/ changed, cmake/page.js changed, main.cpp, what the build says
    ("a page without its row", a_page, None, None,
     "web/aide.html: in no row of SITE in cmake/page.js"),
    ("a page without the release's mark",
     lambda web: (web / "aide.html").write_text("<!DOCTYPE html><p>Aide</p>\n", encoding="utf-8"),
     with_row(AIDE_ROW), None,
     'site/aide.html lacks the release mark "filtre_bleu 1.2.3<" that web/service.js (MARQUE) demands'),
    ("the site's page without it",
     lambda web: (web / "page.html").write_text(
         (web / "page.html").read_text(encoding="utf-8").replace(">filtre_bleu @VERSION@<", ">@VERSION@<"),
         encoding="utf-8"),
     None, None, 'site/index.html lacks the release mark "filtre_bleu 1.2.3<"'),
    ("a row the page reads split over two lines", None, None,
     slipped('{AUTRE_FORMAT, REFUS, true, 1, "@', '{AUTRE_FORMAT, REFUS, true, 1,\n     "@'),
     "the AUTRE_FORMAT row of messages_verdicts (its @ and its #) not read at line "),
]


@pytest.mark.parametrize("change,page_js,main,said", [s[1:] for s in PAGE_SLIPS], ids=[s[0] for s in PAGE_SLIPS])
def test_the_pages_build_stops_on_a_slip_saying_why(tmp_path, change, page_js, main, said):
    rc, message = page_build(tmp_path, change, page_js, main)
    assert rc != 0 and said in message, message
