"""Shared helpers: run the built program in a scratch folder and judge what it did.

The program is black-box here: it runs as a separate process on real files,
with standard input from /dev/null unless a test says otherwise. Pixels are
judged by Pillow, never by our own code. The Windows build runs under Wine:
FILTRE_BLEU_EMULATEUR names it.
"""

import io
import os
import platform
import queue
import random
import re
import shlex
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass

import pytest

from sources import ROOT, SOURCE, in_the_source

PROGRAM = os.path.abspath(os.environ.get("FILTRE_BLEU", ""))
SANITIZED = os.environ.get("FILTRE_BLEU_SANITIZE", "").upper() in ("1", "ON", "TRUE")
INPUT = in_the_source(r'static char infilename\[\d+\] = "([^"]+)";')
OUTPUT = in_the_source(r'static char outfilename\[\d+\] = "([^"]+)";')
# The report's lines: the file opened, the two sizes, "erreur" in their
# place when loading failed, the closing prompt.
OPENED = in_the_source(r'rapporter\("([^"]+)", infilename\)', "mettre_donnees_dans_tableau")
SIZE = in_the_source(r'rapporter\("([^"]+)", taillefichier\)', "mettre_donnees_dans_tableau")
START = in_the_source(r'rapporter\("([^"]+)", offset\)', "mettre_donnees_dans_tableau")
FAILED = in_the_source(r'rapporter\("([^"]+)"\);', "echec_lecture")
PROMPT = in_the_source(r'rapporter\("([^"]+)"\);', "quitter")

# The emulator's command line: Wine for the Windows build, qemu-user for
# the Linux builds of other machines.
EMULATOR = shlex.split(os.environ.get("FILTRE_BLEU_EMULATEUR", ""))
WINDOWS = PROGRAM.lower().endswith(".exe")
QEMU = bool(EMULATOR) and not WINDOWS
WINE = bool(EMULATOR) and WINDOWS

if not PROGRAM or not os.access(PROGRAM, os.X_OK):
    raise RuntimeError("FILTRE_BLEU must name the built program")


def _without_aslr(argv):
    """Wine runs with address-space randomisation off: with it, Wine now and
    then fails to map its shared user data and exits with status 1, silently,
    before the program starts (2 starts in 960 here; none in 1,440 without it)."""
    return ["setarch", platform.machine(), "-R", *argv]


def emulated(argv):
    """`argv` under Wine for the Windows build, under qemu-user for another
    machine's, as it is otherwise."""
    if WINE:
        return _without_aslr([*EMULATOR, *argv])
    return [*EMULATOR, *argv]


def command(args=(), program=None):
    """The command line that runs the program (or a copy of it)."""
    return emulated([program or PROGRAM, *args])


def _start_wine():
    """A Wine prefix for this build, made once, and a Wine server and its
    services started with no descriptor of a test's: services that a test's
    run started would inherit its pipes and keep them open. The server stays
    between runs, so that each start is fast; script/test stops it."""
    prefix = os.environ["WINEPREFIX"]
    quiet = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                 start_new_session=True)
    os.makedirs(prefix, exist_ok=True)
    subprocess.run(["wineserver", "-p"], **quiet)
    first = not os.path.isdir(os.path.join(prefix, "drive_c"))
    boot = ["wineboot", "-i"] if first else ["wineboot"]
    subprocess.run(_without_aslr(boot), check=True, timeout=300, **quiet)


if WINE:
    _start_wine()


def read_until(stream, text, timeout=10):
    """What `stream` (a pipe) gives until `text` shows, or fails the test
    after `timeout` seconds: a line that never comes is a failure, not a hang.
    A thread reads, as Windows cannot wait on a pipe; it goes on draining the
    stream afterwards."""
    chunks = queue.Queue()

    def drain():
        while True:
            chunk = os.read(stream.fileno(), 4096)
            chunks.put(chunk)
            if not chunk:
                return

    threading.Thread(target=drain, daemon=True).start()
    deadline = time.monotonic() + timeout
    seen = b""
    while text.encode() not in seen:
        try:
            chunk = chunks.get(timeout=max(deadline - time.monotonic(), 0))
        except queue.Empty:
            pytest.fail(f"{text!r} did not come within {timeout} s; seen: {seen!r}")
        if not chunk:
            pytest.fail(f"the stream ended before {text!r}; seen: {seen!r}")
        seen += chunk
    return seen.decode("ascii", "replace")


@dataclass
class Run:
    rc: int
    out: list
    err: list


