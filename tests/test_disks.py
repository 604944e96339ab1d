"""Real file systems, each in a loop-mounted image made for the test: the power
cut to them at chosen moments of a run, and the file systems where users keep
their images.

A power cut is made as the file systems' own test suites make one: XFS and
ext4 are shut down with no flush of their journal (`xfs_io -x -c shutdown`),
then mounted again. btrfs refuses that call, so its image lives on an XFS
that shares blocks between files (reflink) and is looped with direct I/O:
a copy of the image made at the moment of the cut (`cp --reflink=always`)
is what the disk held then, and is mounted to look.

After any cut, `ballon_bleu.BMP` is whole: the earlier copy, if the cut came
before the program put the new one in place; the new one, if the program
had ended. Never empty, never torn.
"""

import contextlib
import os
import shutil
import subprocess
import sys

import pytest

from conftest import (INPUT, OUTPUT, QEMU, SANITIZED, WINDOWS, as_a_shell_starts_it, command, held, noise, plain_image,
                      read, run, write)

# 6 MiB: a copy that takes the file system some time to write.
IMAGE, FILTERED = plain_image(2048, 1024, 23)
EARLIER = noise(3 << 20, 29)

MKFS = {
    "ext4": ["mkfs.ext4", "-q", "-F"],
    "xfs": ["mkfs.xfs", "-q", "-f"],
    "btrfs": ["mkfs.btrfs", "-q", "-f"],
    "ntfs": ["mkfs.ntfs", "-Q", "-F", "-q"],
    "exfat": ["mkfs.exfat"],
}
# The FUSE ones mount through their own programs.
MOUNT = {"ntfs": ["ntfs-3g"], "exfat": ["mount.exfat-fuse"]}
SIZE = {"xfs": 320 << 20, "btrfs": 256 << 20}  # their smallest; 96 MiB for the rest

pytestmark = pytest.mark.skipif(
    sys.platform != "linux" or os.geteuid() != 0,
    reason="loop mounts need Linux and root")


def sh(*argv, check=True):
    done = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
    if check and done.returncode != 0:
        raise RuntimeError(f"{' '.join(argv)}: {done.stderr.strip()}")
    return done


def require(kind):
    tool = (MOUNT.get(kind) or MKFS[kind])[0]
    if shutil.which(MKFS[kind][0]) is None or shutil.which(tool) is None:
        pytest.fail(f"{MKFS[kind][0]} or {tool} is missing: script/test installs them")


def mount(kind, image, where, direct_io=False):
    """Loops `image` and mounts it at `where`; returns the loop device. A
    machine that refuses loop mounts skips the test."""
    os.makedirs(where, exist_ok=True)
    looped = sh("losetup", "--find", "--show", *(["--direct-io=on"] if direct_io else []), image, check=False)
    if looped.returncode != 0:
        pytest.skip("this machine refuses loop devices: " + looped.stderr.strip())
    device = looped.stdout.strip()
    done = sh(*(MOUNT.get(kind) or ["mount"]), device, where, check=False)
    if done.returncode != 0:
        sh("losetup", "-d", device, check=False)
        pytest.skip(f"this machine refuses to mount {kind} from a loop device: " + done.stderr.strip())
    return device


def unmount(where, device):
    sh("umount", where, check=False)
    if sh("findmnt", where, check=False).returncode == 0:
        sh("umount", "-l", where, check=False)
    sh("losetup", "-d", device, check=False)


def make_image(kind, image, options=()):
    require(kind)
    with open(image, "wb") as f:
        f.truncate(SIZE.get(kind, 96 << 20))
    sh(*MKFS[kind], *options, image)


@contextlib.contextmanager
def filesystem(kind, base, direct_io=False, options=()):
    """A fresh file system of `kind` in an image under `base` (made with the
    mkfs `options`), mounted; yields (image, mount point, folder in it where
    the run takes place)."""
    image = os.path.join(base, kind + ".img")
    make_image(kind, image, options)
    where = os.path.join(base, "mnt-" + kind)
    device = mount(kind, image, where, direct_io)
    try:
        folder = os.path.join(where, "images")
        os.mkdir(folder)
        yield image, where, folder
    finally:
        unmount(where, device)


def prepare(folder, earlier=True):
    """The input and an earlier copy, written and synced."""
    write(folder, INPUT, IMAGE)
    if earlier:
        write(folder, OUTPUT, EARLIER)
    os.sync()


