"""What the sources themselves say, for the tests and the documents' checks
to take from there rather than keep copies: main.cpp's fixed words, the
files of the site (cmake/page.js's SITE), and every text that the page can
show, read from web/ and main.cpp without a browser."""

import html
import os
import re

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def _read(*path):
    with open(os.path.join(ROOT, *path), encoding="utf-8") as f:
        return f.read()


SOURCE = _read("main.cpp")


def in_the_source(pattern, where=None):
    """The one text of main.cpp that `pattern`'s group finds: in the body of
    the function `where` if given."""
    text = SOURCE
    if where:
        body = re.search(r"\b" + where + r"\([^)]*\)\n\{\n(.*?)\n\}\n", SOURCE, re.S)
        assert body, f"main.cpp has no function {where}"
        text = body.group(1)
    found = re.findall(pattern, text)
    assert len(found) == 1, f"main.cpp: {pattern} found {len(found)} times{' in ' + where if where else ''}"
    return found[0]


def site_files():
    """The site's files, one row of SITE in cmake/page.js each."""
    table = re.search(r"\nconst SITE = \[\n(.*?)\n\];", _read("cmake", "page.js"), re.S)
    assert table, "cmake/page.js has no table SITE"
    names = re.findall(r"^  \['([^']+)',", table.group(1), re.M)
    assert len(names) == len(table.group(1).splitlines()), "a row of SITE in cmake/page.js is not one line"
    return names


# ---------------------------------------------------------------- the page's texts

# A text made at run time (a name, a number, a piece of code's value).
ANY = None
_ESCAPES = {"n": "\n", "t": "\t", "r": "\r", "0": "\0", "b": "\b", "f": "\f", "v": "\v"}
# What may stand before a regular expression, not a division.
_BEFORE_REGEX = set("(,=:[!&|?{};+-*%<>~^") | {None}


def _js_string(text, i, quote):
    """The JavaScript string literal opened at `text[i]`: its value as parts
    (a template's ${...} as ANY), and the index after it."""
    parts, value, i = [], "", i + 1
    while text[i] != quote:
        c = text[i]
        if c == "\\":
            e = text[i + 1]
            if e == "u":
                value += chr(int(text[i + 2:i + 6], 16))
                i += 6
                continue
            if e == "\n":  # a line continued
                i += 2
                continue
            value += _ESCAPES.get(e, e)
            i += 2
            continue
        if quote == "`" and text.startswith("${", i):
            depth, i = 1, i + 2
            while depth:
                depth += {"{": 1, "}": -1}.get(text[i], 0)
                i += 1
            parts += [value, ANY]
            value = ""
            continue
        value += c
        i += 1
    return parts + [value], i + 1


def _js_tokens(text):
    """The tokens of a script: string literals as lists of parts, the rest
    as words and single characters; comments and regular expressions left
    out."""
    tokens, i, last = [], 0, None
    while i < len(text):
        c = text[i]
        if c.isspace():
            i += 1
        elif text.startswith("//", i):
            i = text.find("\n", i) if "\n" in text[i:] else len(text)
        elif text.startswith("/*", i):
            i = text.index("*/", i) + 2
        elif c == "/" and (last in _BEFORE_REGEX or last in ("return", "typeof")):
            i, in_class = i + 1, False
            while in_class or text[i] != "/":
                if text[i] == "\\":
                    i += 1
                elif text[i] in "[]":
                    in_class = text[i] == "["
                i += 1
            i += 1
            while i < len(text) and text[i].isalpha():
                i += 1
            last = "regex"
        elif c in "'\"`":
            parts, i = _js_string(text, i, c)
            tokens.append(parts)
            last = "string"
        elif c.isalnum() or c in "_$":
            word = re.match(r"[\w$]+", text[i:]).group(0)
            tokens.append(word)
            i += len(word)
            last = word
        else:
            tokens.append(c)
            i += 1
            last = c
    return tokens


def _skip_operand(tokens, j):
    """The index after the operand of `+` that begins at `j`: a name, a call,
    a member, brackets, up to the next operator at its depth."""
    depth = 0
    while j < len(tokens):
        t = tokens[j]
        if isinstance(t, str):
            if t in "([{":
                depth += 1
            elif t in ")]}":
                if depth == 0:
                    return j
                depth -= 1
            elif depth == 0 and t in ("+", ",", ";", ":", "?", "=", "|", "&", "<", ">"):
                return j
        j += 1
    return j