# Signals a shell leaves at their defaults for the programs it starts. An
# ignored or blocked one would stay so across exec and hide the program's own
# handling of it.
SHELL_DEFAULTS = [getattr(signal, n) for n in ("SIGINT", "SIGTERM", "SIGHUP", "SIGQUIT", "SIGPIPE", "SIGXFSZ")
                  if hasattr(signal, n)]


def as_a_shell_starts_it():
    for signum in SHELL_DEFAULTS:
        signal.signal(signum, signal.SIG_DFL)
    signal.pthread_sigmask(signal.SIG_SETMASK, [])


def _limits(fsize, address_space, umask):
    """What runs in the child before the program: nothing on Windows, which
    has neither signals to reset nor these limits."""
    if os.name != "posix":
        return None

    def apply():
        import resource
        as_a_shell_starts_it()
        if fsize is not None:
            resource.setrlimit(resource.RLIMIT_FSIZE, (fsize, fsize))
        if address_space is not None:
            resource.setrlimit(resource.RLIMIT_AS, (address_space, address_space))
        if umask is not None:
            os.umask(umask)
    return apply


# A locale whose character set is UTF-8, as most terminals have now.
UTF8_LOCALE = "C.UTF-8" if sys.platform.startswith("linux") else "en_US.UTF-8"


def elf_header(path):
    """(class, data) of an ELF program: 1 for 32 bits or 2 for 64, 1 for
    little-endian or 2 for big; None for another kind of program."""
    with open(path, "rb") as f:
        head = f.read(6)
    return (head[4], head[5]) if head[:4] == b"\x7fELF" else None


# Whether the program is for a big-endian machine (s390x under qemu-user),
# whose C library cannot read this machine's locales.
BIG_ENDIAN = (elf_header(PROGRAM) or (0, 0))[1] == 2
_made_locales = {}


def make_locale(source, charset, name):
    """(LC_ALL, variables) for a locale made by localedef from `source` and
    `charset`, in the program's byte order, or None where localedef refuses."""
    if name not in _made_locales:
        where = tempfile.mkdtemp(prefix="filtre_bleu-locales-")
        order = ["--big-endian"] if BIG_ENDIAN else []
        done = subprocess.run(["localedef", *order, "-i", source, "-f", charset, os.path.join(where, name)],
                              capture_output=True, text=True, timeout=120)
        _made_locales[name] = (name, {"LOCPATH": where}) if done.returncode == 0 else None
    return _made_locales[name]


def utf8_locale():
    """(LC_ALL, variables) for a UTF-8 locale the program can read."""
    if not BIG_ENDIAN:
        return UTF8_LOCALE, {}
    made = make_locale("C", "UTF-8", "C.UTF-8")
    if made is None:
        pytest.fail("localedef cannot make a big-endian UTF-8 locale: script/test installs the locales package")
    return made


def run(folder, args=(), stdin=subprocess.DEVNULL, fsize=None, address_space=None, umask=None, prefix=(),
        program=None, others=(), locale=None, env=None):
    """Runs the program in `folder` (after the command `prefix`, if any) and
    checks what must hold on every path: the closing prompt is the last line,
    standard error holds only our own one-line messages (a sanitizer report
    fails the test), the exit status is 0 or 1, and the folder holds nothing
    new but the copy (the test's own files are `others`). It runs in
    `locale` (LC_ALL; a UTF-8 one unless a test says), with the variables of
    `env` beside."""
    if locale is None:
        locale, base = utf8_locale()
        env = {**base, **(env or {})}
    env = dict(os.environ, LC_ALL=locale, **(env or {}))
    env["ASAN_OPTIONS"] = "detect_leaks=1:exitcode=86"
    env["UBSAN_OPTIONS"] = "halt_on_error=1:print_stacktrace=1:exitcode=87"
    done = subprocess.run([*prefix, *command(args, program)], cwd=folder, stdin=stdin, capture_output=True,
                          timeout=120, env=env, preexec_fn=_limits(fsize, address_space, umask))
    # Standard error may quote the names of files, as the system gives them.
    result = Run(done.returncode, done.stdout.decode("ascii").splitlines(),
                 done.stderr.decode("utf-8", "surrogateescape").splitlines())
    remember(result.err)
    for line in result.err:
        assert line.startswith(("erreur : ", "attention : ")), result.err
    assert result.out and result.out[-1] == PROMPT, result.out
    assert result.rc in (0, 1), result
    assert (result.rc == 0) == (not any(l.startswith("erreur : ") for l in result.err)), result
    left = [n for n in leftovers(folder) if n not in others]
    assert left == [], left
    return result