def another_program_flushes(where):
    """What editors, browsers and databases do all the time: a file of their
    own written and flushed, on the same disk."""
    with open(os.path.join(where, "another-program"), "wb") as f:
        f.write(b"saved")
        f.flush()
        os.fsync(f.fileno())


# ---------------------------------------------------------------- power cuts

MOMENTS = {
    # moment: what ballon_bleu.BMP must hold after the cut
    "after the run, another program's flush": FILTERED,
    "at once after exit 0": FILTERED,
    "held at the flush": EARLIER,
    "held at the rename": EARLIER,
}
# Wine renames in its server, which the helper cannot hold, and does not
# write a replace through: after the run, only a flush of the disk's journal
# (another program's) brings the rename to the disk.
WINE_MOMENTS = ["after the run, another program's flush", "held at the flush"]
CUTS = {"ext4": "shutdown", "xfs": "shutdown", "btrfs": "snapshot"}


def run_until(moment, folder, where, marker):
    """Runs the program to `moment`; returns the process still held there, or
    None once it has ended with status 0."""
    if moment.startswith("held at the "):
        if SANITIZED:
            pytest.skip("AddressSanitizer must come first among preloaded libraries")
        if QEMU:
            pytest.skip("under qemu-user the preloaded helper would hold the emulator, not the program")
        return held(folder, "fsync" if moment.endswith("flush") else "rename", marker)
    done = subprocess.run(command(), cwd=folder, stdin=subprocess.DEVNULL, capture_output=True, timeout=120,
                          preexec_fn=as_a_shell_starts_it)
    assert (done.returncode, done.stderr) == (0, b""), done
    if moment.startswith("after the run, another"):
        another_program_flushes(where)
    return None


def end(process):
    if process is not None:
        process.kill()
        process.wait(timeout=30)


@pytest.mark.parametrize("moment", MOMENTS)
@pytest.mark.parametrize("kind", CUTS)
def test_a_power_cut_leaves_a_whole_copy(tmp_path, kind, moment):
    if WINDOWS and (kind != "xfs" or moment not in WINE_MOMENTS):
        pytest.skip("the Windows program is cut on XFS, after its run and at its flush")
    marker = str(tmp_path / "held")
    if CUTS[kind] == "shutdown":
        with filesystem(kind, str(tmp_path)) as (image, where, folder):
            prepare(folder)
            process = run_until(moment, folder, where, marker)
            try:
                done = sh("xfs_io", "-x", "-c", "shutdown", where, check=False)
                if done.returncode != 0:
                    pytest.skip(f"{kind} refuses the shutdown here: {done.stderr.strip()}")
            finally:
                end(process)
        after = image
    else:
        # The host XFS shares blocks, so that the copy of the image is made
        # at once, at the moment of the cut.
        host_image = str(tmp_path / "host.img")
        make_image("xfs", host_image)
        host = str(tmp_path / "host")
        host_device = mount("xfs", host_image, host)
        try:
            after = os.path.join(host, "cut.img")
            with filesystem(kind, host, direct_io=True) as (image, where, folder):
                prepare(folder)
                process = run_until(moment, folder, where, marker)
                try:
                    done = sh("cp", "--reflink=always", image, after, check=False)
                    if done.returncode != 0:
                        pytest.skip("the host XFS cannot share blocks: " + done.stderr.strip())
                finally:
                    end(process)
            sh("btrfs", "device", "scan", "--forget", check=False)
            after_device = mount(kind, after, str(tmp_path / "after"))
            try:
                kept = read(os.path.join(str(tmp_path / "after"), "images"))
            finally:
                unmount(str(tmp_path / "after"), after_device)
        finally:
            unmount(host, host_device)
    if CUTS[kind] == "shutdown":
        where = str(tmp_path / "after")
        device = mount(kind, after, where)
        try:
            kept = read(os.path.join(where, "images"))
        finally:
            unmount(where, device)
    expected = MOMENTS[moment]
    assert kept == expected, (f"{len(kept)} bytes, the earlier copy: {kept == EARLIER}, "
                              f"the new one: {kept == FILTERED}")


# ---------------------------------------------------------------- where users keep images

