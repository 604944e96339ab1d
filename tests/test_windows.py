"""What only the Windows build has: a program that starts from the Explorer
with no DLL beside it, and an earlier output that Windows will not let be
replaced. Runs under Wine."""

import os
import stat
import subprocess

import pytest

from conftest import INPUT, OUTPUT, PROGRAM, WINDOWS, assert_filtered, emulated, pil_bmp, read, read_until, run, write

pytestmark = pytest.mark.skipif(not WINDOWS, reason="the Windows build only")

EARLIER = b"an earlier output, to be kept byte for byte"
# DLLs that every Windows installation has in its system folder.
SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll", "user32.dll", "advapi32.dll", "ntdll.dll"}


def pe_description():
    done = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", PROGRAM], capture_output=True, text=True, check=True)
    return done.stdout


def test_a_console_program_for_x86_64_that_needs_no_dll_beside_it():
    """Double-clicked, a console-subsystem program gets a console window of
    its own, which the closing prompt holds open."""
    text = pe_description()
    assert "file format pei-x86-64" in text
    subsystem = [line for line in text.splitlines() if line.startswith("Subsystem")]
    assert subsystem and "(Windows CUI)" in subsystem[0], subsystem
    dlls = {line.split(":", 1)[1].strip().lower() for line in text.splitlines() if "DLL Name:" in line}
    assert dlls and dlls <= SYSTEM_DLLS, dlls


def test_read_only_earlier_output_is_kept_and_said_so(folder):
    data = pil_bmp(9, 4)
    write(folder, INPUT, data)
    path = write(folder, OUTPUT, EARLIER)
    os.chmod(path, stat.S_IRUSR | stat.S_IRGRP | stat.S_IROTH)  # Wine shows it as read-only
    try:
        r = run(folder)
        assert r.rc == 1
        assert r.err == ["erreur : impossible de remplacer ballon_bleu.BMP : fichier en lecture seule"]
        assert read(folder) == EARLIER
    finally:
        os.chmod(path, 0o644)
    assert run(folder).rc == 0
    assert_filtered(data, read(folder))


def test_output_held_open_by_another_program(folder):
    data = pil_bmp(9, 4)
    write(folder, INPUT, data)
    write(folder, OUTPUT, EARLIER)
    holder = subprocess.Popen(emulated([os.environ["FILTRE_BLEU_TENIR"], OUTPUT]), cwd=folder,
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        read_until(holder.stdout, "tenu")
        r = run(folder)
        assert r.rc == 1
        assert r.err == ["erreur : impossible de remplacer ballon_bleu.BMP : fichier utilise par un autre programme"]
        assert read(folder) == EARLIER
    finally:
        holder.stdin.close()
        holder.wait(timeout=60)
    assert run(folder).rc == 0
    assert_filtered(data, read(folder))
