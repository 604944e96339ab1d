"""The install rule: `cmake --install` into a scratch prefix gives a program
that runs as the built one does, and man pages, English and French, that
man finds and renders without a warning."""

import gzip
import os
import shlex
import shutil
import subprocess
import time

import pytest

from conftest import INPUT, MAN_ENV, OUTPUT, PROGRAM, assert_filtered, command, read, write

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("FILTRE_BLEU_BUILD", "")


@pytest.fixture(scope="module")
def prefix(tmp_path_factory):
    where = str(tmp_path_factory.mktemp("prefix"))
    subprocess.run(["cmake", "--install", BUILD, "--prefix", where], check=True, capture_output=True)
    return where


def sample():
    with open(os.path.join(ROOT, "examples", INPUT), "rb") as f:
        return f.read()


def run_in(program, folder):
    return subprocess.run(command(program=program), cwd=folder, stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=60)


def test_installed_program_does_what_the_built_one_does(prefix, tmp_path):
    installed = os.path.join(prefix, "bin", "filtre_bleu")
    assert os.access(installed, os.X_OK)
    copies = []
    for program in (PROGRAM, installed):
        folder = tmp_path / os.path.basename(os.path.dirname(program))
        folder.mkdir()
        write(str(folder), INPUT, sample())
        done = run_in(program, str(folder))
        assert done.returncode == 0, done
        copies.append((done.stdout, read(str(folder), OUTPUT)))
    assert copies[0] == copies[1]
    assert_filtered(sample(), copies[1][1])


@pytest.mark.parametrize("language,heading", [("en", "NAME"), ("fr", "NOM")])
def test_man_pages_are_found_and_render_cleanly(prefix, language, heading):
    folder = os.path.join(prefix, "share", "man", "fr" if language == "fr" else "", "man1")
    pages = [n for n in os.listdir(folder) if n.startswith("filtre_bleu.1")]
    assert len(pages) == 1, pages
    done = subprocess.run(["man", "--warnings", "-l", os.path.join(folder, pages[0])], env=MAN_ENV,
                          capture_output=True, text=True)
    assert done.returncode == 0 and done.stderr == "", done.stderr
    assert heading in done.stdout.splitlines() and "ballon_bleu.BMP" in done.stdout
    if language == "en":  # the French one is found the same way, where a French locale is installed
        found = subprocess.run(["man", "-M", os.path.join(prefix, "share", "man"), "-w", "filtre_bleu"], env=MAN_ENV,
                               capture_output=True, text=True)
        assert found.returncode == 0 and found.stdout.strip() == os.path.join(folder, pages[0]), found


MONTHS_FR = ["janvier", "février", "mars", "avril", "mai", "juin", "juillet", "août", "septembre", "octobre",
             "novembre", "décembre"]


def last_commit():
    done = subprocess.run(["git", "-C", ROOT, "log", "-1", "--format=%ct"], capture_output=True, text=True)
    if done.returncode != 0 or not done.stdout.strip():
        pytest.skip("not a git checkout: the pages' date cannot be judged")
    return time.gmtime(int(os.environ.get("SOURCE_DATE_EPOCH") or done.stdout))


@pytest.mark.parametrize("language", ["en", "fr"])
def test_man_pages_carry_the_version_and_the_last_commits_date(prefix, language):
    folder = os.path.join(prefix, "share", "man", "fr" if language == "fr" else "", "man1")
    path = os.path.join(folder, next(n for n in os.listdir(folder) if n.startswith("filtre_bleu.1")))
    opener = gzip.open if path.endswith(".gz") else open
    with opener(path, "rt", encoding="utf-8") as f:
        title = next(l for l in f if l.startswith(".TH "))
    when = last_commit()
    month = time.strftime("%B", when) if language == "en" else MONTHS_FR[when.tm_mon - 1]
    fields = shlex.split(title)
    assert fields[3:5] == [f"{month} {when.tm_year}", "filtre_bleu " + os.environ["FILTRE_BLEU_VERSION"]], title


def test_documents_are_installed(prefix):
    docs = os.path.join(prefix, "share", "doc", "filtre-bleu")
    assert {"README.md", "LISEZMOI.txt", "copyright"} <= set(os.listdir(docs))
    with open(os.path.join(docs, "LISEZMOI.txt"), encoding="utf-8") as f:
        guide = f.read()
    assert guide.startswith("filtre_bleu : Mode d'emploi\n") and "double-cliquer" in guide



def test_the_packages_changelog_begins_with_its_version(prefix):
    """The Debian package's changelog, as installed, has its first entry for
    the version being built: a version changed in CMakeLists.txt alone would
    ship a package whose changelog tells an older one."""
    version = os.environ["FILTRE_BLEU_VERSION"]
    path = os.path.join(prefix, "share", "doc", "filtre-bleu", "changelog.gz")
    with gzip.open(path, "rt", encoding="utf-8") as f:
        first = f.readline()
    assert first.startswith(f"filtre-bleu ({version}) "), (
        f"version {version} has no entry at the top of cmake/changelog (it begins {first.strip()!r}): add one there")


# The one file, compiled by hand as a user on a Raspberry Pi would, with no
# CMake and no option: for the 32-bit armhf, where file offsets are 32-bit
# unless the program asks for more.
BY_HAND = "arm-linux-gnueabihf-g++"


@pytest.mark.skipif(bool(os.environ.get("FILTRE_BLEU_EMULATEUR")) or not PROGRAM.endswith("release/filtre_bleu"),
                    reason="built once, from the native release build's group")
@pytest.mark.skipif(shutil.which(BY_HAND) is None or shutil.which("qemu-arm") is None,
                    reason="script/test installs the armhf cross compiler and qemu-user")
def test_the_one_file_built_by_hand_takes_a_large_image(tmp_path):
    """`g++ -std=c++17 main.cpp` for armhf, run under qemu-user on a sparse
    2.7 GB BMP: the program's own line, not a failure to open it."""
    program = str(tmp_path / "filtre_bleu")
    subprocess.run([BY_HAND, "-std=c++17", "-O2", "-o", program, os.path.join(ROOT, "main.cpp")], check=True,
                   capture_output=True, timeout=300)
    folder = tmp_path / "images"
    folder.mkdir()
    size = 2_700_000_000
    head = b"BM" + size.to_bytes(4, "little") + bytes(4) + (54).to_bytes(4, "little")
    with open(folder / INPUT, "wb") as f:
        f.write(head)
        f.truncate(size)
    done = subprocess.run(["qemu-arm", "-L", "/usr/arm-linux-gnueabihf", program], cwd=folder,
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    assert done.returncode == 1, done
    assert done.stderr.decode().splitlines() == [
        "erreur : impossible de charger ballon.BMP : image trop grande pour la memoire que ce systeme donne a un "
        f"programme ({size} octets)"]
    assert not os.path.exists(folder / OUTPUT)
