"""What only the Windows build has: a program that starts from the Explorer
with no DLL beside it, and an earlier output that Windows will not let be
replaced. Runs under Wine."""

import os
import re
import select
import stat
import struct
import subprocess
import time

import pytest

from conftest import (EMULATOR, FAILED, INPUT, OUTPUT, PROGRAM, PROMPT, WINDOWS, assert_filtered, command,
                      emulated, not_found_in, pil_bmp, read, read_until, run, words_of_the_table, write)

pytestmark = pytest.mark.skipif(not WINDOWS, reason="the Windows build only")
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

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


def resources():
    """The .exe's resources as Windows reads them: version details, manifest,
    and the sizes of its icon."""
    pefile = pytest.importorskip("pefile")
    pe = pefile.PE(PROGRAM)
    strings = {}
    for info in pe.FileInfo:
        for block in info:
            if block.Key == b"StringFileInfo":
                for table in block.StringTable:
                    strings[table.LangID.decode()] = {k.decode(): v.decode() for k, v in table.entries.items()}
    found = {}
    for kind in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        for item in kind.directory.entries:
            for language in item.directory.entries:
                at = language.data.struct
                found.setdefault(kind.id, []).append(pe.get_data(at.OffsetToData, at.Size))
    return pe.VS_FIXEDFILEINFO[0], strings, found


def icon_sizes(group):
    """Widths and heights listed in an icon group (0 stands for 256)."""
    count, = struct.unpack_from("<H", group, 4)
    return sorted((w or 256, h or 256) for w, h in (struct.unpack_from("<BB", group, 6 + 14 * i)
                                                       for i in range(count)))


def project_version():
    """The version CTest passes on, else the one project() sets (the hosted
    runners start pytest themselves)."""
    if os.environ.get("FILTRE_BLEU_VERSION"):
        return os.environ["FILTRE_BLEU_VERSION"]
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        return re.search(r"^project\(filtre_bleu VERSION ([0-9.]+)", f.read(), re.M).group(1)


def test_properties_show_the_version_and_the_names():
    version = project_version()
    fixed, strings, _ = resources()
    numbers = [fixed.FileVersionMS >> 16, fixed.FileVersionMS & 0xFFFF, fixed.FileVersionLS >> 16,
               fixed.FileVersionLS & 0xFFFF]
    assert numbers == [int(n) for n in version.split(".")] + [0]
    assert list(strings) == ["040C04B0"]  # French, Unicode
    details = strings["040C04B0"]
    assert details["FileVersion"] == details["ProductVersion"] == version
    assert details["ProductName"] == details["InternalName"] == "filtre_bleu"
    assert details["OriginalFilename"] == "filtre_bleu.exe"
    with open(os.path.join(ROOT, "LICENSE")) as f:
        assert details["LegalCopyright"] == next(l.strip() for l in f if l.startswith("Copyright "))
    with open(os.path.join(ROOT, "cmake", "copyright")) as f:
        assert "Upstream-Name: " + details["CompanyName"] + "\n" in f.read()
    assert "filtre bleu" in details["FileDescription"]


def test_manifest_and_icon():
    _, _, found = resources()
    RT_ICON, RT_GROUP_ICON, RT_MANIFEST = 3, 14, 24
    manifest, = found[RT_MANIFEST]
    assert b'level="asInvoker"' in manifest
    assert manifest.count(b"<supportedOS ") == 4  # Windows 7, 8, 8.1, 10 and 11
    group, = found[RT_GROUP_ICON]
    assert icon_sizes(group) == [(16, 16), (24, 24), (32, 32), (48, 48), (256, 256)]
    assert len(found[RT_ICON]) == 5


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


