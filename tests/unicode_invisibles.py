"""The characters that a terminal shows as nothing or that turn the line
around: Unicode's Default_Ignorable_Code_Point property and its general
categories Cc, Cf, Zl and Zp, read from the Unicode Character Database that
Debian's unicode-data package installs. script/invisibles writes main.cpp's
table from here; the tests take their cases from here too."""

import os
import re

UCD = os.environ.get("FILTRE_BLEU_UCD", "/usr/share/unicode")
CATEGORIES = {"Cc", "Cf", "Zl", "Zp"}


def _parse_range(text):
    first, _, last = text.strip().partition("..")
    return int(first, 16), int(last or first, 16)


def code_points():
    """Every code point of the set."""
    points = set()
    with open(os.path.join(UCD, "UnicodeData.txt"), encoding="utf-8") as f:
        for line in f:
            fields = line.split(";")
            if fields[2] in CATEGORIES:
                points.add(int(fields[0], 16))
    with open(os.path.join(UCD, "DerivedCoreProperties.txt"), encoding="utf-8") as f:
        for line in f:
            m = re.match(r"^([0-9A-F.]+)\s*;\s*Default_Ignorable_Code_Point\b", line)
            if m:
                first, last = _parse_range(m.group(1))
                points.update(range(first, last + 1))
    return points


def ranges(points=None):
    """The set as sorted, disjoint ranges (first, last), neighbours joined."""
    out = []
    for p in sorted(code_points() if points is None else points):
        if out and out[-1][1] == p - 1:
            out[-1][1] = p
        else:
            out.append([p, p])
    return [tuple(r) for r in out]


def version():
    with open(os.path.join(UCD, "DerivedCoreProperties.txt"), encoding="utf-8") as f:
        first = f.readline()
    m = re.search(r"-(\d+\.\d+\.\d+)\.txt", first)
    return m.group(1) if m else "?"


def visible(point):
    """Whether `point` is an assigned letter, digit, punctuation mark or
    symbol outside the set: one that a terminal shows."""
    return _categories().get(point, "Cn")[0] in "LNPS" and point not in _set()


_cache = {}


def _categories():
    if "cat" not in _cache:
        cats = {}
        with open(os.path.join(UCD, "UnicodeData.txt"), encoding="utf-8") as f:
            for line in f:
                fields = line.split(";")
                cats[int(fields[0], 16)] = fields[2]
        _cache["cat"] = cats
    return _cache["cat"]


def _set():
    if "set" not in _cache:
        _cache["set"] = code_points()
    return _cache["set"]