@pytest.mark.parametrize("kind", MKFS)
def test_the_file_systems_users_keep_images_on(tmp_path, kind):
    """A first run, then a run that replaces the copy, each with no message:
    the FUSE ones (NTFS by ntfs-3g, exFAT) may decline to flush a folder,
    which is no failure."""
    with filesystem(kind, str(tmp_path)) as (_, _, folder):
        prepare(folder, earlier=False)
        for _ in range(2):
            r = run(folder)
            assert (r.rc, r.err) == (0, []), r
            assert read(folder) == FILTERED


# ---------------------------------------------------------------- a disk that runs out

def fill_up(folder, where):
    """The file system of `where`, full but for 1 MiB."""
    free = os.statvfs(where).f_bavail * os.statvfs(where).f_frsize
    with open(os.path.join(folder, "keep-filler"), "wb") as f:
        os.posix_fallocate(f.fileno(), 0, free - (1 << 20))
    os.sync()


def limit_by_quota(folder, where):
    """A btrfs quota on the folder's subvolume: 3 MiB more than it holds."""
    sh("btrfs", "quota", "enable", where)
    sh("btrfs", "qgroup", "limit", "12M", folder)
    os.sync()


RUN_OUT = [
    # case, file system, how, the reason
    ("full disk", "ext4", fill_up, "disque plein"),
    ("quota", "btrfs", limit_by_quota, "quota de disque depasse, liberer de la place"),
]


@pytest.mark.parametrize("case,kind,how,reason", RUN_OUT, ids=[r[0] for r in RUN_OUT])
def test_a_disk_that_runs_out_keeps_the_earlier_copy(tmp_path, case, kind, how, reason):
    """No room for the copy, on a real file system: a full disk, and a quota
    as school and university accounts have. One line that says which, the
    earlier copy as it was, nothing left behind."""
    if WINDOWS and case == "quota":
        pytest.skip("Wine maps no Windows code to a quota (its server: \"can't map error: Disk quota exceeded\")")
    with filesystem(kind, str(tmp_path)) as (_, where, folder):
        if case == "quota":
            os.rmdir(folder)
            sh("btrfs", "subvolume", "create", folder)
        prepare(folder)
        how(folder, where)
        r = run(folder)
        assert r.rc == 1, r
        assert r.err == ["erreur : ecriture de ballon_bleu.BMP impossible : " + reason], r
        assert read(folder) == EARLIER


# ---------------------------------------------------------------- a listing without the entries' types

def test_folders_stay_out_of_the_near_names_where_the_listing_gives_no_types(tmp_path):
    """An ext4 made without its file-type feature lists every entry as of
    unknown type, as some network and older file systems do: the program
    asks the file system, and a folder of a near name is still no file."""
    if WINDOWS:
        pytest.skip("Windows gives every entry's attributes with its name")
    with filesystem("ext4", str(tmp_path), options=["-O", "^filetype"]) as (_, _, folder):
        os.mkdir(os.path.join(folder, "ballon.bmp"))
        write(folder, "ballon (1).BMP", b"not the input")
        r = run(folder, others=["ballon.bmp", "ballon (1).BMP"])
        assert r.err == [f'erreur : impossible d\'ouvrir ballon.BMP : fichier introuvable dans le dossier '
                         f'"{folder}" (noms proches : "ballon (1).BMP")']
        # Under qemu-user, strace would see the emulator's calls; under
        # ptrace, LeakSanitizer cannot run at all.
        if QEMU or SANITIZED or shutil.which("strace") is None:
            return
        # The file system asked, and failing on that entry: nothing tells
        # that it is a folder, so it is named with the others. The call is
        # found by a first run's log, as strace's path filter does not see
        # a name relative to the listing's descriptor.
        log = str(tmp_path / "fstatat.log")
        run(folder, others=["ballon.bmp", "ballon (1).BMP"],
            prefix=["strace", "-f", "-qq", "-o", log, "-e", "trace=newfstatat"])
        with open(log) as f:
            calls = [line for line in f if "newfstatat(" in line]
        nth = next(i + 1 for i, line in enumerate(calls) if '"ballon.bmp"' in line)
        r = run(folder, others=["ballon.bmp", "ballon (1).BMP"],
                prefix=["strace", "-f", "-qq", "-o", "/dev/null", "-e", f"inject=newfstatat:error=EIO:when={nth}"])
        assert r.err == [f'erreur : impossible d\'ouvrir ballon.BMP : fichier introuvable dans le dossier '
                         f'"{folder}" (noms proches : "ballon.bmp", "ballon (1).BMP")']
