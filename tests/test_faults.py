"""Hostile inputs and concurrent runs: whatever ballon.BMP holds, the run ends
cleanly with a clear message and an honest exit status, and ballon_bleu.BMP is
either one complete filtered copy or exactly what it was before.

The output-side faults (a directory in the place of the output, a full disk
at 0 bytes, mid-file and at the last byte) are in test_run.py; `run` checks on
every call that no temporary file is left behind.
"""

import os
import random
import signal
import struct
import subprocess
import threading
import time

import pytest

from bmpmake import ALPHABITFIELDS, BITFIELDS, INFO, OS2_1, OS2_2, V5, make
from conftest import (INPUT, NOT_LOADED, OUTPUT, PROMPT, WINDOWS, command, header_lines, leftovers, read, run,
                      write)

EARLIER = b"earlier output, kept unless a complete copy replaces it"


def outcome(folder, data):
    """Runs on `data` with an earlier output present; checks the state of the
    output against the exit status and returns the run."""
    write(folder, INPUT, data)
    write(folder, OUTPUT, EARLIER)
    r = run(folder)
    if r.rc == 0:
        assert len(read(folder)) == len(data)
    else:
        assert read(folder) == EARLIER
        assert len([l for l in r.err if l.startswith("erreur : ")]) == 1, r.err
    return r


@pytest.mark.parametrize("n", range(14))
def test_files_of_0_to_13_bytes(folder, n):
    """A BMP cut inside its file header has nothing the walk may change:
    its start lies inside that header or past the end."""
    data = make(5, 3, 24).data[:n]
    r = outcome(folder, data)
    assert r.rc == 1 and len(r.err) == 1
    if n < 2:
        assert r.out == NOT_LOADED
    else:
        assert r.out == header_lines(data)
        assert ("dans les en-tetes" if n <= 10 else "apres la fin du fichier") in r.err[0], r.err


# A BMP of each header family, cut at every byte from the end of the file
# header to past its headers and masks: each field is then read from a
# file that ends before it, first at 18 bytes (the header's size field
# whole) and then at 20 (the width's first bytes only). Every bound of the
# header reading is met; without one, the sanitizer build reads past the
# loaded file.
FAMILIES = [
    ("OS/2 1.x", make(5, 3, 24, header=OS2_1).data, OS2_1),
    ("OS/2 2.x", make(5, 3, 24, header=OS2_2).data, OS2_2),
    ("Windows, 24 bits", make(5, 3, 24).data, INFO),
    ("Windows, alpha bit fields", make(5, 3, 16, ALPHABITFIELDS, masks=(0xF00, 0xF0, 0xF, 0xF000)).data,
     INFO + 16),
    ("V5, bit fields", make(5, 3, 32, BITFIELDS, header=V5, masks=(0xFF0000, 0xFF00, 0xFF, 0xFF000000)).data, V5),
]
LAST_FIELD_READ = 14 + INFO + 16  # the alpha mask's end; nothing later in a header is read


@pytest.mark.parametrize("name,data,headers", FAMILIES, ids=[f[0] for f in FAMILIES])
def test_headers_cut_at_every_byte(folder, name, data, headers):
    """Up to the last field read, and at the pixels' start: nothing there for
    the filter, so each is refused, in the program's own line only."""
    start, = struct.unpack_from("<I", data, 10)
    assert start >= 14 + headers
    for n in [*range(14, min(14 + headers, LAST_FIELD_READ) + 1), start]:
        r = outcome(folder, data[:n])
        assert r.rc == 1, (n, r)
        assert [l for l in r.err if not l.startswith("erreur : ")] == [], (n, r.err)


FIELDS = {"file size": 2, "offset": 10, "header size": 14, "width": 18, "height": 22, "bits": 28,
          "compression": 30, "colours used": 46}
EXTREMES = [0, 1, 2**31 - 1, 2**31, 2**32 - 1]


@pytest.mark.parametrize("bits", [8, 24])
@pytest.mark.parametrize("field", FIELDS)
def test_header_fields_at_their_extremes(folder, bits, field):
    for value in EXTREMES:
        data = bytearray(make(7, 3, bits).data)
        width = 2 if field == "bits" else 4
        data[FIELDS[field]:FIELDS[field] + width] = value.to_bytes(4, "little")[:width]
        r = outcome(folder, bytes(data))
        assert r.out[:3] == header_lines(bytes(data))[:3], (field, value)
        assert len(r.err) <= 1, (field, value, r.err)


def one_huge_row(data, size, clear, put):
    """Pixels of `size` bytes from the offset to the end of the file, as one
    row that the file cuts short."""
    out = bytearray(data)
    start, = struct.unpack_from("<I", data, 10)
    for i in range(start, len(out)):
        k = (i - start) % size
        out[i] = (out[i] & ~(clear >> 8 * k) & 0xFF) | ((put >> 8 * k) & 0xFF)
    return bytes(out)


@pytest.mark.parametrize("bits,clear,put", [(16, 0x03FF, 0x03FF), (24, 0xFFFF, 0xFFFF), (32, 0xFFFF, 0xFFFF),
                                            (64, 0xFFFFFFFF, 0x20002000)])