def hold(folder, name, *until):
    """The helper holding `name` open with no sharing, once it says so."""
    holder = subprocess.Popen(emulated([os.environ["FILTRE_BLEU_TENIR"], name, *until]), cwd=folder,
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    read_until(holder.stdout, "tenu")
    return holder


def test_input_held_by_another_program(folder):
    """An image editor may hold ballon.BMP open, sharing nothing."""
    write(folder, INPUT, pil_bmp(9, 4))
    write(folder, OUTPUT, EARLIER)
    holder = hold(folder, INPUT)
    try:
        r = run(folder)
    finally:
        holder.stdin.close()
        holder.wait(timeout=60)
    assert r.rc == 1
    assert r.out[0] == FAILED
    assert r.err == ["erreur : impossible d'ouvrir ballon.BMP : fichier utilise par un autre programme"]
    assert read(folder) == EARLIER


# How long the helper holds the earlier output once the run's temporary file
# shows: a moment, as a virus scanner does, which the run waits out; and
# longer than the run's retries last, which it reports.
MOMENTS = [("50 ms", 50, 0), ("2 s", 2000, 1)]


@pytest.mark.parametrize("held,ms,rc", MOMENTS, ids=[m[0] for m in MOMENTS])
def test_output_held_for_a_moment(folder, held, ms, rc):
    data = pil_bmp(9, 4)
    write(folder, INPUT, data)
    write(folder, OUTPUT, EARLIER)
    holder = hold(folder, OUTPUT, OUTPUT + ".*.tmp", str(ms))
    try:
        r = run(folder)
    finally:
        holder.stdin.close()
        held_until_the_copy = holder.wait(timeout=60)
    assert held_until_the_copy == 0, "the run's temporary file never showed"
    assert r.rc == rc, r
    if rc == 0:
        assert r.err == []
        assert_filtered(data, read(folder))
    else:
        assert r.err == ["erreur : impossible de remplacer ballon_bleu.BMP : fichier utilise par un autre programme"]
        assert read(folder) == EARLIER


def test_output_held_open_by_another_program(folder):
    data = pil_bmp(9, 4)
    write(folder, INPUT, data)
    write(folder, OUTPUT, EARLIER)
    holder = hold(folder, OUTPUT)
    try:
        r = run(folder)
        assert r.rc == 1
        assert r.err == ["erreur : impossible de remplacer ballon_bleu.BMP : fichier utilise par un autre programme"]
        assert read(folder) == EARLIER
    finally:
        holder.stdin.close()
        holder.wait(timeout=60)
    assert run(folder).rc == 0
    assert_filtered(data, read(folder))


# A user's folders, in any script; the near names as Explorer leaves them.
USERS_FOLDER = os.path.join("Zoé", "Téléchargements", "画像")
NEAR = ["ballon (1).BMP", "ballon.BMP.bmp"]
NEAR_SHOWN = ' (noms proches : "ballon.BMP.bmp", "ballon (1).BMP")'


def users_folder(tmp_path):
    folder = os.path.join(str(tmp_path), USERS_FOLDER)
    os.makedirs(folder)
    for name in NEAR:
        write(folder, name, b"")
    return folder


def test_a_folder_in_any_script_through_a_pipe(tmp_path):
    """Redirected to a file or a pipe, the names are UTF-8."""
    folder = users_folder(tmp_path)
    r = run(folder, others=NEAR)
    assert r.err == [not_found_in(folder) + NEAR_SHOWN]


def as_shown(terminal_output):
    """What a terminal shows of Wine's console output, lines joined: its
    moves one column on stand for spaces, its other sequences do nothing."""
    text = re.sub(rb"\x1b\[(\d*)C", lambda m: b" " * int(m.group(1) or 1), terminal_output)
    return re.sub(rb"\x1b\[[0-9;?]*[A-Za-z]|[\r\n]", b"", text)


@pytest.mark.skipif(not EMULATOR, reason="Wine gives a console on a terminal; a Windows runner has none to read")
def test_a_folder_in_any_script_on_a_console(tmp_path):
    """On a console the names are written as UTF-16, which the console shows
    whatever its code page; Wine's console on a terminal turns them into the
    terminal's UTF-8, with its own cursor moves and line breaks."""
    import pty
    folder = users_folder(tmp_path)
    pid, terminal = pty.fork()
    if pid == 0:  # the child: never back into pytest
        try:
            os.chdir(folder)
            os.execvp(command()[0], command())
        finally:
            os._exit(127)
    seen, deadline = b"", time.monotonic() + 30
    try:
        while PROMPT.encode() not in as_shown(seen):
            ready, _, _ = select.select([terminal], [], [], max(deadline - time.monotonic(), 0))
            if not ready:
                pytest.fail(f"no prompt within 30 s; seen: {seen!r}")
            try:
                seen += os.read(terminal, 65536)
            except OSError:
                break
        os.write(terminal, b"\r")
    finally:
        try:
            os.kill(pid, 9)
        except ProcessLookupError:
            pass
        os.waitpid(pid, 0)
        os.close(terminal)
    line = not_found_in(folder) + NEAR_SHOWN
    assert line.encode() in as_shown(seen), seen


def test_each_windows_code_gets_the_words_its_table_gives():
    """Wine cannot make a full quota, a refused logon or a code unknown to
    the program happen: each code of the documents' table goes through the
    program's own path from a code to the words, built with it."""
    rows = words_of_the_table("Windows codes", r"(\d+)")
    done = subprocess.run(emulated([os.environ["FILTRE_BLEU_DIRE_RAISON"], *(code for code, _ in rows)]),
                          capture_output=True, timeout=120)
    assert done.returncode == 0, done
    said = done.stdout.decode("ascii").splitlines()
    assert said == [f"{code} {words}" for code, words in rows]


def test_a_failure_that_set_no_windows_code_takes_the_c_librarys_reason():
    """A write of the C library that fails with no Windows code set (the
    code forgotten before it, SetLastError(0)): its reason is the C
    library's errno, ENOSPC a full disk, as docs/failures.md says."""
    done = subprocess.run(emulated([os.environ["FILTRE_BLEU_DIRE_RAISON"], "sans-code:ENOSPC", "sans-code:EACCES"]),
                          capture_output=True, timeout=120)
    assert done.returncode == 0, done
    assert done.stdout.decode("ascii").splitlines() == ["sans-code:ENOSPC disque plein",
                                                        "sans-code:EACCES acces refuse"]