def hold_helper():
    """The helper that holds a run at its flush or its rename
    (tests/linux/retenir.cpp), built for this machine with its C++ compiler:
    it is preloaded into the program, or into Wine running the Windows one."""
    source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "linux", "retenir.cpp")
    header = os.path.join(os.path.dirname(source), "ouvertures.h")
    built = os.path.join(os.environ.get("FILTRE_BLEU_BUILD") or os.path.dirname(PROGRAM), "retenir.so")
    if not os.path.exists(built) or os.path.getmtime(built) < max(map(os.path.getmtime, (source, header))):
        subprocess.run(["g++", "-shared", "-fPIC", "-O2", "-Wall", "-Wextra", "-Werror", "-o", built, source, "-ldl"],
                       check=True, capture_output=True, timeout=120)
    return built


def held(folder, call, marker, env=None, preexec=as_a_shell_starts_it):
    """Starts the program in `folder`, held at its first `call` ("fsync" of
    the copy, "rename", or "open", the create of the copy) by the preloaded
    helper, and waits until it is there: at most 30 s, then the test fails.
    Removing `marker` lets the run go on."""
    env = dict(env or os.environ, LD_PRELOAD=hold_helper(), FILTRE_BLEU_RETENIR=call, FILTRE_BLEU_REPERE=marker)
    p = subprocess.Popen(command(), cwd=folder, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, env=env, preexec_fn=preexec)
    deadline = time.monotonic() + 30
    while not os.path.exists(marker):
        if p.poll() is not None or time.monotonic() > deadline:
            p.kill()
            _, err = p.communicate()
            pytest.fail(f"the run was never held at {call} (status {p.returncode}): {err!r}")
        time.sleep(0.01)
    return p


MESSAGES = os.environ.get("FILTRE_BLEU_MESSAGES", "")
# man as a reader in a UTF-8 terminal of 80 columns sees a page (its sandbox
# cannot start under every CI runner).
MAN_ENV = dict(os.environ, LANG="C.UTF-8", MANWIDTH="80", MAN_DISABLE_SECCOMP="1")


def remember(lines):
    """Keeps the messages a run printed, for test_docs.py to find in the
    documents: each is told to the user there."""
    if MESSAGES and lines:
        with open(MESSAGES, "a", encoding="ascii", errors="replace") as f:
            f.writelines(line + "\n" for line in lines)


def leftovers(folder):
    """Files the program may have left behind: anything but its input and output."""
    return sorted(n for n in os.listdir(folder) if n not in (INPUT, OUTPUT) and not n.startswith("keep"))


def as_the_program_names(folder):
    """`folder` as the program names it: under Wine, the Unix root is drive Z:."""
    return "Z:" + folder.replace("/", "\\") if WINE else folder


def not_found_in(folder):
    """The line for a missing ballon.BMP in `folder`, which holds no file of
    a near name. A path of more than 120 characters is shown cut."""
    shown = as_the_program_names(folder)
    if len(shown) > 120:
        shown = shown[:80] + "[...]" + shown[-40:]
    return f'erreur : impossible d\'ouvrir ballon.BMP : fichier introuvable dans le dossier "{shown}"'


def ignores_case(folder):
    """Whether names in `folder` are found whatever the case of their letters:
    on Windows, and on the file systems of macOS by default."""
    if WINDOWS:
        return True
    probe = os.path.join(folder, "keep-case-probe")
    open(probe, "wb").close()
    try:
        return os.path.exists(probe.upper())
    finally:
        os.unlink(probe)


# The report of a file that could not be loaded, or that is no BMP: "erreur"
# where the sizes would stand.
NOT_LOADED = [OPENED + INPUT, FAILED, PROMPT]


def header_lines(data):
    """The report the program prints for a loaded file, from the header's bytes."""
    head = data[:14].ljust(14, b"\0")
    size, = struct.unpack_from("<I", head, 2)
    start, = struct.unpack_from("<I", head, 10)
    return [OPENED + INPUT, f"{SIZE}{size}", f"{START}{start}", PROMPT]


# The one warning for data whose headers describe no pixels.
WALKED = ("attention : les en-tetes de ballon.BMP ne decrivent pas ses pixels, ses octets sont changes 3 par 3 "
          "depuis le debut declare")


def flat_walk(data):
    """The plain walk: from the declared offset to the end, the first two bytes
    of every 3-byte group set."""
    out = bytearray(data)
    start, = struct.unpack_from("<I", bytes(data[:14]).ljust(14, b"\0"), 10)
    for i in range(start, len(out), 3):
        out[i] = 255
        if i + 1 < len(out):
            out[i + 1] = 255
    return bytes(out)


def write(folder, name, data):
    path = os.path.join(folder, name)
    with open(path, "wb") as f:
        f.write(data)
    return path


def read(folder, name=OUTPUT):
    with open(os.path.join(folder, name), "rb") as f:
        return f.read()


