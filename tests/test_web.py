"""The page in a real browser: Debian's Chromium, driven by puppeteer-core
(tests/web/pilote.js). Each file chosen is run by the program built for the
browser; what the page offers must be what the console program does: the
same lines in its report, the same bytes in its copy. The page asks for
nothing over the network, and works by the keyboard alone, on a phone's
width and a tablet's either way round."""

import base64
import json
import os
import shutil
import struct
import subprocess

import pytest

from bmpmake import BITFIELDS, OS2_1, RLE4, RLE8, V5, make, rle4, rle8
from conftest import INPUT, OUTPUT, PROGRAM, PROMPT, as_a_shell_starts_it, assert_filtered, noise, remember, write

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PAGE = os.environ.get("FILTRE_BLEU_PAGE", "")
PILOTE = os.path.join(ROOT, "tests", "web", "pilote.js")
W = 13


def drive(scenario, timeout=600):
    """What the page showed for `scenario` (see pilote.js)."""
    if not PAGE or not os.path.exists(PAGE):
        pytest.fail("the page is not built: script/test builds it with emscripten")
    if not os.environ.get("FILTRE_BLEU_PUPPETEER"):
        pytest.fail("puppeteer-core is not installed: script/test installs it")
    done = subprocess.run(["node", PILOTE], input=json.dumps({"page": PAGE, **scenario}).encode(),
                          capture_output=True, timeout=timeout)
    assert done.returncode == 0, done.stderr.decode(errors="replace")
    return json.loads(done.stdout)


def console(data):
    """The console program's report, standard output and standard error in
    the order it wrote them, its exit status and its copy."""
    import tempfile
    folder = tempfile.mkdtemp(prefix="filtre_bleu-console-")
    try:
        write(folder, INPUT, data)
        done = subprocess.run([PROGRAM], cwd=folder, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=60, preexec_fn=as_a_shell_starts_it)
        lines = done.stdout.decode().splitlines()
        remember([l for l in lines if l.startswith(("erreur : ", "attention : "))])
        path = os.path.join(folder, OUTPUT)
        copy = open(path, "rb").read() if done.returncode == 0 else None
        return lines, done.returncode, copy
    finally:
        shutil.rmtree(folder)


def sample():
    with open(os.path.join(ROOT, "examples", INPUT), "rb") as f:
        return f.read()


def png():
    import io
    from PIL import Image
    buf = io.BytesIO()
    Image.frombytes("RGB", (8, 8), noise(192, 3)).save(buf, "PNG")
    return buf.getvalue()


def inside_the_headers():
    data = bytearray(make(W, 4, 24).data)
    struct.pack_into("<I", data, 10, 30)
    return bytes(data)


FILES = [
    # the name chosen, its bytes
    (INPUT, sample()),
    ("1 bit.bmp", make(W, 5, 1).data),
    ("4 bits RLE4.bmp", make(W, 5, 4, RLE4, encoded=rle4(W, 5)).data),
    ("8 bits RLE8.bmp", make(W, 5, 8, RLE8, encoded=rle8(W, 5)).data),
    ("16 bits.bmp", make(W, 5, 16).data),
    ("16 bits 5-6-5.bmp", make(W, 5, 16, BITFIELDS, masks=(0xF800, 0x07E0, 0x001F)).data),
    ("24 bits.BMP", make(W, 4, 24).data),
    ("32 bits BGRA.bmp", make(W, 4, 32, BITFIELDS, header=V5, masks=(0xFF0000, 0xFF00, 0xFF, 0xFF000000)).data),
    ("64 bits.bmp", make(W, 3, 64).data),
    ("OS2.bmp", make(W, 3, 24, header=OS2_1).data),
    ("photo.png.bmp", png()),
    ("pixels dans les en-tetes.bmp", inside_the_headers()),
    ("coupe.bmp", make(W, 4, 24, cut=54 + 40 * 2 + 17).data),
    ("donnees", noise(300, 4)),
]


def copy_name(name):
    stem, dot, ext = name.rpartition(".")
    return f"{stem}_bleu.{ext}" if dot and stem else name + "_bleu"


@pytest.fixture(scope="module")
def all_at_once(tmp_path_factory):
    """The files chosen several at once, as the users of such pages do most:
    in two pages, as Chromium lets a page download 10 files at most."""
    where = tmp_path_factory.mktemp("choisis")
    paths = []
    for i, (name, data) in enumerate(FILES):
        folder = where / str(i)
        folder.mkdir()
        paths.append(write(str(folder), name, data))
    half = len(paths) // 2
    first, second = drive({"envois": [paths[:half]]}), drive({"envois": [paths[half:]]})
    for key in ("resultats", "requetes", "erreurs", "couleurs"):
        first[key] += second[key]
    return first