@pytest.mark.parametrize("width,height", [(2**31 - 1, 2**31 - 1), (2**31 - 1, -2**31), (2**31 - 1, 1)])
def test_dimensions_whose_product_overflows(folder, bits, clear, put, width, height):
    data = bytearray(make(3, 2, bits, seed=bits).data)
    struct.pack_into("<ii", data, 18, width, height)
    r = outcome(folder, bytes(data))
    assert r.rc == 0
    assert read(folder) == one_huge_row(bytes(data), bits // 8, clear, put)


@pytest.mark.parametrize("offset", ["normal", "past the end"])
def test_colour_count_larger_than_the_file(folder, offset):
    """The colour table ends where the pixels begin; with the pixels past the
    end of the file, there is nothing to filter and the file is refused."""
    data = bytearray(make(9, 4, 8, palette_size=16, clr_used=2**32 - 1).data)
    if offset == "past the end":
        struct.pack_into("<I", data, 10, 2**32 - 1)
    start, = struct.unpack_from("<I", data, 10)
    expected = bytearray(data)
    for i in range(54, min(start, len(data)), 4):
        expected[i:i + 2] = b"\xff\xff"[:len(data) - i]
    r = outcome(folder, bytes(data))
    assert r.rc == (1 if start >= len(data) else 0)
    assert read(folder) == (EARLIER if r.rc else bytes(expected))


def test_concurrent_runs_never_mix_or_truncate(folder):
    """16 runs at once in one folder, 20 rounds. Every run succeeds or fails
    cleanly; a reader never sees anything but the complete copy (or, before
    the first round ends, no copy); no temporary file survives a round."""
    bmp = make(700, 300, 24, header=INFO, seed=7)  # 630 KB: long enough writes to overlap
    write(folder, INPUT, bmp.data)
    expected = bmp.filtered()
    seen_wrong = []
    stop = threading.Event()

    def reader():
        path = os.path.join(folder, OUTPUT)
        while not stop.is_set():
            try:
                with open(path, "rb") as f:
                    got = f.read()
            except FileNotFoundError:
                continue
            if got != expected:
                seen_wrong.append(len(got))

    watcher = threading.Thread(target=reader)
    watcher.start()
    try:
        for _ in range(20):
            runs = [subprocess.Popen(command(), cwd=folder, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE) for _ in range(16)]
            for p in runs:
                out, err = p.communicate(timeout=120)
                assert p.returncode in (0, 1), err
                assert out.decode().splitlines()[-1:] == [PROMPT], (p.returncode, out, err)
                if p.returncode == 0:
                    assert err == b""
                else:
                    assert err.decode().startswith("erreur : ") and err.count(b"\n") == 1, err
            assert read(folder) == expected
            assert leftovers(folder) == []
    finally:
        stop.set()
        watcher.join()
    assert seen_wrong == []


# What ends a run from outside: Ctrl-C (SIGINT), SIGTERM and SIGHUP (a
# closed terminal, a lost SSH connection) on POSIX systems; on Windows,
# Ctrl-C, which Wine delivers as SIGINT.
INTERRUPTIONS = [signal.SIGINT] if WINDOWS else [signal.SIGINT, signal.SIGTERM, signal.SIGHUP]


@pytest.mark.parametrize("signum", INTERRUPTIONS, ids=lambda s: signal.Signals(s).name)
def test_interrupted_run_leaves_old_or_complete_output(folder, signum):
    """An interruption while the temporary output is being written, and at
    random moments of a run on a 24 MiB image: each time no temporary file is
    left and the output is either the earlier one or the complete copy."""
    width, height = 4096, 2048
    head = b"BM" + struct.pack("<IHHI", 54 + width * 3 * height, 0, 0, 54)
    head += struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, 0, 2835, 2835, 0, 0)
    write(folder, INPUT, head + bytes(width * 3 * height))
    expected = head + b"\xff\xff\x00" * width * height
    start = time.perf_counter()
    assert run(folder).rc == 0
    duration = time.perf_counter() - start
    rnd = random.Random(3)
    caught_writing = 0
    for attempt in range(40):
        write(folder, OUTPUT, EARLIER)
        p = subprocess.Popen(command(), cwd=folder, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE)
        if attempt % 2 == 0:  # as soon as the temporary file shows
            while p.poll() is None and not leftovers(folder):
                pass
            caught_writing += bool(leftovers(folder))
        else:
            time.sleep(rnd.uniform(0, 1.2 * duration))
        p.send_signal(signum)
        _, err = p.communicate(timeout=120)
        # Windows ends a process on Ctrl-C with STATUS_CONTROL_C_EXIT, whose
        # low byte is 0x3A, Wine with 0; a signal that comes before Wine has
        # started the program ends Wine itself.
        assert p.returncode in ((0, 0x3A, -signum) if WINDOWS else (0, -signum)), (p.returncode, err)
        assert err == b"", err
        assert leftovers(folder) == []
        assert read(folder) in (EARLIER, expected)
    assert caught_writing > 0, "no signal fell while the temporary file existed"