def noise(n, seed):
    return random.Random(seed).randbytes(n)


def plain_image(width, height, seed):
    """A 24-bit image with rows that need no padding (`width` a multiple of
    4), from random pixels, and its filtered copy by the plain byte model:
    large ones are made fast."""
    assert width % 4 == 0
    head = b"BM" + struct.pack("<IHHI", 54 + width * height * 3, 0, 0, 54)
    head += struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, 0, 2835, 2835, 0, 0)
    data = head + noise(width * height * 3, seed)
    out = bytearray(data)
    out[54::3] = b"\xff" * len(out[54::3])
    out[55::3] = b"\xff" * len(out[55::3])
    return data, bytes(out)


def pil_bmp(width, height, mode="RGB", seed=1):
    """A BMP written by Pillow from random pixels."""
    from PIL import Image
    img = Image.frombytes(mode, (width, height), noise(width * height * len(mode), seed))
    buf = io.BytesIO()
    img.save(buf, "BMP")
    return buf.getvalue()


def pixels(data):
    """(width, height, RGBA pixels) as Pillow or else ImageMagick reads the
    file; None when neither can."""
    try:
        from PIL import Image
        img = Image.open(io.BytesIO(data))
        img.load()
        return img.size + (list(img.convert("RGBA").getdata()),)
    except Exception:
        pass
    magick = shutil.which("convert-im6.q16") or shutil.which("magick")
    if magick is None:
        return None
    size = subprocess.run([magick, "bmp:-", "-format", "%w %h", "info:"], input=data, capture_output=True)
    raw = subprocess.run([magick, "bmp:-", "-depth", "8", "rgba:-"], input=data, capture_output=True)
    if size.returncode or raw.returncode:
        return None
    w, h = map(int, size.stdout.split())
    px = raw.stdout
    if len(px) != w * h * 4:
        return None
    return w, h, [tuple(px[i:i + 4]) for i in range(0, len(px), 4)]


def assert_filtered(before, after):
    """The decoder's view of the two files: same size, and every pixel of the
    output has blue and green at 255, red and alpha as in the input."""
    a, b = pixels(before), pixels(after)
    assert a is not None and b is not None, "no decoder reads this file"
    assert a[:2] == b[:2]
    for p, q in zip(a[2], b[2]):
        assert q == (p[0], 255, 255, p[3]), (p, q)


@pytest.fixture
def folder(tmp_path):
    return str(tmp_path)


def first_bytes_shown(data):
    """A file's first 4 bytes as the program's line shows them: printable
    ASCII as it is, the rest, a quote and a backslash as \\xNN."""
    return "".join(chr(b) if 0x20 <= b <= 0x7E and b not in b'"\\' else f"\\x{b:02x}" for b in data[:4])


def first_words_of_rows(table, row):
    """The text that begins each row of `table` in main.cpp: `row`, a
    pattern whose group is that text, found at the start of a line."""
    found = re.search(table + r"\[\] = \{(.*?)\n\};", SOURCE, re.S)
    assert found, f"main.cpp has no table {table}"
    words = re.findall(r"^\s*" + row, found.group(1), re.M)
    assert len(words) >= 10, words
    return words


def words_of_the_table(heading, key):
    """The rows of the table under `heading` in docs/failures.md, as (its
    first column, whose `key` pattern's group is kept; the words in its
    last)."""
    with open(os.path.join(ROOT, "docs", "failures.md"), encoding="utf-8") as f:
        text = f.read()
    section = text[text.index("## " + heading):].split("\n## ", 1)[0]
    rows = re.findall(r"^\| " + key + r" \| [^|]+ \| ([^|]+?) \|$", section, re.M)
    assert len(rows) >= 10, rows
    return rows


def formats_of_the_program():
    """The names of formats_images' rows: a row begins with its name, its
    signatures after it or on the next line."""
    return first_words_of_rows("formats_images", r'\{"([^"]+)",(?: \{\{|$)')


# script/coverage: each run of the program writes its profile into
# FILTRE_BLEU_PROFILS, named by the test that made it, so that a profile
# missing or cut short says which test (and so why: a file-size limit it
# sets, say). %c: counters written as they change, so that a run ended by
# a signal still counts.
PROFILES = os.environ.get("FILTRE_BLEU_PROFILS", "")


@pytest.fixture(autouse=True)
def _profile_named_by_the_test(request, monkeypatch):
    if PROFILES:
        name = re.sub(r"[^A-Za-z0-9_.-]+", "_", request.node.nodeid)[-180:]
        monkeypatch.setenv("LLVM_PROFILE_FILE", os.path.join(PROFILES, name + ".%p%c.profraw"))
    yield
