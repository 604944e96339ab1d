"""The documents say what the program does. Every message that the other
groups met (CTest runs them first) is told to the user in the French guide
and in both man pages, and the sample report there is what the program
prints, as a reader sees each document: the guide as LISEZMOI.txt, the pages
as man renders them, lines joined."""

import difflib
import errno
import os
import re
import shutil
import subprocess

import pytest

from conftest import (INPUT, MAN_ENV, MESSAGES, OPENED, PROMPT, SIZE, START, first_words_of_rows, formats_of_the_program,
                      run, write)
from sources import page_texts, shown_by, site_files

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PAGES = {"man page (English)": "filtre_bleu.1", "man page (French)": "filtre_bleu.fr.1"}
# The C library's own words, which the program never passes on.
SYSTEM_TEXTS = {os.strerror(n) for n in errno.errorcode}


def guide(tmp_path):
    """LISEZMOI.txt, rendered from LISEZMOI.md as the build does."""
    out = tmp_path / "LISEZMOI.txt"
    subprocess.run(["cmake", f"-DGUIDE={ROOT}/LISEZMOI.md", f"-DSORTIE={out}", "-DVERSION=0",
                    "-P", os.path.join(ROOT, "cmake", "lisezmoi.cmake")], check=True, capture_output=True)
    return out.read_text(encoding="utf-8")


def page(name):
    """The man page as man shows it, without hyphenation."""
    if shutil.which("man") is None:
        pytest.fail("man is missing: script/test installs man-db")
    env = dict(MAN_ENV, MANROFFOPT="-rHY=0")
    done = subprocess.run(["man", "-l", os.path.join(ROOT, "man", name)], env=env, capture_output=True,
                          text=True, check=True)
    # groff's typographic quotes and hyphens stand for the ASCII the program prints.
    return done.stdout.translate({0x2019: "'", 0x2018: "'", 0x2010: "-", 0x2212: "-"})


@pytest.fixture(scope="module")
def documents(tmp_path_factory):
    docs = {"guide (LISEZMOI)": guide(tmp_path_factory.mktemp("guide"))}
    docs.update({label: page(name) for label, name in PAGES.items()})
    return docs


def joined(text):
    return " ".join(text.split())


def messages_met():
    """What the suite met, as (what failed, why): the words a user reads."""
    if not MESSAGES or not os.path.exists(MESSAGES):
        pytest.fail("no record of the messages: run the suite through CTest, which runs the other groups first")
    with open(MESSAGES, encoding="ascii", errors="replace") as f:
        lines = set(f.read().splitlines())
    met = set()
    for line in lines:
        kind, _, text = line.partition(" : ")
        text = re.sub(r'"[^"]*"', "", text)  # names of files and folders, in quotes
        text, _, detail = text.partition(" (")  # sizes and layouts vary from run to run
        label, colon, _ = detail.partition(" : ")
        if colon:  # a list, after its name
            met.add(("", label))
        if kind == "attention":
            met.add(("", text))
        else:
            what, _, why = text.rpartition(" : ")
            met.add((what, why.strip()))
    return met


def test_every_message_met_is_told_in_the_guide_and_the_man_pages(documents):
    met = messages_met()
    assert any(why.startswith("fichier introuvable") for _, why in met), met  # the record is the whole suite's
    missing = set()
    for label, text in documents.items():
        text = joined(text)
        for what, why in met:
            for words in (what, why):
                if words and words not in text:
                    missing.add((label, words))
    assert sorted(missing) == [], sorted(missing)
    assert not [why for _, why in met if why in SYSTEM_TEXTS], met


def reasons_of_the_program():
    """The words of every row of the program's table of reasons: rows that
    no test here can make happen (a virus scanner, a file in the cloud) are
    told too."""
    return first_words_of_rows("raisons", r'\{"([^"]+)",')


def test_every_reason_of_the_program_is_told(documents):
    missing = {(label, words) for label, text in documents.items() for words in reasons_of_the_program()
               if words not in joined(text)}
    missing |= {(label, "erreur systeme inconnue") for label, text in documents.items()
                if "erreur systeme inconnue" not in text}
    assert sorted(missing) == [], sorted(missing)