@pytest.mark.parametrize("index", range(len(FILES)), ids=[n for n, _ in FILES])
def test_each_file_gives_the_consoles_report_and_copy(all_at_once, index):
    name, data = FILES[index]
    lines, rc, copy = console(data)
    shown = all_at_once["resultats"][index]
    assert shown["nom"] == name
    assert shown["rapport"].splitlines() == lines
    assert shown["rapport"].splitlines()[-1] == PROMPT
    assert shown["statut"].startswith(f"Code de retour {rc} : ")
    assert (shown["nomLu"] is None) == (name == INPUT)
    if rc == 0:
        assert shown["telechargement"] == copy_name(name)
        # the browser adds the picture type's extension to a name without one
        assert shown["nomPropose"] in (copy_name(name), copy_name(name) + ".bmp")
        assert base64.b64decode(shown["copie"]) == copy
        assert shown["images"] == 2
    else:
        assert shown["telechargement"] is None and shown["images"] == 0


def test_the_sample_comes_out_right_by_the_decoder(all_at_once):
    assert_filtered(sample(), base64.b64decode(all_at_once["resultats"][0]["copie"]))


def test_the_page_asks_nothing_of_any_server(all_at_once):
    """Its one request is for the page itself; the rest are its own blobs.
    Its policy allows nothing else, and it keeps nothing."""
    requests = all_at_once["requetes"]
    page = "file://" + os.path.abspath(PAGE)
    assert requests.count(page) == 2  # once for each of the two pages
    assert [r for r in requests if r != page and not r.startswith("blob:")] == []
    assert all_at_once["csp"].startswith("default-src 'none'; ")
    assert "connect-src" not in all_at_once["csp"]
    assert all_at_once["stockage"] == {"cookies": "", "local": 0, "session": 0}
    assert all_at_once["erreurs"] == []
    assert all_at_once["etat"] == "Terminé."


def luminance(css):
    """WCAG's relative luminance of a CSS rgb() colour."""
    r, g, b = (int(v) / 255 for v in css[css.index("(") + 1:css.index(")")].split(",")[:3])
    lin = [c / 12.92 if c <= 0.03928 else ((c + 0.055) / 1.055) ** 2.4 for c in (r, g, b)]
    return 0.2126 * lin[0] + 0.7152 * lin[1] + 0.0722 * lin[2]


def test_every_kind_of_text_is_readable(all_at_once):
    """WCAG's contrast of 4.5 to 1 at least, for each kind of text the page
    shows: headings, help, the report, success and failure, the controls."""
    seen = {c["selecteur"]: c for c in all_at_once["couleurs"]}
    assert {".statut.reussite", ".statut.echec", ".rapport", ".telecharger", "button"} <= set(seen), seen
    low = []
    for c in seen.values():
        a, b = luminance(c["couleur"]), luminance(c["fond"])
        ratio = (max(a, b) + 0.05) / (min(a, b) + 0.05)
        if ratio < 4.5:
            low.append((c["selecteur"], round(ratio, 2)))
    assert low == []


def test_by_the_keyboard_alone_one_file_after_another(tmp_path):
    """Tab to the file input, Space opens the chooser; twice, without
    reloading; then the overlay, its slider and the download link."""
    first = write(str(tmp_path), INPUT, sample())
    (tmp_path / "2").mkdir()
    second = write(str(tmp_path / "2"), "deuxieme.bmp", make(W, 4, 24).data)
    shown = drive({"envois": [[first], [second]], "clavier": True})
    assert shown["focusChoix"] and shown["focusBouton"] and shown["focusCurseur"] and shown["focusLien"], shown
    assert (shown["superpose"], shown["curseur"]) == ("true", "51")
    assert [r["nom"] for r in shown["resultats"]] == [INPUT, "deuxieme.bmp"]
    assert shown["etiquette"].startswith("Une ou plusieurs images BMP")
    assert all(r["rapportVivant"] == "polite" for r in shown["resultats"])


@pytest.mark.parametrize("width,height", [(320, 640), (768, 1024), (1024, 768)],
                         ids=["phone", "tablet upright", "tablet on its side"])
def test_no_sideways_scrolling_on_a_phone_or_a_tablet(tmp_path, width, height):
    path = write(str(tmp_path), INPUT, sample())
    shown = drive({"envois": [[path]], "largeur": width, "hauteur": height})
    assert shown["largeurPage"] <= width
    assert shown["resultats"][0]["statut"].startswith("Code de retour 0")


def test_an_image_too_large_for_the_browser_then_another(tmp_path):
    """A sparse BMP of 2.5 GB: WebAssembly's 32-bit memory cannot hold it,
    and the program says so in its own line; the page takes the next file."""
    size = 2_500_000_000
    big = tmp_path / "grande.bmp"
    with open(big, "wb") as f:
        f.write(b"BM" + struct.pack("<IHHI", size, 0, 0, 54))
        f.truncate(size)
    (tmp_path / "2").mkdir()
    small = write(str(tmp_path / "2"), INPUT, sample())
    shown = drive({"envois": [[str(big)], [small]]})
    line = ("erreur : impossible de charger ballon.BMP : image trop grande pour la memoire que ce systeme donne a un "
            f"programme ({size} octets)")
    remember([line])
    assert shown["resultats"][0]["rapport"].splitlines() == ["fichier ouvert :" + INPUT, "erreur", line, PROMPT]
    assert shown["resultats"][0]["statut"].startswith("Code de retour 1 : ")
    assert shown["resultats"][1]["statut"].startswith("Code de retour 0 : ")
