"""The page in real browsers, each of the three engines: Debian's Chromium
and Firefox, driven by puppeteer-core, and WebKitGTK (Safari's engine, every
iPad's and iPhone's) through WebKitWebDriver (tests/web/pilote.js), each
with the page opened from a file and from a server on 127.0.0.1. Each file
chosen is run by the program built for the browser; what the page offers
must be what the console program does: the same lines in its report, the
same bytes in its copy. The page asks for nothing over the network, works
by the keyboard alone, on a phone's width and a tablet's either way round,
and says in its own words when the browser will not run the program."""

import base64
import functools
import http.server
import json
import os
import re
import select
import shutil
import struct
import subprocess
import tempfile
import threading

import pytest

from bmpmake import BITFIELDS, OS2_1, RLE4, RLE8, V5, make, rle4, rle8
from conftest import (FAILED, INPUT, OPENED, OUTPUT, PROGRAM, PROMPT, as_a_shell_starts_it, assert_filtered, noise, plain_image,
                      remember, write)
from sources import in_the_page, site_files
from test_formats import TEXT, big_endian_tiff, docx, pdf, psd

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PAGE = os.environ.get("FILTRE_BLEU_PAGE", "")
PILOTE = os.path.join(ROOT, "tests", "web", "pilote.js")
W = 13


def said(pattern, *values):
    """The page's text that `pattern` matches whole in its sources, each
    part made at run time given by the next of `values`."""
    parts = in_the_page(pattern).split("\0")
    assert len(parts) == len(values) + 1, parts
    return "".join(p + str(v) for p, v in zip(parts, values)) + parts[-1]


def page_line(pattern):
    """The page's text that `pattern` matches whole in its sources, as a
    regular expression whose groups are its parts made at run time (a
    line may end in more: the page puts a full stop after a reason)."""
    return re.compile("(.*?)".join(map(re.escape, in_the_page(pattern).split("\0"))))


# The page's lines that the tests meet: a result's first line, and the
# exit status under the program's report.
MADE = r"« \0 » est filtrée : .*"
NO_COPY = page_line(r"Pas de copie de « \0 » : \0\.")
CODE = r"Code de retour \0 : échec.*"
STATUS_0 = said(r"Code de retour 0 : .*")
DONE = page_line(r"Terminé : .*")


def copy_made(name):
    """The first line of a result whose copy is made."""
    return said(MADE, name, copy_name(name))


def no_copy(shown, name):
    """The reason that the first line of a result without a copy gives."""
    m = NO_COPY.fullmatch(shown["statut"])
    assert m and m.group(1) == name, (shown["statut"], name)
    return m.group(2)


def programs_reason(shown, name, lines):
    """A result's line says why the program made no copy: its last error
    line, the file it read as ballon.BMP said "ce fichier"."""
    reason = no_copy(shown, name)
    errors = [l for l in lines if l.startswith("erreur : ")]
    assert errors and "erreur : " + reason.replace("ce fichier", INPUT) == errors[-1], (reason, lines)


def drive(scenario, timeout=1800, must_start=False):
    """What the page showed for `scenario` (see pilote.js); with
    `must_start`, a browser that does not start fails the test."""
    if not PAGE or not os.path.exists(PAGE):
        pytest.fail("the page is not built: script/test builds it with emscripten")
    driver = "FILTRE_BLEU_SELENIUM" if scenario.get("moteur") == "webkit" else "FILTRE_BLEU_PUPPETEER"
    if not os.environ.get(driver):
        pytest.fail(f"{driver} is not set: script/test installs the browsers' drivers")
    return by_driver(PILOTE, {"page": PAGE, **scenario}, timeout, must_start)


# The exit status of a driver whose browser, driver or display did not
# start (pilote.js's DEMARRAGE).
NOT_STARTED = 3


def by_driver(script, scenario, timeout, must_start=False):
    """What the driver `script` (tests/web/) gave for `scenario`. A browser
    that did not start at all skips the test with its reason, unless the
    test is about that start: it says nothing of the page."""
    done = subprocess.run(["node", script], input=json.dumps(scenario).encode(), capture_output=True,
                          timeout=timeout)
    if done.returncode == NOT_STARTED and not must_start:
        pytest.skip(done.stderr.decode(errors="replace").strip().splitlines()[0])
    assert done.returncode == 0, done.stderr.decode(errors="replace")
    return json.loads(done.stdout)


class Server:
    """A static server on 127.0.0.1 for the page's folder, started and
    stopped by the test, silent."""

    def __init__(self, folder):
        class Handler(http.server.SimpleHTTPRequestHandler):
            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Handler, directory=folder))
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()
        self.base = f"http://127.0.0.1:{self.httpd.server_address[1]}/"

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()
        self.thread.join(timeout=30)


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    folder = tmp_path_factory.mktemp("site")
    shutil.copy(PAGE, folder / "filtre_bleu.html")
    s = Server(str(folder))
    yield s
    s.stop()


def opened(origin, server):
    """The scenario's part that opens the page: from its file, or served."""
    return {"adresse": server.base + "filtre_bleu.html"} if origin == "http" else {}


def console(data):
    """The console program's report, standard output and standard error in
    the order it wrote them, its exit status and its copy."""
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
    # a .dib and a .rle among them, whose copies keep their extension
    ("1 bit.dib", make(W, 5, 1).data),
    ("4 bits RLE4.bmp", make(W, 5, 4, RLE4, encoded=rle4(W, 5)).data),
    ("8 bits RLE8.rle", make(W, 5, 8, RLE8, encoded=rle8(W, 5)).data),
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
    ("vide.bmp", b""),
    ("photo.v2.bmp", make(W, 3, 24, seed=2).data),
    # what a pupil picks by mistake, and a BMP under a program's name
    ("devoir.pdf", pdf()),
    ("devoir.docx", docx()),
    ("notes.txt", TEXT.encode()),
    ("facture.exe", make(W, 3, 24, seed=3).data),
    # just over 64 MiB: read by the worker in two pieces
    ("plus de 64 Mio.bmp", plain_image(4096, 5462, 9)[0]),
]
assert len(FILES[-1][1]) > 64 << 20
ENGINES = [
    # browser, where the page is opened from
    ("chromium", "file"),
    ("chromium", "http"),
    ("firefox", "file"),
    ("firefox", "http"),
    ("webkit", "file"),
    ("webkit", "http"),
]


def copy_name(name):
    """_bleu before a bitmap's extension; any other becomes .bmp."""
    stem, dot, ext = name.rpartition(".")
    if not (dot and stem):
        stem, ext = name, ""
    return f"{stem}_bleu.{ext}" if ext.lower() in ("bmp", "dib", "rle") else f"{stem}_bleu.bmp"


@pytest.fixture(scope="module")
def chosen(tmp_path_factory):
    """The files of FILES as the page showed them, chosen in `engine` from
    `origin`: several at once, as the users of such pages do most, in two
    pages, as Chromium lets a page download 10 files at most. Made once for
    each engine and origin."""
    where = tmp_path_factory.mktemp("choisis")
    paths = []
    for i, (name, data) in enumerate(FILES):
        folder = where / str(i)
        folder.mkdir()
        paths.append(write(str(folder), name, data))
    made = {}

    def show(engine, origin, server):
        if (engine, origin) not in made:
            half = len(paths) // 2
            runs = []
            for part in (paths[:half], paths[half:]):
                copies = tmp_path_factory.mktemp(f"copies-{engine}-{origin}")
                runs.append(drive({"moteur": engine, **opened(origin, server), "envois": [part],
                                   "telechargements": str(copies)}))
            first, second = runs
            for key in ("resultats", "requetes", "erreurs", "couleurs"):
                first[key] += second[key]
            made[engine, origin] = first
        return made[engine, origin]
    return show


@pytest.fixture(scope="module")
def all_at_once(chosen, server):
    """Chromium, the page opened from a file."""
    return chosen("chromium", "file", server)


# The longer side of a picture's preview, at the drivers' one pixel a CSS px.
PREVIEW = 1600