def report_in(text):
    """The sample report: the lines from the first that names the opened file
    to the prompt, as the reader sees them."""
    lines = [line.strip() for line in text.splitlines()]
    start = next(i for i, line in enumerate(lines) if line.startswith(OPENED))
    end = next(i for i in range(start, len(lines)) if lines[i] == PROMPT)
    return lines[start:end + 1]


def test_the_sample_report_is_what_the_program_prints(documents, folder):
    with open(os.path.join(ROOT, "examples", INPUT), "rb") as f:
        write(folder, INPUT, f.read())
    printed = run(folder).out
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        readme = f.read()
    for label, text in {**documents, "README": readme}.items():
        assert report_in(text) == printed, label


def test_every_format_of_the_program_is_named(documents):
    """The guide and the man pages name every format that the program knows,
    as the refusal names it ("PSD de Photoshop" in French, "Photoshop's PSD"
    in English, whose words differ only in their order)."""
    missing = set()
    for label, text in documents.items():
        text = joined(text)
        for name in formats_of_the_program():
            words = name.split(" de ")
            if not all(w in text for w in words):
                missing.add((label, name))
    assert sorted(missing) == [], sorted(missing)


# Words the guide quotes that are another program's, not the page's: the
# systems' menus.
SYSTEMS_WORDS = {"Sur l'écran d'accueil", "Ajouter à l'écran d'accueil", "Installer l'application", "Partager",
                 "Enregistrer dans Fichiers"}


def test_what_the_guide_quotes_of_the_page_is_what_the_page_shows():
    """Each « quote » of the guide's page section is a text that the page's
    sources can show (NOM a name, N a number): read from web/ and main.cpp,
    so that a message changed there fails here at once, until the guide
    follows."""
    with open(os.path.join(ROOT, "LISEZMOI.md"), encoding="utf-8") as f:
        guide = f.read()
    section = guide.split("\n## Dans un navigateur\n", 1)[1].split("\n## ", 1)[0]
    headings = {h.strip() for h in re.findall(r"^## (.+)$", guide, re.M)}
    texts = page_texts()
    missing = [quote for quote in map(joined, re.findall(r"«\s*(.+?)\s*»", section, re.S))
               if quote not in SYSTEMS_WORDS and quote not in headings and not shown_by(quote, texts)]
    assert missing == [], f"LISEZMOI.md quotes what the page never shows: {missing}"


def test_every_quote_of_the_reports_words_is_what_the_program_prints(documents):
    """The report's fixed words (the file opened, the sizes, the closing
    prompt) quoted in a document's prose are main.cpp's own: a quote much
    like one of them but not it is a quote left behind by a change."""
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        readme = f.read()
    left = []
    for label, text in {**documents, "README": readme}.items():
        for quote in re.findall(r"«\s*(.+?)\s*»|\"([^\"\n]+)\"|`([^`\n]+)`", text, re.S):
            quote = joined("".join(quote))
            for words in (OPENED, SIZE, START, PROMPT):
                near = difflib.SequenceMatcher(None, quote, words.strip()).ratio() >= 0.6
                if near and not words.startswith(quote):
                    left.append((label, quote, words))
    assert left == [], left


def test_the_documents_that_list_the_sites_files_name_every_one():
    """The site's files are the rows of SITE in cmake/page.js: the release's
    row for its site zip and the table of their sizes name each, and
    service.js."""
    for doc, start in [("release.md", "| `filtre_bleu-VERSION-site.zip` |"), ("speed.md", "The site's files, as built")]:
        with open(os.path.join(ROOT, "docs", doc), encoding="utf-8") as f:
            lines = f.read().splitlines()
        first = next(i for i, line in enumerate(lines) if line.startswith(start))
        table = next(i for i in range(first, len(lines)) if lines[i].startswith("|"))
        end = next((i for i in range(table, len(lines)) if not lines[i].startswith("|")), len(lines))
        listed = "\n".join(lines[table:end])
        missing = [name for name in [*site_files(), "service.js"] if f"`{name}`" not in listed]
        assert missing == [], f"docs/{doc} does not name {missing}, files of the site (SITE in cmake/page.js)"
