"""macOS, built here: zig's cross compiler (its own libc++ and macOS
headers, no Apple SDK) compiles main.cpp with the flags this build gives it,
for an Intel Mac and an Apple silicon one. Nothing of it runs here: the test
judges what the compiler said and what it made, a Mach-O executable of its
machine that asks the system for the flush to the disk (fcntl's
F_FULLFSYNC and F_BARRIERFSYNC) as well as fsync. A build that asks for
strict POSIX, where Apple's headers hide those commands, must keep them."""

import json
import os
import shlex
import struct
import subprocess

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ZIG = os.environ.get("FILTRE_BLEU_ZIG", "")
BUILD = os.environ.get("FILTRE_BLEU_BUILD", "")

MH_MAGIC_64, MH_EXECUTE, LC_CODE_SIGNATURE = 0xFEEDFACF, 2, 0x1D
BUILDS = [
    # target, defines the build adds, the Mach-O CPU type
    ("x86_64-macos", [], 0x01000007),
    ("aarch64-macos", [], 0x0100000C),
    ("aarch64-macos", ["-D_POSIX_C_SOURCE=200809L"], 0x0100000C),
    ("x86_64-macos", ["-D_XOPEN_SOURCE=700"], 0x01000007),
]


def flags_of_this_build():
    """The compile flags CMake gives main.cpp in this build, from its
    compile_commands.json: the compiler, the output and the source left out."""
    with open(os.path.join(BUILD, "compile_commands.json")) as f:
        entry = next(e for e in json.load(f) if os.path.basename(e["file"]) == "main.cpp")
    words = shlex.split(entry["command"])[1:]
    kept = []
    skip = False
    for w in words:
        if skip:
            skip = False
        elif w == "-o":
            skip = True
        elif w != "-c" and os.path.basename(w) != "main.cpp":
            kept.append(w)
    return kept


def load_commands(data):
    magic, cputype, _, filetype, ncmds, _, _, _ = struct.unpack_from("<IiiIIIII", data, 0)
    at, commands = 32, []
    for _ in range(ncmds):
        cmd, size = struct.unpack_from("<II", data, at)
        commands.append(cmd)
        at += size
    return magic, cputype, filetype, commands


@pytest.mark.parametrize("target,defines,cpu", BUILDS, ids=[" ".join([t, *d]) for t, d, _ in BUILDS])
def test_built_for_macos_with_its_flush(tmp_path, target, defines, cpu):
    if not ZIG or not os.path.exists(ZIG):
        pytest.fail("zig is not installed: script/test installs it from the npm registry")
    flags = flags_of_this_build()
    assert "-Werror" in flags and "-Wall" in flags, flags
    out = str(tmp_path / "filtre_bleu")
    env = dict(os.environ, ZIG_GLOBAL_CACHE_DIR=os.path.join(BUILD, "zig-cache"),
               ZIG_LOCAL_CACHE_DIR=str(tmp_path / "cache"))
    done = subprocess.run([ZIG, "c++", "-target", target, *flags, *defines, "-o", out,
                           os.path.join(ROOT, "main.cpp")], capture_output=True, text=True, timeout=900, env=env)
    assert (done.returncode, done.stderr) == (0, ""), done
    with open(out, "rb") as f:
        data = f.read()
    magic, cputype, filetype, commands = load_commands(data)
    assert (magic, cputype, filetype) == (MH_MAGIC_64, cpu, MH_EXECUTE)
    if target.startswith("aarch64"):  # Apple silicon runs no unsigned code
        assert LC_CODE_SIGNATURE in commands
    imported = subprocess.run(["llvm-nm", "-u", out], capture_output=True, text=True, check=True).stdout.split()
    assert {"_fcntl", "_fsync", "_rename"} - set(imported) == set()