@pytest.mark.parametrize("index", range(len(FILES)), ids=[n for n, _ in FILES])
@pytest.mark.parametrize("engine,origin", ENGINES, ids=[f"{e} {o}" for e, o in ENGINES])
def test_each_file_gives_the_consoles_report_and_copy(chosen, server, engine, origin, index):
    """Each result leads with its line, naming the file as chosen; under
    it, the program's report, line for line the console's, and its copy,
    byte for byte. A photo, whatever its name, is made a BMP at once, with
    no refusal shown: the report and the copy are then the program's on
    that BMP."""
    name, data = FILES[index]
    lines, rc, copy = console(data)
    shown = chosen(engine, origin, server)["resultats"][index]
    assert shown["nom"] == name
    if any("(c'est une image PNG)" in l for l in lines):
        assert shown["bmp"] and shown["converti"] == name.rsplit(".", 1)[0] + ".bmp", shown
        with open(shown["bmp"]["chemin"], "rb") as f:
            lines, rc, copy = console(f.read())
        assert rc == 0 and shown["precisions"] == [said(r"La page en a d'abord fait un BMP, .*", shown["converti"])]
    assert shown["rapport"].splitlines() == lines
    assert shown["rapport"].splitlines()[-1] == PROMPT
    assert (shown["nomLu"] is None) == (name == INPUT)
    assert shown["brisees"] == 0
    if rc == 0:
        assert (shown["statut"], shown["code"]) == (copy_made(name), STATUS_0)
        assert shown["telechargement"] == copy_name(name)
        # the browser adds the picture type's extension to a name without
        # one: WebKitGTK takes the system's first for image/bmp; Firefox
        # puts its own in place of one the type does not list (.dib, .rle)
        named = {copy_name(name), copy_name(name) + ".bmp", copy_name(name) + ".dib"}
        if engine == "firefox":
            named.add(copy_name(name).rsplit(".", 1)[0] + ".bmp")
        assert shown["nomPropose"] in named
        with open(shown["chemin"], "rb") as f:
            assert f.read() == copy
        if len(data) > 32 << 20:  # shown at once, as previews of the page's size
            width, height = struct.unpack_from("<ii", data, 18)
            k = PREVIEW / max(width, abs(height))
            assert (shown["images"], shown["sansImages"]) == (2, None)
            assert shown["tailles"] == [[round(width * k), round(abs(height) * k)]] * 2, shown["tailles"]
        elif name == "64 bits.bmp":  # which no engine here draws: said, never a broken picture
            assert shown["images"] == 0 and shown["sansImages"] == said(r"Ce navigateur ne sait pas montrer .*",
                                                                       "cette image ni sa copie"), shown
        else:
            assert (shown["images"], shown["sansImages"]) == (2, None)
    else:
        assert shown["code"] == said(CODE, rc)
        programs_reason(shown, name, lines)
        assert shown["telechargement"] is None and shown["images"] == 0
    # the program's warnings, in the result's words too
    warnings = [l.removeprefix("attention : ").replace(INPUT, "ce fichier") for l in lines if l.startswith("attention : ")]
    assert all(any(w.lower() in p.lower() for p in shown["precisions"]) for w in warnings), (warnings, shown)


def test_the_sample_comes_out_right_by_the_decoder(all_at_once):
    with open(all_at_once["resultats"][0]["chemin"], "rb") as f:
        assert_filtered(sample(), f.read())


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
    assert DONE.fullmatch(all_at_once["etat"]), all_at_once["etat"]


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
    reloading; then the download link, the overlay and its slider."""
    first = write(str(tmp_path), INPUT, sample())
    (tmp_path / "2").mkdir()
    second = write(str(tmp_path / "2"), "deuxieme.bmp", make(W, 4, 24).data)
    shown = drive({"envois": [[first], [second]], "clavier": True})
    assert shown["focusChoix"] and shown["focusBouton"] and shown["focusCurseur"] and shown["focusLien"], shown
    assert (shown["superpose"], shown["curseur"]) == ("true", "51")
    assert [r["nom"] for r in shown["resultats"]] == [INPUT, "deuxieme.bmp"]
    assert shown["etiquette"] == said(r"Des images BMP ou des photos.*")


# Names as phones give them, with no space to break at.
LONG_NAMES = ["PXL_20241215_093045123.PORTRAIT.bmp", "IMG_20241215_093045.bmp",
              "Capture_d_ecran_2024-12-15_a_09.30.45_de_la_sortie_scolaire_au_musee.bmp"]


def long_named(tmp_path):
    paths = [write(str(tmp_path), INPUT, sample())]
    for i, name in enumerate(LONG_NAMES):
        (tmp_path / str(i)).mkdir()
        paths.append(write(str(tmp_path / str(i)), name, make(W, 4, 24, seed=i).data))
    return paths


@pytest.mark.parametrize("engine,width,height", [("chromium", 320, 640), ("chromium", 540, 960), ("chromium", 768, 1024),
                                                 ("chromium", 1024, 768), ("chromium", 1280, 800),
                                                 ("firefox", 320, 640), ("firefox", 1280, 800),
                                                 ("webkit", 320, 640), ("webkit", 1280, 800)],
                         ids=lambda v: str(v))
def test_any_name_at_any_width_no_sideways_scrolling_and_no_captions_overlap(tmp_path, engine, width, height):
    """From a phone's 320 px to a desktop's 1280, in the three engines:
    the sample and long names with no space to break at, every line of
    each result, its captions too, within the page's width, and no two
    captions over each other."""
    shown = drive({"moteur": engine, "envois": [long_named(tmp_path)], "largeur": width, "hauteur": height,
                   "sansCopies": True})
    assert shown["largeurFenetre"] <= width
    assert shown["largeurPage"] <= shown["largeurFenetre"], shown["largeurPage"]
    assert shown["chevauchements"] == 0
    assert [r["statut"] for r in shown["resultats"]] == [copy_made(n) for n in [INPUT, *LONG_NAMES]]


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
    assert shown["resultats"][0]["rapport"].splitlines() == [OPENED + INPUT, FAILED, line, PROMPT]
    assert shown["resultats"][0]["code"] == said(CODE, 1)
    programs_reason(shown["resultats"][0], "grande.bmp", [line])
    assert shown["resultats"][1]["statut"] == copy_made(INPUT)


def test_webkit_starts_beside_another_x_server(tmp_path):
    """Another X server on the first free display, as a desktop's or another
    run's may be: the display server that WebKit's run starts passes it
    over, saying why on its standard error before it gives its own display,
    and the run goes on there."""
    holder = subprocess.Popen(["Xvfb", "-displayfd", "1", "-nolisten", "tcp"], stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        ready, _, _ = select.select([holder.stdout], [], [], 60)
        assert ready and holder.stdout.readline().strip().isdigit(), "the other X server gave no display"
        shown = drive({"moteur": "webkit", "envois": [[write(str(tmp_path), INPUT, sample())]]}, must_start=True)
    finally:
        holder.kill()
        holder.wait()
    assert shown["resultats"][0]["statut"] == copy_made(INPUT)


@pytest.mark.parametrize("engine", ["chromium", "firefox", "webkit"])
def test_a_file_gone_before_its_turn_is_said_and_the_next_one_runs(tmp_path, engine):
    """Three files chosen, the second removed from the disk before the page
    reads it (WebKit opened from a file reads it in the page, the others in
    the worker): its line says the browser could not read it and what to do;
    the others run."""
    paths = []
    for i, name in enumerate(["premier.bmp", "retire.bmp", "troisieme.bmp"]):
        (tmp_path / str(i)).mkdir()
        paths.append(write(str(tmp_path / str(i)), name, make(W, 4, 24, seed=i).data))
    shown = drive({"moteur": engine, "envois": [paths], "retires": [paths[1]], "attente": 60000})
    first, gone, third = shown["resultats"]
    assert (first["statut"], third["statut"]) == (copy_made("premier.bmp"), copy_made("troisieme.bmp"))
    assert page_line(r"le navigateur n'a pas pu lire ce fichier.*").fullmatch(no_copy(gone, "retire.bmp")), (
        gone["statut"], gone["rapport"])
    assert (gone["rapport"], gone["telechargement"]) == ("", None)


NO_WEBASSEMBLY = said(r"le navigateur refuse d'exécuter le programme \(WebAssembly .*")


@pytest.mark.parametrize("engine", ["chromium", "firefox", "webkit"])
def test_a_browser_that_refuses_webassembly_says_so_and_tries_again(tmp_path, engine):
    """A copy of the page whose policy does not allow WebAssembly, as a
    school's policy may: Chromium and Firefox refuse to compile it, WebKit
    to make its instance. Each file chosen ends in the page's line within
    the wait, none waits for ever, and the next one is tried again."""
    with open(PAGE, encoding="utf-8") as f:
        html = f.read()
    assert html.count(" 'wasm-unsafe-eval'") == 1
    page = tmp_path / "sans-webassembly.html"
    page.write_text(html.replace(" 'wasm-unsafe-eval'", ""), encoding="utf-8")
    first = write(str(tmp_path), INPUT, sample())
    (tmp_path / "2").mkdir()
    second = write(str(tmp_path / "2"), "deuxieme.bmp", make(W, 4, 24).data)
    shown = drive({"moteur": engine, "page": str(page), "envois": [[first], [second]], "attente": 60000})
    assert [r["nom"] for r in shown["resultats"]] == [INPUT, "deuxieme.bmp"]
    for r in shown["resultats"]:
        assert no_copy(r, r["nom"]) == NO_WEBASSEMBLY, r
        assert (r["rapport"], r["telechargement"]) == ("", None)
    assert shown["etat"] == said(r"Arrêt : \0\. Choisir .*", NO_WEBASSEMBLY)


def picture(kind):
    """A photo as a phone holds one, and Pillow's decode of it, upright."""
    import io
    from PIL import Image, ImageOps
    buf = io.BytesIO()
    if kind == "png":
        Image.frombytes("RGB", (13, 5), noise(13 * 5 * 3, 21)).save(buf, "PNG")
    elif kind == "png with alpha":
        pixels = bytearray(noise(11 * 6 * 4, 22))
        for i, a in enumerate([0, 1, 127, 128, 254, 255] * 11):  # every kind of alpha, opaque too
            pixels[4 * i + 3] = a
        Image.frombytes("RGBA", (11, 6), bytes(pixels)).save(buf, "PNG")
    else:
        # smooth enough for JPEG, with no chroma subsampling: the decoders' rounding alone
        image = Image.linear_gradient("L").resize((24, 16)).convert("RGB")
        image = Image.merge("RGB", (image.getchannel(0), image.getchannel(0).rotate(90, expand=False),
                                    Image.new("L", (24, 16), 90)))
        exif = Image.Exif()
        # to be turned 90 degrees clockwise; to be mirrored along its diagonal
        orientation = {"jpeg turned": 6, "jpeg mirrored": 5}
        if kind in orientation:
            exif[0x0112] = orientation[kind]
        image.save(buf, "JPEG", quality=95, subsampling=0, exif=exif)
    data = buf.getvalue()
    decoded = ImageOps.exif_transpose(Image.open(io.BytesIO(data)))
    return data, decoded.convert("RGBA" if decoded.mode == "RGBA" else "RGB")