def _chains(tokens):
    """Each string literal with the literals joined to it by +, the other
    operands of the sum as ANY."""
    for i, t in enumerate(tokens):
        if not isinstance(t, list):
            continue
        chain = ([ANY] if i > 0 and tokens[i - 1] == "+" else []) + t
        j = i + 1
        while j < len(tokens) and isinstance(tokens[j], list):  # C's "a" "b"
            chain += tokens[j]
            j += 1
        while j < len(tokens) and tokens[j] == "+":
            j += 1
            if j < len(tokens) and isinstance(tokens[j], list):
                chain += tokens[j]
                j += 1
            else:
                chain.append(ANY)
                j = _skip_operand(tokens, j)
        yield chain


# Elements that stand apart from the text around them.
_BLOCKS = r"</?(?:p|h[1-6]|label|li|ul|section|header|footer|main|button|div|progress|input|title)\b[^>]*>"


def _html_texts(page):
    """page.html's texts as a reader sees them, one a block, and the labels
    its attributes give; its marks (@ENTREE@) made at build time."""
    body = re.sub(r"<script.*?</script>|<style.*?</style>", "\n\n", page, flags=re.S)
    labels = re.findall(r'(?:aria-label|title|placeholder|alt)="([^"]*)"', body)
    for block in re.split(_BLOCKS, body):
        text = html.unescape(re.sub(r"<[^>]+>", "", block))
        parts = re.split(r"@[A-Z]+@", text)
        yield [x for part in parts for x in (ANY, part)][1:]
    yield from ([html.unescape(label)] for label in labels)


def _flat(chain):
    """A chain as one string, ANY as \\0, white space as one space."""
    text = "".join("\0" if part is ANY else part for part in chain)
    return " ".join(text.split())


def page_texts():
    """Every text the page can show, as strings whose \\0 stands for what
    is made at run time: web/'s scripts and page, and main.cpp's own words,
    which the report and the program's lines show."""
    texts = set()
    for name in sorted(os.listdir(os.path.join(ROOT, "web"))):
        if name.endswith(".js"):
            texts |= {_flat(c) for c in _chains(_js_tokens(_read("web", name)))}
        elif name.endswith(".html"):
            texts |= {_flat(c) for c in _html_texts(_read("web", name))}
    # main.cpp's lines name the input by @ and give each value by #
    program = (_flat(c) for c in _chains(_js_tokens(re.sub(r"^#.*$", "", SOURCE, flags=re.M))))
    texts |= {re.sub("[@#]", "\0", t) for t in program}
    # a reason the page shows as its own line begins with a capital
    texts |= {t[0].upper() + t[1:] for t in texts if t[:1].islower()}
    return {t for t in texts if t.strip("\0 ")}


def shown_by(quote, texts):
    """Whether `quote` is part of one of `texts`: each \\0 there stands for
    a word made at run time (a name, a number), NOM (a name) and N (a
    number) in the quote for any text there."""
    quote = re.sub(r"(?<![A-Za-z])(NOM|N)(?![A-Za-z])", "\0", quote)
    for text in texts:
        # the positions of `text` reached after each character of `quote`,
        # from any start, to any end, with whether a character of the
        # quote has met one of the text yet: a quote that run-time words
        # alone would take is none of the page's
        here = {(p, False) for p, t in enumerate(text) if quote[0] == "\0" or t in (quote[0], "\0")}
        for c in quote:
            after = set()
            for p, met in here:
                while p < len(text) and text[p] == "\0":
                    if c != " ":  # the run-time word takes this character too
                        after.add((p, met))
                    p += 1
                if c == "\0":
                    after |= {(q, met) for q in range(p, len(text) + 1)}
                elif p < len(text) and text[p] == c:
                    after.add((p + 1, met or c != " "))
            here = after
            if not here:
                break
        if any(met for _, met in here):
            return True
    return False


def in_the_page(pattern):
    """The one text of the page's sources that the whole of `pattern`
    matches (a run-time part as \\0)."""
    found = [t for t in page_texts() if re.fullmatch(pattern, t)]
    assert len(found) == 1, f"the page's sources: {pattern} matches {found}"
    return found[0]