PHOTOS = [
    # name, kind
    ("opaque.png", "png"),
    ("transparente.png", "png with alpha"),
    ("photo.jpg", "jpeg"),
    ("tournee.jpg", "jpeg turned"),
    ("miroir.jpg", "jpeg mirrored"),
]


def bmp_pixels(data):
    import io
    from PIL import Image
    image = Image.open(io.BytesIO(data))
    return image.convert("RGBA" if image.mode == "RGBA" else "RGB")


@pytest.fixture(scope="module")
def converted(tmp_path_factory):
    """The photos chosen at once in each engine, each made a BMP and
    filtered in the same step; and with them, pictures that no browser
    decodes, or that a browser decodes in part."""
    made = {}

    def show(engine):
        if engine not in made:
            # in two pages, as Chromium lets a page download 10 files at most
            made[engine] = {"resultats": []}
            for part in ([(name, picture(kind)[0]) for name, kind in PHOTOS] + UNDECODED, PARTLY):
                where = tmp_path_factory.mktemp(f"photos-{engine}")
                paths = []
                for i, (name, data) in enumerate(part):
                    (where / str(i)).mkdir()
                    paths.append(write(str(where / str(i)), name, data))
                copies = tmp_path_factory.mktemp(f"copies-photos-{engine}")
                results = drive({"moteur": engine, "envois": [paths], "telechargements": str(copies)})["resultats"]
                names = [r["nom"] for r in results]
                assert names == [n for n, _ in part], names  # one result for each, in its place
                made[engine]["resultats"] += results
        return made[engine]
    return show


# Pictures of formats that no browser decodes: the program's refusal.
UNDECODED = [("scan.tif", big_endian_tiff()), ("calque.psd", psd())]


def animated(kind):
    """Two frames, red then blue; the first as Pillow decodes it."""
    import io
    from PIL import Image
    frames = [Image.new("RGB", (6, 4), c) for c in ((200, 10, 10), (10, 10, 200))]
    buf = io.BytesIO()
    frames[0].save(buf, kind, save_all=True, append_images=frames[1:], duration=100, loop=0)
    with Image.open(io.BytesIO(buf.getvalue())) as first:
        assert first.n_frames == 2
        return buf.getvalue(), first.convert("RGB")


def heic():
    """An iPhone's photo as far as its boxes go: ftyp, then its data. No
    engine here decodes HEIC."""
    ftyp = b"ftypheic" + b"\0\0\0\0" + b"mif1heic"
    mdat = b"mdat" + noise(64, 5)
    return struct.pack(">I", 4 + len(ftyp)) + ftyp + struct.pack(">I", 4 + len(mdat)) + mdat


def cut_jpeg():
    data = picture("jpeg")[0]
    return data[:len(data) * 2 // 3]


# Pictures that an engine decodes in part: an animation's first frame, a
# photo cut short; and one it cannot decode at all. The two animations
# share a name, as a phone's exports may.
PARTLY = [("anime.gif", animated("GIF")[0]), ("anime.png", animated("PNG")[0]), ("coupee.jpg", cut_jpeg()),
          ("iphone.heic", heic())]


@pytest.mark.parametrize("engine", ["chromium", "firefox", "webkit"])
def test_a_picture_no_browser_decodes_is_refused_in_the_programs_words(converted, engine):
    shown = converted(engine)
    for name, data in UNDECODED:
        lines, rc, _ = console(data)
        result = next(r for r in shown["resultats"] if r["nom"] == name)
        assert (rc, result["code"], result["rapport"].splitlines()) == (1, said(CODE, 1), lines), result
        programs_reason(result, name, lines)
        assert result["converti"] is None and result["precisions"] == []


@pytest.mark.parametrize("engine", ["chromium", "firefox", "webkit"])
def test_an_animation_a_cut_photo_and_a_heic_are_said_the_same_in_every_engine(converted, engine):
    """An animation gives its first frame, and its line says so, and two
    that share a name give downloads of names of their own; a photo
    cut short is refused as incomplete, in every engine alike; a HEIC that
    the engine cannot read is refused with what an iPhone's user can do,
    in French, never in the engine's words."""
    shown = {r["nom"]: r for r in converted(engine)["resultats"]}
    # two names that would be one: the second's told apart by its extension
    for name, kind, copy, bmp in [("anime.gif", "GIF", "anime_bleu.bmp", "anime.bmp"),
                                  ("anime.png", "PNG", "anime-png_bleu.bmp", "anime-png.bmp")]:
        result = shown[name]
        assert result["statut"] == said(MADE, name, copy), result
        assert (result["telechargement"], result["converti"]) == (copy, bmp)
        assert result["precisions"][1:] == [said(r"C'est une image animée : .*")], result
        with open(result["bmp"]["chemin"], "rb") as f:
            assert bmp_pixels(f.read()).tobytes() == animated(kind)[1].tobytes()
    cut = no_copy(shown["coupee.jpg"], "coupee.jpg")
    assert cut == said(r"cette photo \0 est incomplète.*", "JPEG"), cut
    assert shown["coupee.jpg"]["converti"] is None
    assert no_copy(shown["iphone.heic"], "iphone.heic") == said(r"ce navigateur ne lit pas les photos HEIC.*")


@pytest.mark.parametrize("name,kind", PHOTOS, ids=[p[1] for p in PHOTOS])
@pytest.mark.parametrize("engine", ["chromium", "firefox", "webkit"])
def test_a_photo_is_made_a_bmp_then_filtered(converted, engine, name, kind):
    """A photo chosen is made a BMP of the browser's decode, upright, alpha
    kept where there is one, with no press and no refusal shown; the
    program runs on it as it does in the console, and the result says that
    the page made the BMP."""
    data, expected = picture(kind)
    result = next(r for r in converted(engine)["resultats"] if r["nom"] == name)
    bmp_name = name.rsplit(".", 1)[0] + ".bmp"
    assert result["statut"] == copy_made(name), result
    assert result["precisions"] == [said(r"La page en a d'abord fait un BMP, .*", bmp_name)]
    assert result["bmp"]["nomPropose"] == bmp_name
    with open(result["bmp"]["chemin"], "rb") as f:
        bmp = f.read()
    got = bmp_pixels(bmp)
    assert (got.mode, got.size) == (expected.mode, expected.size)
    if kind == "png":
        assert got.tobytes() == expected.tobytes()
    elif kind == "png with alpha":
        # Alpha exact. The colours too where the engine reads the decode by
        # WebGL (Chromium here); through a 2D canvas, which keeps them
        # premultiplied (Firefox and WebKit here, without WebGL), a pixel
        # that is not opaque may be off by the premultiplication's rounding,
        # and a transparent one has no colour.
        assert got.getchannel("A").tobytes() == expected.getchannel("A").tobytes()
        for g, e in zip(got.getdata(), expected.getdata()):
            alpha = e[3]
            if alpha == 255:
                assert g == e
            elif alpha > 0:
                assert max(abs(a - b) for a, b in zip(g[:3], e[:3])) <= 255 / alpha + 1, (g, e)
    else:
        worst = max(abs(a - b) for a, b in zip(got.tobytes(), expected.tobytes()))
        assert worst <= 3, f"{engine}: {kind} at most {worst} from Pillow's decode"
    lines, rc, copy = console(bmp)
    assert rc == 0 and result["rapport"].splitlines() == lines
    with open(result["chemin"], "rb") as f:
        assert f.read() == copy


def test_the_photos_safety_checks_hold_on_engines_that_read_zeros():
    """A canvas past its engine's limits, or a frame made through one, reads
    zeros and raises no error: web/photo.js's checks, on stand-ins that fail
    so (tests/web/controles_photo.js), since no engine here does at a size
    a test can afford, refuse each, naming the widest width read exactly."""
    done = subprocess.run(["node", os.path.join(ROOT, "tests", "web", "controles_photo.js")], capture_output=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr.decode(errors="replace")


SITE = os.path.join(os.path.dirname(PAGE), "site") if PAGE else ""
# The site's files, and its service worker, which the browser fetches itself.
SITE_FILES = {*site_files(), "service.js"}


def two_releases(tmp_path, version):
    """The site as built, and a newer build of it: another version, as the
    release makes it, its code changed too."""
    first = tmp_path / "site"
    shutil.copytree(SITE, first)
    newer = tmp_path / "nouveau"
    shutil.copytree(SITE, newer)
    for name, old, new in [("index.html", f"filtre_bleu {version}<", f"filtre_bleu {version}-nouvelle<"),
                           ("service.js", f"'{version}'", f"'{version}-nouvelle'"),
                           ("page.js", "servirLeSite();\n", "servirLeSite(); // nouvelle\n")]:
        text = (newer / name).read_text(encoding="utf-8")
        assert text.count(old) == 1, name
        (newer / name).write_text(text.replace(old, new), encoding="utf-8")
    return first, newer


def digests(site):
    """The SHA-256 of each file that the service worker of `site` keeps, by
    its path: its list, every row of the site's table, and ./ for the page."""
    import hashlib
    service = (site / "service.js").read_text(encoding="utf-8")
    listed = json.loads(re.search(r"const FICHIERS = (\[.*?\]);", service).group(1))
    assert listed == ["./", *site_files()], listed
    return {"/" + ("" if n == "./" else n): hashlib.sha256((site / ("index.html" if n == "./" else n)).read_bytes())
            .hexdigest() for n in listed}


def test_the_site_is_installable_works_offline_takes_a_new_release_and_shared_images(tmp_path):
    """The site, served on 127.0.0.1 in Chromium: installable with no
    error; after one visit, the server stopped, a reload shows the page and
    it filters a file; a newer build at the same address replaces it, and
    the older cache goes; images sent to its share target by another
    site's page, as a gallery's "Share" or any site may send them, wait,
    listed, until the button is pressed, then each gives a result; a share
    with no file says so; and no request leaves the site."""
    assert os.path.isdir(SITE) and set(os.listdir(SITE)) == SITE_FILES, SITE
    with open(os.path.join(SITE, "manifest.webmanifest"), encoding="utf-8") as f:
        manifest = json.load(f)
    # Android cuts its own shape out of a maskable icon; a link shared in a
    # message shows the description.
    from PIL import Image
    maskable = [i for i in manifest["icons"] if i["purpose"] == "maskable"]
    assert len(maskable) == 1, manifest["icons"]
    with Image.open(os.path.join(SITE, maskable[0]["src"])) as icon:
        assert icon.size[0] == icon.size[1] >= 192 and f"{icon.size[0]}x{icon.size[1]}" == maskable[0]["sizes"]
        corners = [icon.convert("RGBA").getpixel(p) for p in ((0, 0), (icon.size[0] - 1, icon.size[1] - 1))]
        assert all(c[3] == 255 for c in corners), corners  # full-bleed, nothing transparent to crop into
    with open(os.path.join(SITE, "index.html"), encoding="utf-8") as f:
        assert re.search(r'<meta name="description" content="[^"]{50,}">', f.read())
    version = os.environ.get("FILTRE_BLEU_VERSION", "")
    assert version and f"const VERSION = '{version}';" in open(os.path.join(SITE, "service.js")).read()
    first, newer = two_releases(tmp_path, version)
    # Another site's page that sends the share target's form, as a share
    # does, and as any site may.
    target = manifest["share_target"]
    elsewhere = tmp_path / "ailleurs"
    elsewhere.mkdir()
    shutil.copy(os.path.join(SITE, "icone-192.png"), elsewhere)
    action = "http://127.0.0.1:{port}/" + target["action"].removeprefix("./")
    (elsewhere / "envoi.html").write_text(
        '<!DOCTYPE html><html lang="fr"><head><link rel="icon" href="icone-192.png"></head><body>'
        f'<form method="{target["method"]}" action="{action}" enctype="{target["enctype"]}">'
        f'<input type="file" name="{target["params"]["files"][0]["name"]}" multiple>'
        # a text under the files' name, as a gallery may add a caption
        f'<input type="text" name="{target["params"]["files"][0]["name"]}" value="une légende"></form></body></html>',
        encoding="utf-8")
    image = write(str(tmp_path), INPUT, sample())
    (tmp_path / "2").mkdir()
    (tmp_path / "3").mkdir()
    (tmp_path / "4").mkdir()
    shared = [image, write(str(tmp_path / "2"), "partagee.bmp", make(W, 4, 24).data),
              write(str(tmp_path / "3"), "photo.png", png()), write(str(tmp_path / "4"), "facture.exe", sample())]
    seen = by_driver(os.path.join(ROOT, "tests", "web", "site.js"),
                     {"site": str(first), "nouveau": str(newer), "ailleurs": str(elsewhere), "image": image,
                      "partages": shared}, 900)
    assert seen["installabilite"] == [] and seen["manifeste"] == [], seen
    assert seen["premiere"]["caches"] == [f"filtre_bleu-{version}"]
    assert seen["premiere"]["version"] == f"filtre_bleu {version}"
    offline = seen["horsLigne"]
    assert offline["titre"] == "filtre_bleu" and offline["version"] == f"filtre_bleu {version}"
    assert [r["statut"] for r in offline["resultats"]] == [copy_made(INPUT)]
    assert seen["nouvelle"]["version"] == f"filtre_bleu {version}-nouvelle"
    assert seen["nouvelle"]["caches"] == [f"filtre_bleu-{version}-nouvelle"]
    assert seen["accepte"] == "image/*,.bmp,.dib"
    names = [os.path.basename(p) for p in shared]
    waiting = seen["partage"]
    assert waiting["noms"] == names and said(r"\0 fichiers partagés attendent :", len(names)) in waiting["texte"], waiting
    assert waiting["bouton"] == said(r"Filtrer les \0 images partagées", len(names))
    assert (waiting["resultatsAvant"], waiting["liens"], waiting["resultatsApres"]) == (0, 0, 0), waiting
    results = waiting["resultats"]
    assert [r["nom"] for r in results] == names
    assert [r["statut"] for r in results] == [copy_made(n) for n in names]
    assert waiting["focus"] == "h3 " + names[0]  # the button gone, its results take the focus
    assert "?" not in waiting["adresse"]
    nothing = said(r"Le partage n'a apporté aucun fichier\..*")
    empty = seen["partageVide"]
    assert nothing in empty["texte"] and empty["bouton"] is None and empty["noms"] == [], empty
    # the page waits for the worker's answer for a while, not for ever
    unanswered = seen["partageSansReponse"]
    assert nothing in unanswered["texte"] and unanswered["noms"] == [], unanswered
    assert [u for u in seen["requetes"]
            if not u.startswith((seen["base"], "blob:" + seen["base"], seen["ailleurs"]))] == []
    assert seen["erreurs"] == []



@pytest.mark.parametrize("engine", ["chromium", "firefox"])
def test_the_installed_site_opens_from_its_cache_whatever_the_network_does(tmp_path, engine):
    """After one visit, on a fresh profile: the host stalled, answering 403,
    404 or 503, or answering a page of its own with 200, the site shows
    and filters the sample after each of two reloads; a newer release's
    worker whose files come as an error or as a portal's page, or one file
    as an error, keeps none of them; then a newer release at the same
    address is ready at the first load, said so, and shown at the second,
    its cache alone left, its files its own though the first release's were
    to be kept for a year; it opens at another address of the site too. The
    cache holds the site's files, as the site has them, and nothing else."""
    version = os.environ.get("FILTRE_BLEU_VERSION", "")
    first, newer = two_releases(tmp_path, version)
    image = write(str(tmp_path), INPUT, sample())
    seen = by_driver(os.path.join(ROOT, "tests", "web", "reseau.js"),
                     {"site": str(first), "nouveau": str(newer), "moteur": engine, "image": image}, 900)
    assert seen["premiere"]["caches"] == [f"filtre_bleu-{version}"]
    # the cache holds every file of the site, as the site has it, and nothing else
    assert seen["premiere"]["fichiers"] == digests(first), seen["premiere"]["fichiers"]
    modes = ("calage", "403", "404", "503", "autre", "nouvelle version, 503", "nouvelle version, autre",
             "nouvelle version, page.js en 503")
    assert [(m["mode"], m["fois"]) for m in seen["modes"]] == [(m, i) for m in modes for i in (1, 2)]
    for m in seen["modes"]:
        assert (m["titre"], m["version"]) == ("filtre_bleu", f"filtre_bleu {version}"), m
        assert m["statut"] == copy_made(INPUT), m
        assert m["caches"] == [f"filtre_bleu-{version}"], m
        assert m.get("verifiee", True), m  # the newer worker's install tried, and ended
    newest = seen["nouvelle"]
    assert newest["premiere"]["version"] == f"filtre_bleu {version}" and newest["verifiee"], newest
    assert newest["prete"]["caches"] == [f"filtre_bleu-{version}-nouvelle"] and newest["prete"]["nouvelle"], newest
    assert newest["seconde"]["version"] == f"filtre_bleu {version}-nouvelle", newest
    assert newest["seconde"]["caches"] == [f"filtre_bleu-{version}-nouvelle"], newest
    assert newest["seconde"]["fichiers"] == digests(newer)
    assert [(a["mode"], a["adresse"]) for a in seen["adresses"]] == [(m, a) for m in ("404", "autre")
                                                                       for a in ("?source=pwa", "accueil")]
    for a in seen["adresses"]:
        assert (a["titre"], a["version"], a["caches"]) == ("filtre_bleu", f"filtre_bleu {version}-nouvelle",
                                                           [f"filtre_bleu-{version}-nouvelle"]), a
        assert a["statut"] == copy_made(INPUT), a
    assert seen["erreurs"] == []


def smooth_jpeg(width, height):
    """A photo of `width` x `height` pixels, smooth so that its file stays
    small whatever its size."""
    import io
    from PIL import Image
    image = Image.linear_gradient("L").resize((width, height)).convert("RGB")
    buf = io.BytesIO()
    image.save(buf, "JPEG", quality=90)
    return buf.getvalue()


@pytest.mark.parametrize("engine", ["chromium", "firefox"])
def test_a_large_photo_is_converted_with_the_page_answering(tmp_path, engine):
    """A 24 MP photo, as recent phones take them, converted: the page's
    heartbeat (every 10 ms) never waits 200 ms, as the decode, the reading
    and the BMP are made off its thread, and the BMP is the program's to
    filter. (WebKit from a file converts in the page: its worker cannot
    read the File.)"""
    path = write(str(tmp_path), "grande.jpg", smooth_jpeg(6000, 4000))
    shown = drive({"moteur": engine, "envois": [[path]], "pouls": True, "sansCopies": True})
    assert [r["statut"] for r in shown["resultats"]] == [copy_made("grande.jpg")]
    assert shown["pouls"] < 200, shown["pouls"]
    assert shown["erreurs"] == []


def png_bytes(image):
    import io
    buf = io.BytesIO()
    image.save(buf, "PNG")
    return buf.getvalue()


@pytest.mark.parametrize("kind,width", [("png", 70000), ("jpeg", 65500)])
@pytest.mark.parametrize("engine", ["chromium", "firefox", "webkit"])
def test_a_photo_wider_than_the_engine_reads_is_never_a_blank_copy(tmp_path, engine, kind, width):
    """A picture wider than the canvas an engine reads back (a PNG), or as
    wide as a JPEG can be, which takes another path (a frame, where there
    is one): either its BMP is the picture, or its line says it is too
    large, with the widest the engine reads; never a BMP of zeros."""
    import io
    from PIL import Image
    image = Image.linear_gradient("L").resize((width, 2)).convert("RGB")
    if kind == "png":
        data = png_bytes(image)
    else:
        buf = io.BytesIO()
        image.save(buf, "JPEG", quality=95, subsampling=0)
        data = buf.getvalue()
        image = Image.open(io.BytesIO(data)).convert("RGB")  # the decode, the BMP's to match
    path = write(str(tmp_path), f"panorama.{kind}", data)
    (tmp_path / "copies").mkdir()
    shown = drive({"moteur": engine, "envois": [[path]], "telechargements": str(tmp_path / "copies")})
    [result] = shown["resultats"]
    if result["converti"]:
        with open(result["bmp"]["chemin"], "rb") as f:
            got = bmp_pixels(f.read()).tobytes()
        assert len(got) == len(image.tobytes())
        assert max(abs(a - b) for a, b in zip(got, image.tobytes())) <= (0 if kind == "png" else 3)
    else:
        line = no_copy(result, f"panorama.{kind}")
        too_wide = page_line(r"photo trop grande pour ce navigateur : .*").match(line)
        if engine == "chromium":  # it decodes the picture, and reads canvases up to 65,535 wide, exactly
            assert too_wide and (too_wide.group(1), too_wide.group(2)) == (str(width), "65535"), line
        else:  # or the engine will not decode it at all
            assert too_wide or page_line(r"le navigateur n'a pas pu lire cette image .*").match(line), line


def test_every_control_is_sized_for_a_finger_on_a_phone(tmp_path):
    """At a phone's width (390 px) in Chromium, with a result in overlay
    mode and a photo converted (its BMP's own link): every button, download
    link, file input and slider is 44 by 44 CSS px at least, 8 px from any
    other, and the slider's label stands above it."""
    import io
    from PIL import Image
    buf = io.BytesIO()
    Image.linear_gradient("L").resize((40, 30)).convert("RGB").save(buf, "PNG")
    shown = drive({"envois": [[write(str(tmp_path), INPUT, sample())], [write(str(tmp_path), "photo.png", buf.getvalue())]],
                   "cibles": True, "largeur": 390, "hauteur": 844, "sansCopies": True})
    controls = shown["cibles"]["controles"]
    kinds = {c["quoi"].split(" ")[0] for c in controls}
    assert {"button[button]", "a", "input[file]", "input[range]", "summary"} <= kinds, controls
    assert any(c["quoi"].startswith("a Télécharger photo.bmp") for c in controls), controls
    small = [c for c in controls if c["largeur"] < 44 or c["hauteur"] < 44]
    assert small == [], small
    close = []
    for i, a in enumerate(controls):
        for b in controls[i + 1:]:
            dx = max(b["x"] - (a["x"] + a["largeur"]), a["x"] - (b["x"] + b["largeur"]), 0)
            dy = max(b["y"] - (a["y"] + a["hauteur"]), a["y"] - (b["y"] + b["hauteur"]), 0)
            if max(dx, dy) < 8:
                close.append((a["quoi"], b["quoi"], dx, dy))
    assert close == [], close
    label, slider = shown["cibles"]["etiquette"], shown["cibles"]["curseur"]
    assert label["y"] + label["hauteur"] <= slider["y"], (label, slider)


AXE = os.path.join(os.path.dirname(os.environ.get("FILTRE_BLEU_PUPPETEER", "")), "axe-core", "axe.min.js")


def test_each_outcome_is_heard_once_in_the_users_words_and_focus_never_falls_to_the_body(tmp_path):
    """In Chromium, with every text that comes into a live region recorded
    and its accessibility tree read: a copy made, a file refused, a photo
    made a BMP and filtered, and a large image each give one announcement,
    their result's line, which names the file as chosen; then one sums up
    the batch. No line of the program's report is heard. Each result's
    heading is one level below "Résultats"; the large image shows its
    pictures with no press."""
    files = [(INPUT, sample()), ("devoir.pdf", pdf()), ("photo.jpg", picture("jpeg")[0]),
             ("grande.bmp", plain_image(3000, 4000, 4)[0])]
    assert len(files[-1][1]) > 32 << 20
    paths = []
    for i, (name, data) in enumerate(files):
        (tmp_path / str(i)).mkdir()
        paths.append(write(str(tmp_path / str(i)), name, data))
    shown = drive({"envois": [paths], "annonces": True, "sansCopies": True})
    results = shown["resultats"]
    assert [r["nom"] for r in results] == [n for n, _ in files]
    heard = shown["annonces"]
    # in the order they end: a photo's after its conversion
    assert sorted(heard[:-1]) == sorted(r["statut"] for r in results) and heard[-1] == shown["etat"], heard
    assert DONE.fullmatch(shown["etat"])
    for r in results:
        assert f"« {r['nom']} »" in r["statut"]
    report = {l for r in results for l in r["rapport"].splitlines() if l.strip()}
    assert not [h for h in heard if any(l in h for l in report)]
    tree = shown["arbre"]
    levels = {t["nom"]: t["niveau"] for t in tree["titres"]}
    assert levels[said(r"Résultats")] == 2 and all(levels[n] == 3 for n, _ in files), tree["titres"]
    assert [v["role"] for v in tree["vivants"]] == ["log"], tree["vivants"]
    # the large image's pictures come with no press, as previews
    assert results[-1]["images"] == 2 and results[-1]["brisees"] == 0, results[-1]


@pytest.mark.parametrize("dark", [False, True], ids=["light", "dark"])
def test_axe_finds_nothing_in_either_theme(tmp_path, dark):
    """axe-core on the page in Chromium, in the system's light and dark
    modes, with a copy made and its overlay on, a report open, and a file
    refused: no violation, contrast included; the dark theme is dark."""
    paths = [write(str(tmp_path), INPUT, sample())]
    (tmp_path / "2").mkdir()
    paths.append(write(str(tmp_path / "2"), "devoir.pdf", pdf()))
    shown = drive({"envois": [paths], "sombre": dark, "axe": AXE, "sansCopies": True})
    assert shown["axe"] == [], shown["axe"]
    assert (luminance(shown["fond"]) < 0.05) == dark, shown["fond"]
    low = []
    for c in shown["couleurs"]:
        a, b = luminance(c["couleur"]), luminance(c["fond"])
        if (max(a, b) + 0.05) / (min(a, b) + 0.05) < 4.5:
            low.append(c)
    assert low == []


def half_transparent(width, height):
    """A 32-bit BMP of two colours in a checkerboard, half transparent, and
    the console's copy of it."""
    pixels = bytearray()
    for y in range(height):
        for x in range(width):
            pixels += bytes((40, 30, 200, 128) if (x + y) % 2 else (160, 20, 60, 128))  # B, G, R, A
    data = make(width, height, 32, BITFIELDS, header=V5, masks=(0xFF0000, 0xFF00, 0xFF, 0xFF000000),
                encoded=bytes(pixels)).data
    _, rc, copy = console(data)
    assert rc == 0
    return data, copy


def over(colour, backdrop):
    """`colour` (RGBA) composited over an opaque `backdrop` (RGB)."""
    a = colour[3] / 255
    return tuple(round(c * a + b * (1 - a)) for c, b in zip(colour[:3], backdrop))


@pytest.mark.parametrize("engine", ["chromium", "firefox", "webkit"])
def test_the_wipe_shows_the_original_or_the_copy_alone_crisp_and_fits_a_landscape_phone(tmp_path, engine):
    """A half-transparent 16x16 sprite on a landscape phone (568x320), in
    overlay mode: at the slider's left end the picture is wholly the
    original, at its right end wholly the copy, each over the same opaque
    backdrop (the original never shows through the copy); it is drawn
    larger, its pixels crisp (only its own two colours); and it stands in
    the viewport together with its slider."""
    import io
    from PIL import Image
    data, copy = half_transparent(16, 16)
    path = write(str(tmp_path), "lutin.bmp", data)
    shown = drive({"moteur": engine, "envois": [[path]], "largeur": 568, "hauteur": 320, "superposer": [0, 100],
                   "sansCopies": True})
    wipe = shown["superposition"]
    backdrop = tuple(int(v) for v in wipe["toile"][wipe["toile"].index("(") + 1:-1].split(",")[:3])
    assert wipe["hauteur"] <= wipe["fenetre"], wipe
    assert wipe["largeur"] >= 8 * wipe["naturelle"], wipe
    for photo, source in zip(wipe["photos"], (data, copy)):
        with Image.open(io.BytesIO(source)) as drawn:
            colours = {over(c, backdrop) for c in drawn.convert("RGBA").getdata()}
        with Image.open(io.BytesIO(base64.b64decode(photo["png"]))) as seen:
            box = (photo["x"] + 2, photo["y"] + 2, photo["x"] + photo["largeur"] - 2, photo["y"] + photo["hauteur"] - 2)
            found = set(seen.convert("RGB").crop(tuple(round(v) for v in box)).getdata())
        stray = [c for c in found if min(max(abs(a - b) for a, b in zip(c, k)) for k in colours) > 2]
        assert len(colours) == 2 and stray == [], (engine, colours, sorted(found)[:8])


class HeldServer(Server):
    """The site, its program's download held: its headers sent, then its
    bytes never, until the test ends, as a network that stalls."""

    def __init__(self, folder, held):
        release = self.release = threading.Event()

        class Handler(http.server.SimpleHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                if self.path.split("?")[0].endswith(held):
                    self.send_response(200)
                    self.send_header("Content-Type", "application/wasm")
                    self.send_header("Content-Length", str(os.path.getsize(os.path.join(folder, held))))
                    self.end_headers()
                    release.wait(300)
                    return
                super().do_GET()

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Handler, directory=folder))
        self.httpd.daemon_threads = True
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()
        self.base = f"http://127.0.0.1:{self.httpd.server_address[1]}/"

    def stop(self):
        self.release.set()
        super().stop()


def test_a_first_visit_on_a_stalled_network_says_so_then_what_to_try(tmp_path):
    """The site's first visit in Chromium, the program's download held: the
    file chosen waits, and the status line says, in turn, that the program
    is still coming, then what to try; never a run that goes on for ever."""
    server = HeldServer(SITE, "filtre_bleu.wasm")
    try:
        shown = drive({"adresse": server.base, "envois": [[write(str(tmp_path), INPUT, sample())]],
                       "etats": [re.escape(said(r"Le programme arrive encore .*")),
                                 re.escape(said(r"Le programme n'arrive pas : .*"))],
                       "sansCopies": True, "attente": 120000})
    finally:
        server.stop()
    assert [r["statut"] for r in shown["resultats"]] == [said(r"En attente…")]
    assert shown["etat"] == said(r"Le programme n'arrive pas : .*")


def test_copies_of_files_that_share_a_name_are_kept_apart_and_never_lost_without_a_word(tmp_path):
    """In Chromium: the sample chosen twice, from two folders, gives two
    copies of names of their own, each downloaded apart. With a copy not yet
    downloaded, reloading the page (as its new-version banner does) asks
    first, and the results stay when the user says no; once every copy is
    downloaded, the page reloads without a word."""
    (tmp_path / "1").mkdir()
    (tmp_path / "2").mkdir()
    paths = [write(str(tmp_path / "1"), INPUT, sample()), write(str(tmp_path / "2"), INPUT, sample())]
    first = drive({"envois": [paths], "telechargements": str(tmp_path)})
    names = [r["telechargement"] for r in first["resultats"]]
    stem, ext = copy_name(INPUT).rsplit(".", 1)
    assert names == [copy_name(INPUT), f"{stem} (2).{ext}"], names
    assert len({r["chemin"] for r in first["resultats"]}) == 2
    assert [r["statut"] for r in first["resultats"]] == [said(MADE, INPUT, n) for n in names]
    shown = drive({"envois": [paths[:1]], "quitter": True, "sansCopies": True})
    assert shown["quitter"] == {"avant": "beforeunload", "resultatsApresRefus": 1, "apres": None,
                                "resultatsApresTelechargement": 0}, shown["quitter"]


@pytest.mark.parametrize("engine", ["chromium", "firefox"])
def test_a_batch_stopped_says_so_for_each_file_left_and_the_next_choice_runs(tmp_path, engine):
    """Three files chosen, the batch stopped by its button before any has
    run (the page's messages to its worker held until then): each says it
    was stopped and what to do, the status sums up, the focus goes to it
    from the button that hid itself; the next file chosen runs."""
    paths = []
    for i in range(3):
        (tmp_path / str(i)).mkdir()
        paths.append(write(str(tmp_path / str(i)), f"image{i}.bmp", make(W, 4, 24, seed=i).data))
    (tmp_path / "3").mkdir()
    after = write(str(tmp_path / "3"), INPUT, sample())
    shown = drive({"moteur": engine, "envois": [paths, [after]], "arreter": True, "sansCopies": True})
    stopped = said(r"arrêté à la demande.*")
    results = shown["resultats"]
    assert [no_copy(r, f"image{i}.bmp") for i, r in enumerate(results[:3])] == [stopped] * 3, results
    assert results[3]["statut"] == copy_made(INPUT)
    assert shown["focusApresArret"].startswith("div "), shown["focusApresArret"]
    assert DONE.fullmatch(shown["etat"])


def zip_entries(data, tmp_path):
    """A zip as Python's zipfile and Info-ZIP's unzip each read it: both
    must find it sound. Its entries by name: (bytes, flags, method, compressed size)."""
    import io
    import zipfile
    path = write(str(tmp_path), "archive.zip", data)
    tested = subprocess.run(["unzip", "-t", path], capture_output=True, timeout=120)
    assert tested.returncode == 0, tested.stdout.decode(errors="replace")
    with zipfile.ZipFile(io.BytesIO(data)) as z:
        assert z.testzip() is None
        return {i.filename: (z.read(i), i.flag_bits, i.compress_type, i.compress_size) for i in z.infolist()}


def a_class(tmp_path):
    """Sixteen files as a class chooses them: the sample twice from two
    folders, names with accents, two photos that share a name, BMPs of
    their own, and one that is no image. Each file's path, and its copy by
    the console program where it is a BMP."""
    files = [("1", INPUT, sample()), ("2", INPUT, sample()), ("3", "été à Noël.bmp", make(W, 4, 24, seed=40).data),
             ("3", "photo.png", png()), ("3", "photo.jpg", picture("jpeg")[0]), ("3", "devoir.pdf", pdf()),
             ("3", "grande.bmp", plain_image(640, 480, 41)[0])]
    files += [("4", f"élève {i}.bmp", make(W + i, 3 + i, 24, seed=50 + i).data) for i in range(9)]
    paths, native = [], {}
    for folder, name, data in files:
        (tmp_path / folder).mkdir(exist_ok=True)
        paths.append(write(str(tmp_path / folder), name, data))
        if name.endswith(".bmp") or name == INPUT:
            native[paths[-1]] = console(data)[2]
    assert len(paths) == 16
    return paths, native


@pytest.mark.parametrize("engine", ["chromium", "firefox", "webkit"])
def test_one_zip_holds_every_copy_byte_for_byte_under_the_names_of_their_links(tmp_path, engine):
    """Sixteen files chosen at once, then "Tout télécharger (.zip)": one
    zip that zipfile and unzip -t read, its entries named as the copies'
    links, UTF-8 and flagged so where a name needs it, deflated, each BMP's
    the console program's copy byte for byte, each photo's a BMP that the
    decoder reads filtered; the file that is no image has none."""
    paths, native = a_class(tmp_path)
    shown = drive({"moteur": engine, "envois": [paths], "zip": True, "sansCopies": True})
    results = shown["resultats"]
    links = [r["telechargement"] for r in results]
    assert len(set(l for l in links if l)) == 15 and links[5] is None, links
    entries = zip_entries(base64.b64decode(shown["zip"]["copie"]), tmp_path)
    assert sorted(entries) == sorted(l for l in links if l)
    assert shown["zip"]["nomPropose"] == "images_bleues.zip"
    ready = page_line(r"Le zip « \0 » est prêt : \0 copies, \0 ; son téléchargement commence\.")
    m = ready.fullmatch(shown["zip"]["texte"])
    assert m and m.group(1) == "images_bleues.zip" and m.group(2) == "15", shown["zip"]["texte"]
    for path, result in zip(paths, results):
        if result["telechargement"] is None:
            continue
        data, flags, method, _ = entries[result["telechargement"]]
        assert method == 8  # deflated
        assert bool(flags & 0x800) == (not result["telechargement"].isascii()), result["telechargement"]
        if path in native:
            assert data == native[path], path
        else:
            photo = bmp_pixels(data)
            assert photo.size == (picture("jpeg")[1].size if path.endswith(".jpg") else (8, 8))
            assert all(p[1] == 255 and p[2] == 255 for p in photo.getdata())
    # a filtered copy's two channels of one value: the zip is less than half its copies
    assert 2 * sum(e[3] for e in entries.values()) < sum(len(e[0]) for e in entries.values())


def a_class_folder(tmp_path):
    """A class's folder as a file manager holds it: images at its top and
    in a subfolder, named so that name order is not byte order ("photo 2"
    before "photo 10"), a photo among them, a note and the system's hidden
    file; and, beside it, a file that is no image."""
    top = tmp_path / "classe"
    (top / "sous").mkdir(parents=True)
    for folder, name, data in [(top, "a.bmp", sample()), (top / "sous", "photo 10.bmp", make(W, 4, 24, seed=60).data),
                               (top / "sous", "photo 2.bmp", make(W, 5, 24, seed=61).data),
                               (top / "sous", "x.jpg", picture("jpeg")[0]), (top, "notes.txt", TEXT.encode()),
                               (top, ".DS_Store", b"\0\0\0\1Bud1")]:
        write(str(folder), name, data)
    return str(top), write(str(tmp_path), "devoir.pdf", pdf())


FOLDER_ORDER = ["classe/a.bmp", "classe/sous/photo 2.bmp", "classe/sous/photo 10.bmp", "classe/sous/x.jpg"]


@pytest.mark.parametrize("how", ["dropped", "chosen"])
def test_a_folder_gives_every_image_inside_in_name_order_and_the_zip_keeps_its_folders(tmp_path, server, how):
    """In Chromium, a folder dropped beside a file (the page served), or
    chosen by the folder picker (the page from its file): every image in it
    and its subfolder runs, in the order a file manager shows them, each
    titled with its folder; the note is named as left aside in one line, the
    hidden file not at all; the file dropped beside runs as any file; the
    zip holds each copy under its folder."""
    folder, beside = a_class_folder(tmp_path)
    if how == "dropped":
        scenario = {"adresse": server.base + "filtre_bleu.html", "envois": [{"deposer": [folder, beside], "attendus": 5}]}
        expected = ["devoir.pdf"] + FOLDER_ORDER
    else:
        scenario = {"envois": [{"dossier": folder, "attendus": 4}]}
        expected = FOLDER_ORDER
    shown = drive({**scenario, "zip": True, "sansCopies": True})
    results = shown["resultats"]
    assert [r["nom"] for r in results] == expected
    assert shown["ignores"] == said(r"Laissé de côté, ce n'est pas une image : \0\.", "classe/notes.txt")
    made = [r for r in results if r["telechargement"]]
    assert [r["statut"] for r in made] == [copy_made(n.rsplit("/", 1)[-1]) for n in FOLDER_ORDER]
    entries = zip_entries(base64.b64decode(shown["zip"]["copie"]), tmp_path)
    assert sorted(entries) == sorted(r["nom"].rsplit("/", 1)[0] + "/" + r["telechargement"] for r in made)
    assert entries["classe/a_bleu.bmp"][0] == console(sample())[2]


def test_a_folder_the_engine_will_not_read_is_said_with_what_to_do(tmp_path):
    """Chromium will not read a folder dropped on the page opened from its
    file: the page names it and points to the folder picker, and the file
    dropped beside it still runs."""
    folder, beside = a_class_folder(tmp_path)
    shown = drive({"envois": [{"deposer": [folder, beside], "attendus": 1}], "sansCopies": True})
    assert [r["nom"] for r in shown["resultats"]] == ["devoir.pdf"]
    assert shown["ignores"] == said(r"Le navigateur n'a pas laissé lire le dossier déposé « \0 » : le choisir .*",
                                    "classe")


def assert_previews_sampled(data, result, name):
    """The previews of a BMP over PREVIEW px: at the places sampled, the
    pixel Pillow reads there, and the copy's that one filtered."""
    import io
    from PIL import Image
    picture = Image.open(io.BytesIO(data)).convert("RGB")
    width, height = picture.size
    k = PREVIEW / max(width, height)
    w, h = round(width * k), round(height * k)
    assert result["tailles"] == [[w, h]] * 2, (name, result["tailles"])
    before, after = (base64.b64decode(p) for p in result["pixels"])
    for y in range(0, h, 97):
        for x in range(0, w, 89):
            r, g, b = picture.getpixel(((2 * x + 1) * width // (2 * w), (2 * y + 1) * height // (2 * h)))
            at = 4 * (y * w + x)
            assert tuple(before[at:at + 4]) == (r, g, b, 255) and tuple(after[at:at + 4]) == (r, 255, 255, 255), (name, x, y)


# WebKit from a file too: its workers decode no photo there, so the page draws the photo itself, beside
# its copy's preview
@pytest.mark.parametrize("engine,origin", [("chromium", "file"), ("firefox", "file"), ("webkit", "http"),
                                           ("webkit", "file")])
def test_a_phones_photo_shows_its_pictures_at_once_and_its_copies_come_back_whole(tmp_path, server, engine, origin):
    """A 12 MP photo and a 2000x1500 BMP: each shows its pictures before
    and after with no press, as previews of 1600 px; once the page keeps
    their copies deflated, each link still gives the copy byte for byte (the
    BMP's the console program's; the photo's the program's on the photo's
    BMP, which its own link makes again). A large BMP no engine draws gets
    no previews: its copy, which went to the previews' worker, comes back
    whole, and the page says it cannot show it."""
    photo = write(str(tmp_path), "IMG_0001.jpg", smooth_jpeg(4000, 3000))
    data, _ = plain_image(2000, 1500, 70)
    image = write(str(tmp_path), "scan.bmp", data)
    deep = make(1700, 400, 64).data
    undrawn = write(str(tmp_path), "profond.bmp", deep)
    # previews sampled from the rows of a palette's indices and of 32-bit pixels, the last one over 4 MiB
    sampled = {name: make(1700, height, bits, seed=bits).data for name, bits, height in
               [("palette.bmp", 8, 1000), ("quatre.bmp", 4, 900), ("trente-deux.bmp", 32, 800)]}
    names = ["IMG_0001.jpg", "scan.bmp", "profond.bmp", *sampled]
    shown = drive({"moteur": engine, **opened(origin, server),
                   "envois": [[photo, image, undrawn, *(write(str(tmp_path), n, d) for n, d in sampled.items())]],
                   "serrees": 2, "pixels": True, "telechargements": str(tmp_path)})
    photo_result, image_result, undrawn_result, *sampled_results = shown["resultats"]
    assert [r["statut"] for r in shown["resultats"]] == [copy_made(n) for n in names]
    for (name, data_in), result in zip(sampled.items(), sampled_results):
        assert_previews_sampled(data_in, result, name)
        with open(result["chemin"], "rb") as f:
            assert f.read() == console(data_in)[2], name
    assert undrawn_result["images"] == 0 and undrawn_result["sansImages"] == said(
        r"Ce navigateur ne sait pas montrer .*", "cette image ni sa copie"), undrawn_result
    with open(undrawn_result["chemin"], "rb") as f:
        assert f.read() == console(deep)[2]
    photo_before = [4000, 3000] if (engine, origin) == ("webkit", "file") else [1600, 1200]
    assert photo_result["tailles"] == [photo_before, [1600, 1200]] and image_result["tailles"] == [[1600, 1200]] * 2
    # the BMP's previews: its pixels at the places sampled, upright; the copy's, those filtered
    before, after = (base64.b64decode(p) for p in image_result["pixels"])
    rows = [data[54 + 6000 * (1499 - (y * 1500 + 750) // 1200):][:6000] for y in range(1200)]
    for y in range(0, 1200, 97):
        for x in range(0, 1600, 89):
            b, g, r = rows[y][3 * ((x * 2000 + 1000) // 1600):][:3]
            at = 4 * (y * 1600 + x)
            assert tuple(before[at:at + 4]) == (r, g, b, 255) and tuple(after[at:at + 4]) == (r, 255, 255, 255), (x, y)
    with open(image_result["chemin"], "rb") as f:
        assert f.read() == console(data)[2]
    with open(photo_result["bmp"]["chemin"], "rb") as f:
        lines, rc, copy = console(f.read())
    with open(photo_result["chemin"], "rb") as f:
        assert rc == 0 and f.read() == copy
    assert shown["erreurs"] == []
