"""Failures as users meet them: without root's rights, under a shell's signals,
and with the system's calls failed one at a time or at random.

Whatever fails, a run ends in one of two ways: exit 0 with the exact copy; or
exit 1 with one `erreur : ` line and the earlier output byte for byte as it
was. It never dies by a signal or an abort, never hangs, and never leaves its
temporary file behind. (The file-size limits of test_run.py run with SIGXFSZ
at its default too: `run` starts the program as a shell does.)
"""

import contextlib
import errno
import os
import platform
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time

import pytest

from bmpmake import make
from conftest import (FAILED, INPUT, NOT_LOADED, OUTPUT, PROGRAM, PROMPT, QEMU, SANITIZED, WINDOWS, as_a_shell_starts_it, assert_filtered,
                      command, first_bytes_shown, header_lines, held, leftovers, plain_image, read, read_until, remember, run,
                      words_of_the_table, write)

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
EARLIER = b"an earlier output, to be kept byte for byte"
SMALL = make(37, 11, 24, seed=5)


# 3 MiB, 1024 wide: large enough for the buffer on huge pages.
BIG = plain_image(1024, 1024, 17)
IMAGES = {"small": (SMALL.data, SMALL.filtered()), "3 MiB": BIG}


def test_the_byte_models_agree_with_the_decoder(folder):
    """The expected copies below are byte models: a decoder confirms them once."""
    for data, expected in IMAGES.values():
        assert_filtered(data, expected)


# ---------------------------------------------------------------- without root's rights

ACCESS_REFUSED = "acces refuse"


@pytest.fixture
def open_folder():
    """A scratch folder an unprivileged user may enter, with a copy of the
    program there: pytest's own folders are root's alone."""
    base = tempfile.mkdtemp(prefix="filtre_bleu-")
    os.chmod(base, 0o755)
    program = os.path.join(base, os.path.basename(PROGRAM))
    shutil.copy2(PROGRAM, program)
    folder = os.path.join(base, "dossier")
    os.mkdir(folder)
    try:
        yield folder, program
    finally:
        os.chmod(folder, 0o755)
        shutil.rmtree(base)


def unprivileged():
    """Runs the program as an ordinary user: nobody where the suite is root."""
    if os.geteuid() != 0:
        return []
    return ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]


PERMISSIONS = [
    # case, input mode, folder mode, whose the earlier output is, the line
    ("unreadable input", 0o000, 0o777, "root",
     "erreur : impossible d'ouvrir ballon.BMP : " + ACCESS_REFUSED),
    ("folder where the copy cannot be made", 0o644, 0o555, "root",
     "erreur : impossible de creer un fichier temporaire pour ballon_bleu.BMP : " + ACCESS_REFUSED),
    ("no earlier output, folder where the copy cannot be made", 0o644, 0o555, None,
     "erreur : impossible de creer un fichier temporaire pour ballon_bleu.BMP : " + ACCESS_REFUSED),
    # sticky, as /tmp: the copy can be made, but another user's file not replaced
    ("earlier output of another user in a sticky folder", 0o644, 0o1777, "root",
     "erreur : impossible de remplacer ballon_bleu.BMP : " + ACCESS_REFUSED),
]


@pytest.mark.skipif(WINDOWS, reason="Wine runs only as the owner of its prefix")
@pytest.mark.parametrize("case,input_mode,folder_mode,earlier,line", PERMISSIONS, ids=[p[0] for p in PERMISSIONS])
def test_what_the_user_may_not_do(open_folder, case, input_mode, folder_mode, earlier, line):
    folder, program = open_folder
    if earlier == "root" and os.geteuid() != 0 and folder_mode & stat.S_ISVTX:
        pytest.skip("another user's file needs root to set up")
    data = SMALL.data
    os.chmod(write(folder, INPUT, data), input_mode)
    if earlier:
        write(folder, OUTPUT, EARLIER)
    os.chmod(folder, folder_mode)
    r = run(folder, program=program, prefix=unprivileged())
    assert r.rc == 1
    assert r.out == ([FAILED, PROMPT] if input_mode == 0 else header_lines(data))
    assert r.err == [line]
    if earlier:
        assert read(folder) == EARLIER
    else:
        assert not os.path.lexists(os.path.join(folder, OUTPUT))


# ---------------------------------------------------------------- signals at the prompt and at the flush

needs_the_helper = pytest.mark.skipif(
    SANITIZED or QEMU or sys.platform != "linux",
    reason="the helper that holds the run is preloaded on Linux; AddressSanitizer must come first among preloaded "
           "libraries; under qemu-user it would hold the emulator, not the program")

# Ctrl-C, SIGTERM, and SIGHUP when the terminal is closed or the SSH
# connection lost; on Windows Ctrl-C, which Wine delivers as SIGINT.
INTERRUPTIONS = [signal.SIGINT] if WINDOWS else [signal.SIGINT, signal.SIGTERM, signal.SIGHUP]


@pytest.mark.parametrize("signum", INTERRUPTIONS, ids=lambda s: signal.Signals(s).name)
def test_interruption_at_the_prompt_ends_the_run_and_keeps_the_copy(folder, signum):
    """An interruption while the program waits for Enter, standard input
    still open: the run ends at once by that signal, and the copy already in
    place stays whole."""
    write(folder, INPUT, SMALL.data)
    write(folder, OUTPUT, EARLIER)
    p = subprocess.Popen(command(), cwd=folder, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, preexec_fn=as_a_shell_starts_it)
    try:
        read_until(p.stdout, PROMPT)
        p.send_signal(signum)
        try:
            rc = p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            pytest.fail("the run went on waiting after the signal")
        err = p.stderr.read()
    finally:
        p.kill()
        p.wait()
        p.stdin.close()
    # Windows ends a process on Ctrl-C with STATUS_CONTROL_C_EXIT, Wine with 0.
    assert rc in ((0, 0x3A, -signum) if WINDOWS else (-signum,)), rc
    assert err == b"", err
    assert read(folder) == SMALL.filtered()
    assert leftovers(folder) == []


# Ctrl-\ too (SIGQUIT), whose default would write a core file: none is let here.
AT_THE_FLUSH = INTERRUPTIONS + ([] if WINDOWS else [signal.SIGQUIT])


def without_core():
    import resource
    as_a_shell_starts_it()
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


@needs_the_helper
@pytest.mark.parametrize("signum", AT_THE_FLUSH, ids=lambda s: signal.Signals(s).name)
def test_interruption_at_the_flush_keeps_the_earlier_copy(folder, signum):
    """An interruption while the copy is being flushed to the disk (the run
    held there by the preloaded helper): the run ends by that signal, its
    temporary file removed, the earlier copy as it was."""
    write(folder, INPUT, SMALL.data)
    write(folder, OUTPUT, EARLIER)
    p = held(folder, "fsync", folder + ".held", preexec=without_core)
    p.send_signal(signum)
    try:
        rc = p.wait(timeout=10)
    except subprocess.TimeoutExpired:
        p.kill()
        pytest.fail("the run went on after the signal")
    err = p.stderr.read()
    assert rc in ((0, 0x3A, -signum) if WINDOWS else (-signum,)), (rc, err)
    assert err == b"", err
    assert read(folder) == EARLIER
    assert leftovers(folder) == []


@pytest.mark.skipif(WINDOWS, reason="Wine creates files in its server, where the helper cannot hold them")
@needs_the_helper
def test_an_interruption_while_the_create_is_refused_removes_nothing_of_another(folder):
    """Held in the create of its temporary file, the run is interrupted, and
    the create refused: another run has just made a file of that name. The
    interruption waits for the create, and removes nothing that the run did
    not make."""
    write(folder, INPUT, SMALL.data)
    write(folder, OUTPUT, EARLIER)
    marker = folder + ".held"
    p = held(folder, "open", marker)
    try:
        with open(marker) as f:
            name = os.path.basename(f.read())
        assert name.endswith(".tmp"), name
        write(folder, name, b"another run's copy")
        p.send_signal(signal.SIGTERM)
        os.unlink(marker)
        assert (p.wait(timeout=30), p.stderr.read()) == (-signal.SIGTERM, b"")
    finally:
        p.kill()
        p.wait()
    assert read(folder, name) == b"another run's copy"
    assert read(folder) == EARLIER
    assert leftovers(folder) == [name]


def ignoring(signum):
    """What runs before the program as nohup (SIGHUP) or a shell script's
    `cmd &` (SIGINT) starts it: that signal ignored, which exec keeps."""
    def start():
        as_a_shell_starts_it()
        signal.signal(signum, signal.SIG_IGN)
    return start


def still_running(p, what):
    """The run has not ended of the signal just sent: a signal that kills is
    delivered at once, and a second is more than a run waits for one."""
    try:
        rc = p.wait(timeout=1)
    except subprocess.TimeoutExpired:
        return
    pytest.fail(f"the run ended {what} (status {rc})")


def waits_for_enter(folder, argv, preexec, at_the_prompt, what):
    """Started by `argv`, the run reaches its prompt, meets `at_the_prompt`,
    and still waits for ENTREE; given it, it ends well, the copy in place."""
    p = subprocess.Popen(argv, cwd=folder, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         preexec_fn=preexec)
    try:
        read_until(p.stdout, PROMPT)
        at_the_prompt(p)
        still_running(p, what)
        p.stdin.write(b"\n")
        p.stdin.close()
        assert p.wait(timeout=10) == 0
        assert p.stderr.read() == b""
    finally:
        p.kill()
        p.wait()
    assert read(folder) == SMALL.filtered()


# As nohup starts the program, and a shell script's `cmd &`.
IGNORED = [signal.SIGHUP, signal.SIGINT]
posix_signals = pytest.mark.skipif(WINDOWS, reason="Windows has no signals to ignore at the start")


@posix_signals
@pytest.mark.parametrize("signum", IGNORED, ids=lambda s: signal.Signals(s).name)
def test_a_signal_ignored_at_the_start_stays_ignored_at_the_prompt(folder, signum):
    write(folder, INPUT, SMALL.data)
    waits_for_enter(folder, command(), ignoring(signum), lambda p: p.send_signal(signum),
                    "of an ignored signal at the prompt")


@posix_signals
@needs_the_helper
@pytest.mark.parametrize("signum", IGNORED, ids=lambda s: signal.Signals(s).name)
def test_a_signal_ignored_at_the_start_stays_ignored_at_the_flush(folder, signum):
    """The run held at its flush, sent the ignored signal, then let go: it
    ends as if nothing had come, the new copy in place."""
    write(folder, INPUT, SMALL.data)
    write(folder, OUTPUT, EARLIER)
    marker = folder + ".held"
    p = held(folder, "fsync", marker, preexec=ignoring(signum))
    try:
        p.send_signal(signum)
        still_running(p, "of an ignored signal at the flush")
        os.unlink(marker)
        assert (p.wait(timeout=30), p.stderr.read()) == (0, b"")
    finally:
        p.kill()
        p.wait()
    assert read(folder) == SMALL.filtered()
    assert leftovers(folder) == []


def blocked_with_one_pending(signum):
    """As a caller that blocked `signum`, one of them pending: the mask and the
    pending signal both pass to the program across exec."""
    def apply():
        as_a_shell_starts_it()
        signal.pthread_sigmask(signal.SIG_BLOCK, [signum])
        os.kill(os.getpid(), signum)
    return apply


@posix_signals
@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT], ids=lambda s: signal.Signals(s).name)
def test_a_signal_the_caller_blocked_stays_blocked(folder, signum):
    """The interruptions are held back around the create and the rename, then
    given back as the caller left them: the pending one is never delivered,
    and the run ends well, the new copy in place."""
    write(folder, INPUT, SMALL.data)
    write(folder, OUTPUT, EARLIER)
    done = subprocess.run(command(), cwd=folder, stdin=subprocess.DEVNULL, capture_output=True, timeout=60,
                          preexec_fn=blocked_with_one_pending(signum))
    assert (done.returncode, done.stderr) == (0, b""), done
    assert read(folder) == SMALL.filtered()
    assert leftovers(folder) == []


# ---------------------------------------------------------------- a report that cannot be written

LOST = "attention : le compte rendu n'a pas pu etre ecrit sur la sortie standard ({})"


def pipe_without_reader():
    reader, writer = os.pipe()
    os.close(reader)
    return writer


OUTPUTS = [
    # case, standard output (None: closed), the reason
    ("a pipe nobody reads", pipe_without_reader, "plus aucun programme ne lit la sortie"),
    ("a full disk", lambda: os.open("/dev/full", os.O_WRONLY), "disque plein"),
    ("closed", None, "fermee au lancement du programme"),
]


@pytest.mark.skipif(WINDOWS, reason="Wine's console and pipes stand between the program and these")
@pytest.mark.parametrize("case,make,reason", OUTPUTS, ids=[o[0] for o in OUTPUTS])
def test_a_report_that_cannot_be_written_costs_nothing_of_the_copy(folder, case, make, reason):
    """`filtre_bleu | head -0`, a launcher that closes its end, `> /dev/full`:
    the copy is made all the same, and standard error says what was lost."""
    write(folder, INPUT, SMALL.data)
    write(folder, OUTPUT, EARLIER)
    def closed():
        as_a_shell_starts_it()
        os.close(1)

    out = make() if make else os.open(os.devnull, os.O_WRONLY)
    try:
        done = subprocess.run(command(), cwd=folder, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.PIPE,
                              timeout=60, preexec_fn=as_a_shell_starts_it if make else closed)
    finally:
        os.close(out)
    err = done.stderr.decode("ascii").splitlines()
    remember(err)
    assert (done.returncode, err) == (0, [LOST.format(reason)])
    assert read(folder) == SMALL.filtered()
    assert leftovers(folder) == []


# ---------------------------------------------------------------- fewer bytes than the file claims

def short_system_file():
    """A file of the kernel's that states 4096 bytes and holds a few."""
    for path in ("/sys/kernel/mm/transparent_hugepage/enabled", "/sys/kernel/mm/transparent_hugepage/defrag",
                 "/sys/power/state", "/sys/kernel/profiling"):
        try:
            with open(path, "rb") as f:
                content = f.read()
        except OSError:
            continue
        if 0 < len(content) < os.stat(path).st_size:
            return path, content
    return None, None


@pytest.mark.skipif(WINDOWS, reason="no kernel files among a Windows user's files")
def test_a_file_that_holds_less_than_it_states(folder):
    path, content = short_system_file()
    if path is None:
        pytest.skip("no sysfs file here states more bytes than it holds")
    os.symlink(path, os.path.join(folder, INPUT))
    r = run(folder)
    # What was read is judged: a kernel's file is text, or data of no format.
    text = all(b >= 0x20 and b != 0x7F or b in b"\t\n\f\r" for b in content[:4096])
    line = ("erreur : ballon.BMP n'est pas une image BMP, rien n'est ecrit " +
            ("(c'est du texte)" if text else f'(il commence par "{first_bytes_shown(content)}", un BMP par "BM")'))
    assert (r.rc, r.out, r.err) == (1, NOT_LOADED, [line])
    assert not os.path.exists(os.path.join(folder, OUTPUT))


# ---------------------------------------------------------------- injected faults

# Fault injection needs the program to call the system's C library through
# its dynamic symbols (not the sanitizer's interceptors), on Linux.
no_injection = pytest.mark.skipif(
    SANITIZED or WINDOWS or QEMU or sys.platform != "linux",
    reason="libfiu, strace and the preloaded helper are Linux's; AddressSanitizer must come first among preloaded "
           "libraries and owns the allocator; Wine makes its own system calls; under qemu-user they would fail the "
           "emulator's calls, not the program's")


LOADING_FAILED = ("erreur : lecture de " + INPUT, "erreur : impossible de charger " + INPUT)


def judge(folder, done, expected, message_may_fail, removal_may_fail, line=None):
    """One of the two ways a run may end, and nothing left behind."""
    what = (done.returncode, done.stdout, done.stderr)
    assert done.returncode in (0, 1), what
    err = done.stderr.decode("ascii", "replace").splitlines()
    if not message_may_fail:  # else a line may be cut short
        remember(err)
    errors = [l for l in err if l.startswith("erreur : ")]
    out = done.stdout.decode("ascii", "replace").splitlines()
    # A failure of loading puts "erreur" where the sizes would stand.
    if errors and errors[0].startswith(LOADING_FAILED) and out[-1:] == [PROMPT]:
        assert out == NOT_LOADED, what
    if done.returncode == 0:
        assert errors == [], what
        assert read(folder) == expected, what
    else:
        assert read(folder) == EARLIER, what
        if not message_may_fail:
            assert len(errors) == 1, what
        if line is not None:
            assert errors == [line], what
    if not removal_may_fail:
        assert leftovers(folder) == [], (leftovers(folder), what)


def in_folder(folder, data):
    """`data` as the input (None: no input), an earlier copy, nothing else."""
    if data is None:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(os.path.join(folder, INPUT))
    else:
        write(folder, INPUT, data)
    write(folder, OUTPUT, EARLIER)
    for name in leftovers(folder):
        os.unlink(os.path.join(folder, name))


def start(folder, argv, env=None):
    return subprocess.run(argv, cwd=folder, stdin=subprocess.DEVNULL, capture_output=True, timeout=60,
                          env=env, preexec_fn=as_a_shell_starts_it)


# libfiu fails the C library's calls the program makes, allocation included.
FIU_POINTS = [
    "posix/io/oc/open", "posix/io/oc/close", "posix/stdio/oc/fdopen", "posix/stdio/oc/fclose",
    "posix/stdio/rw/fread", "posix/stdio/rw/fwrite", "posix/stdio/seek/fseek", "posix/stdio/fflush",
    "posix/stdio/gp/putc", "posix/stdio/gp/getc", "posix/io/dir/rename", "posix/io/dir/unlink",
    "posix/stdio/remove", "posix/mm/madvise", "libc/mm/malloc", "posix/io/sync/fsync",
]
# Points whose failure may silence the message itself, or keep a temporary
# file from being removed.
FIU_MESSAGE = ("posix/stdio/rw/fwrite", "posix/stdio/gp/putc", "posix/stdio/fflush")
FIU_REMOVAL = ("posix/io/dir/unlink", "posix/stdio/remove")


def fiu(folder, enables, seed=0):
    if shutil.which("fiu-run") is None:
        pytest.fail("fiu-run is missing: script/test installs fiu-utils")
    argv = ["fiu-run", "-x", "-f", ""]
    for e in enables:
        argv += ["-c", e]
    return start(folder, argv + [PROGRAM], env=dict(os.environ, FIU_PRNG_SEED=str(seed)))


@no_injection
@pytest.mark.parametrize("image", IMAGES)
def test_each_library_call_failed_alone(folder, image):
    """Every call of each kind failed, from the first on; then half of them,
    at random, so that later calls fail after earlier ones worked."""
    data, expected = IMAGES[image]
    for point in FIU_POINTS:
        for mode, seeds in (("enable name={}", [0]), ("enable_random name={},probability=0.5", range(1, 6))):
            for seed in seeds:
                in_folder(folder, data)
                done = fiu(folder, [mode.format(point)], seed)
                judge(folder, done, expected, point in FIU_MESSAGE, point in FIU_REMOVAL)


@no_injection
@pytest.mark.parametrize("image", IMAGES)
def test_random_mixes_of_failed_library_calls(folder, image):
    """Every point at once at a small probability, with seeds that CI repeats."""
    data, expected = IMAGES[image]
    outcomes = set()
    for seed in range(1, 61):
        in_folder(folder, data)
        done = fiu(folder, [f"enable_random name={p},probability=0.08" for p in FIU_POINTS], seed)
        judge(folder, done, expected, True, True)
        outcomes.add(done.returncode)
    assert outcomes == {0, 1}, "the mixes should both fail and spare some runs"


@no_injection
def test_a_link_planted_at_the_temporary_name_is_never_followed(folder):
    """Another user who may write in the folder (/tmp, a shared folder)
    guesses the temporary name and plants a link there, pointing at one of
    the user's files, the moment before the program creates it. The copy is
    never written through it: the run takes another name and goes on."""
    planter = os.environ.get("FILTRE_BLEU_PLANTER", "")
    if not planter:
        pytest.fail("FILTRE_BLEU_PLANTER must name the helper that plants the link (CMake builds it)")
    victim = write(folder, "keep-the-users-file", EARLIER + b", and never opened")
    in_folder(folder, SMALL.data)
    done = start(folder, [PROGRAM], env=dict(os.environ, LD_PRELOAD=planter, FILTRE_BLEU_CIBLE=victim))
    assert (done.returncode, done.stderr) == (0, b""), done
    assert read(folder, os.path.basename(victim)) == EARLIER + b", and never opened"
    assert read(folder) == SMALL.filtered()
    planted = leftovers(folder)
    assert len(planted) == 1 and planted[0].endswith(".tmp"), planted
    assert os.readlink(os.path.join(folder, planted[0])) == victim


# strace fails one system call, the Nth of its kind, with a chosen error.
# The calls on the program's files fail with every error their Linux manual
# pages list; the others with a few. Not brk: the kernel says no by
# returning the old break, never an error number, and the C library would
# take an injected one for new memory.
OPEN = ["EACCES", "EBADF", "EBUSY", "EDQUOT", "EEXIST", "EFAULT", "EFBIG", "EINTR", "EINVAL", "EISDIR", "ELOOP",
        "EMFILE", "ENAMETOOLONG", "ENFILE", "ENODEV", "ENOENT", "ENOMEM", "ENOSPC", "ENOTDIR", "ENXIO", "EOPNOTSUPP",
        "EOVERFLOW", "EPERM", "EROFS", "ETXTBSY", "EAGAIN"]  # EAGAIN is EWOULDBLOCK here
FILE_ERRORS = {
    "openat": OPEN,
    "newfstatat": ["EACCES", "EBADF", "EFAULT", "EINVAL", "ELOOP", "ENAMETOOLONG", "ENOENT", "ENOMEM", "ENOTDIR",
                   "EOVERFLOW"],
    # and what a network share and a card reader give
    "read": ["EAGAIN", "EBADF", "EFAULT", "EINTR", "EINVAL", "EIO", "EISDIR", "ESTALE", "ETIMEDOUT", "ENOMEDIUM"],
    "lseek": ["EBADF", "EINVAL", "ENXIO", "EOVERFLOW", "ESPIPE"],
    "close": ["EBADF", "EINTR", "EIO", "ENOSPC", "EDQUOT"],
    "write": ["EAGAIN", "EBADF", "EDESTADDRREQ", "EDQUOT", "EFAULT", "EFBIG", "EINTR", "EINVAL", "EIO", "ENOSPC",
              "EPERM", "EPIPE"],
    "fsync": ["EBADF", "EIO", "ENOSPC", "EROFS", "EINVAL", "EDQUOT"],
    "rename": ["EACCES", "EBUSY", "EDQUOT", "EFAULT", "EINVAL", "EISDIR", "ELOOP", "EMLINK", "ENAMETOOLONG", "ENOENT",
               "ENOMEM", "ENOSPC", "ENOTDIR", "ENOTEMPTY", "EEXIST", "EPERM", "EROFS", "EXDEV"],
    "getcwd": ["EACCES", "EFAULT", "EINVAL", "ENAMETOOLONG", "ENOENT", "ENOMEM", "ERANGE"],
    "getdents64": ["EBADF", "EFAULT", "EINVAL", "ENOENT", "ENOTDIR"],
    "fcntl": ["EBADF"],  # F_GETFL, whose only error is that one
}
OTHER_ERRORS = {"write": ["ENOSPC", "EIO"], "mmap": ["ENOMEM"], "munmap": ["EINVAL"], "madvise": ["EINVAL"],
                "newfstatat": ["EIO"], "ioctl": ["EIO"], "rt_sigaction": ["EINVAL"], "rt_sigprocmask": ["EINVAL"],
                "unlink": ["EACCES"], "read": ["EIO"]}
FILES = ("input", "copy", "folder", "rename")
# Calls whose failure fails the run: the copy cannot be trusted.
MUST_FAIL = {("openat", "copy"), ("write", "copy"), ("fsync", "copy"), ("close", "copy"), ("rename", "rename")}
# The C library's own words, which the program must never pass on.
SYSTEM_TEXTS = {os.strerror(n) for n in errno.errorcode}
CALL = re.compile(r"^\d+\s+(\w+)\((\d*)")


def calls_of_a_run(folder, data):
    """The system calls a clean run makes from the start of main (its first
    call sets SIGXFSZ aside), as (name, its number among calls of that name,
    what it works on); with `data` None, a run where ballon.BMP is missing."""
    in_folder(folder, data)
    log = os.path.join(folder, "keep-strace.log")
    done = start(folder, ["strace", "-f", "-qq", "-o", log, PROGRAM])
    if done.returncode != 0 and b"ptrace" in done.stderr:
        pytest.skip("strace may not trace here: " + done.stderr.decode(errors="replace"))
    assert done.returncode == (0 if data else 1), done
    counts, calls, in_main, files = {}, [], False, {"0": "stdin", "1": "stdout", "2": "stderr"}
    with open(log) as f:
        lines = f.readlines()
    os.unlink(log)
    for line in lines:
        m = CALL.match(line)
        if not m:
            continue
        name, fd = m.groups()
        counts[name] = counts.get(name, 0) + 1
        in_main = in_main or line.split(None, 1)[1].startswith("rt_sigaction(SIGXFSZ")
        if not in_main:
            continue
        if name == "openat":
            opened = re.search(r'"([^"]*)".*= (-?\d+)', line.strip())
            what = {INPUT: "input", ".": "folder"}.get(opened.group(1), "copy")
            # script/coverage's profile, the runtime's own file: never failed
            if opened.group(1).endswith(".profraw"):
                what = "profile"
            files[opened.group(2)] = what
        elif name in ("rename", "getcwd"):
            what = "rename" if name == "rename" else "folder"
        else:
            what = files.get(fd, "")
        if what != "profile":
            calls.append((name, counts[name], what))
    return calls


def why(line):
    return line.rpartition(" : ")[2]


# The exact line for the failures a user meets most.
LINES = {
    ("openat", "input", "EACCES"): "erreur : impossible d'ouvrir ballon.BMP : acces refuse",
    ("openat", "copy", "EACCES"): "erreur : impossible de creer un fichier temporaire pour ballon_bleu.BMP : "
                                  "acces refuse",
    ("read", "input", "EIO"): "erreur : lecture de ballon.BMP impossible : "
                              "erreur du support, le disque ou la cle est peut-etre defectueux",
    ("write", "copy", "ENOSPC"): "erreur : ecriture de ballon_bleu.BMP impossible : disque plein",
    ("write", "copy", "EDQUOT"): "erreur : ecriture de ballon_bleu.BMP impossible : "
                                 "quota de disque depasse, liberer de la place",
    ("close", "copy", "EIO"): "erreur : ecriture de ballon_bleu.BMP impossible : "
                              "erreur du support, le disque ou la cle est peut-etre defectueux",
    ("fsync", "copy", "ENOSPC"): "erreur : ecriture de ballon_bleu.BMP impossible : disque plein",
    ("rename", "rename", "EACCES"): "erreur : impossible de remplacer ballon_bleu.BMP : acces refuse",
    # an error number that no table knows, as users meet on rare systems
    ("read", "input", "EREMCHG"): "erreur : lecture de ballon.BMP impossible : erreur systeme inconnue (errno "
                                  f"{errno.EREMCHG})",
}
UNKNOWN = {("read", "input"): ["EREMCHG"]}


def injected_failures(folder, data):
    """Every (call, error) of the table, on the calls of a run of `data`."""
    for name, nth, what in calls_of_a_run(folder, data):
        if data is None and what != "folder":
            continue  # the missing input's own calls: the folder and its listing only
        errors = FILE_ERRORS.get(name, []) if what in FILES else OTHER_ERRORS.get(name, [])
        for error in errors + UNKNOWN.get((name, what), []):
            yield name, nth, what, error


@no_injection
@pytest.mark.parametrize("image", [*IMAGES, "missing"])
def test_each_system_call_failed_in_turn(folder, image):
    """Each system call of a run, the first and every later one, failed on
    its own: on the input, the copy and the folder with every error that
    its manual lists. The line ends in the program's own words, never in the
    C library's; a failure on the copy or at the rename fails the run."""
    if shutil.which("strace") is None:
        pytest.fail("strace is missing: script/test installs it")
    data, expected = IMAGES.get(image, (None, None))
    tried, english = 0, []
    for name, nth, what, error in injected_failures(folder, data):
        in_folder(folder, data)
        done = start(folder, ["strace", "-f", "-qq", "-o", "/dev/null", "-e",
                              f"inject={name}:error={error}:when={nth}", PROGRAM])
        case = (name, nth, what, error)
        err = done.stderr.decode("ascii", "replace").splitlines()
        english += [(case, l) for l in err if any(t in l for t in SYSTEM_TEXTS)]
        if data is None:
            assert done.returncode == 1 and len(err) == 1, (case, done)
            assert err[0].startswith("erreur : impossible d'ouvrir ballon.BMP : fichier introuvable"), (case, err)
            remember(err)
        else:
            if (name, what) in MUST_FAIL and not (name == "openat" and error == "EEXIST"):
                assert done.returncode == 1, (case, done)
            judge(folder, done, expected, message_may_fail=name == "write" and what == "stderr",
                  removal_may_fail=name == "unlink", line=LINES.get((name, what, error)))
        for line in err:
            if line.startswith("erreur : ") and (name, what) not in UNKNOWN:
                assert not why(line).startswith("erreur systeme inconnue"), (case, line)
        tried += 1
    assert english == [], english
    assert tried >= (40 if data is None else 150), tried


@no_injection
def test_an_interrupted_wait_at_the_prompt_goes_on(folder):
    """The prompt's read cut short by a signal that does not end the run (an
    ignored one, where the system or an emulator interrupts all the same):
    the run still waits for ENTREE."""
    reads = [nth for name, nth, what in calls_of_a_run(folder, SMALL.data) if (name, what) == ("read", "stdin")]
    assert reads, "the run never read its standard input"
    in_folder(folder, SMALL.data)
    waits_for_enter(folder, ["strace", "-f", "-qq", "-o", "/dev/null", "-e",
                             f"inject=read:error=EINTR:when={reads[0]}", PROGRAM],
                    as_a_shell_starts_it, lambda p: None, "at an interrupted read of the prompt")


def nth_call(folder, call, what):
    """The number, among the calls of its name, of a clean run's first `call`
    on `what`."""
    return next(n for name, n, w in calls_of_a_run(folder, SMALL.data) if (name, w) == (call, what))


# Failures that come together, each by strace, and the one line they give.
TOGETHER = [
    # case, the calls failed (name, on what, error, how many), the line
    ("every temporary name taken", [("openat", "copy", "EEXIST", 100)],
     "erreur : impossible de creer un fichier temporaire pour ballon_bleu.BMP : un fichier porte deja ce nom"),
    ("the close failing after the write failed", [("write", "copy", "ENOSPC", 1), ("close", "copy", "EIO", 1)],
     "erreur : ecriture de ballon_bleu.BMP impossible : disque plein"),
    ("the input's close failing after its read failed", [("read", "input", "EIO", 1), ("close", "input", "EBADF", 1)],
     "erreur : lecture de ballon.BMP impossible : erreur du support, le disque ou la cle est peut-etre defectueux"),
]


@no_injection
@pytest.mark.parametrize("case,failed,line", TOGETHER, ids=[t[0] for t in TOGETHER])
def test_failures_that_come_together_say_the_first(folder, case, failed, line):
    injections = []
    for call, what, error, times in failed:
        nth = nth_call(folder, call, what)
        injections += ["-e", f"inject={call}:error={error}:when={nth}..{nth + times - 1}"]
    in_folder(folder, SMALL.data)
    done = start(folder, ["strace", "-f", "-qq", "-o", "/dev/null", *injections, PROGRAM])
    assert done.returncode == 1, done
    assert done.stderr.decode().splitlines() == [line]
    remember([line])
    assert read(folder) == EARLIER
    assert leftovers(folder) == []


# The copy's write or its replace fails, and so does the removal of the
# temporary file then: the failure's line, then one that names the file left
# behind, for the user to remove.
LEFT_BEHIND = [
    # case, the call failed first (name, on what, error), the failure's line
    ("the write", ("write", "copy", "ENOSPC"), "erreur : ecriture de ballon_bleu.BMP impossible : disque plein"),
    ("the replace", ("rename", "rename", "EXDEV"),
     "erreur : impossible de remplacer ballon_bleu.BMP : " + "{why}"),
]


@no_injection
@pytest.mark.parametrize("case,failed,line", LEFT_BEHIND, ids=[t[0] for t in LEFT_BEHIND])
def test_a_temporary_file_that_cannot_be_removed_is_named(folder, case, failed, line):
    call, what, error = failed
    nth = nth_call(folder, call, what)
    in_folder(folder, SMALL.data)
    done = start(folder, ["strace", "-f", "-qq", "-o", "/dev/null", "-e", f"inject={call}:error={error}:when={nth}",
                          "-e", "inject=unlink:error=EACCES", PROGRAM])
    assert done.returncode == 1, done
    err = done.stderr.decode().splitlines()
    left = leftovers(folder)
    assert len(left) == 1 and left[0].startswith(OUTPUT + ".") and left[0].endswith(".tmp"), left
    assert len(err) == 2 and err[0].startswith(line.format(why="")), err
    assert err[1] == (f'attention : "{left[0]}" n\'a pas pu etre supprime, ce fichier temporaire est a supprimer a la '
                      f'main (acces refuse)'), err
    remember(err)
    assert read(folder) == EARLIER


def held_at_the_seek(pid, deadline):
    """Waits until the program, a child of strace (`pid`), is held in the
    seek (system call 8): its number then begins /proc/PID/syscall. The
    children are read again each time, as the program's own process may not
    be the first that the listing shows."""
    while time.monotonic() < deadline:
        with contextlib.suppress(OSError):
            with open(f"/proc/{pid}/task/{pid}/children") as f:
                children = f.read().split()
            for child in children:
                with contextlib.suppress(OSError):
                    with open(f"/proc/{child}/cmdline", "rb") as f:
                        program = f.read().split(b"\0")[0]
                    with open(f"/proc/{child}/syscall") as f:
                        if program == PROGRAM.encode() and f.read().startswith("8 "):
                            return
        time.sleep(0.01)
    pytest.fail("the run was never held at its seek")


def rewrite_the_reserved_field(path):
    with open(path, "r+b") as f:
        f.seek(6)
        f.write(b"\xaa\xaa")  # the file is as sound as before


def cut_below_the_header(path):
    os.truncate(path, 5)


CHANGED_WHILE_READ = [
    # case, what another program does while the run is held
    ("its header rewritten in place", rewrite_the_reserved_field),
    ("cut to 5 bytes, below its header", cut_below_the_header),
]


@no_injection
@pytest.mark.skipif(platform.machine() != "x86_64", reason="the seek's system call number is x86-64's")
@pytest.mark.parametrize("case,change", CHANGED_WHILE_READ, ids=[c[0] for c in CHANGED_WHILE_READ])
def test_a_file_changed_while_it_is_read_is_not_copied(folder, case, change):
    """The header read, strace holds the run at the seek back to the start of
    the file (lseek, call 8), the test changes the file, and the second read
    finds other bytes, or fewer than the header it read: neither the old
    file nor the new one."""
    in_folder(folder, SMALL.data)
    # -P: the seek on the input only, not one of the coverage runtime's.
    p = subprocess.Popen(["strace", "-qq", "-o", "/dev/null", "-P", os.path.join(folder, INPUT), "-e",
                          "inject=lseek:delay_enter=3000000:when=1", PROGRAM], cwd=folder, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, preexec_fn=as_a_shell_starts_it)
    try:
        held_at_the_seek(p.pid, time.monotonic() + 10)
        change(os.path.join(folder, INPUT))
        out, err = p.communicate(timeout=30)
    finally:
        p.kill()
        p.wait()
    assert p.returncode == 1
    assert out.decode().splitlines() == NOT_LOADED
    assert err.decode().splitlines() == ["erreur : lecture de ballon.BMP impossible : fichier modifie pendant sa "
                                         "lecture, recommencer"]
    remember(err.decode().splitlines())
    assert read(folder) == EARLIER
    assert leftovers(folder) == []


WRITE_FAILED = "erreur : ecriture de " + OUTPUT + " impossible : "
MEDIA = "erreur du support, le disque ou la cle est peut-etre defectueux"
NOT_YET_ON_DISK = ("attention : ballon_bleu.BMP est en place, mais une coupure de courant pourrait encore le "
                   f"perdre ({MEDIA})")
# The copy's flush comes first, the folder's second.
FLUSHES = [
    # case, how, exit status, the line
    ("copy, EIO", ["strace", "-e", "inject=fsync:error=EIO:when=1"], 1, WRITE_FAILED + MEDIA),
    ("copy, ENOSPC", ["strace", "-e", "inject=fsync:error=ENOSPC:when=1"], 1, WRITE_FAILED + "disque plein"),
    ("both, EIO (libfiu)", ["fiu-run", "-x", "-c", "enable name=posix/io/sync/fsync,failinfo=5"], 1,
     WRITE_FAILED + MEDIA),
    ("both, ENOSPC (libfiu)", ["fiu-run", "-x", "-c", "enable name=posix/io/sync/fsync,failinfo=28"], 1,
     WRITE_FAILED + "disque plein"),
    ("folder, EIO", ["strace", "-e", "inject=fsync:error=EIO:when=2"], 0, NOT_YET_ON_DISK),
    ("folder declined, EINVAL", ["strace", "-e", "inject=fsync:error=EINVAL:when=2"], 0, None),
    ("folder declined, EOPNOTSUPP", ["strace", "-e", "inject=fsync:error=EOPNOTSUPP:when=2"], 0, None),
]


@no_injection
@pytest.mark.parametrize("case,how,rc,line", FLUSHES, ids=[f[0] for f in FLUSHES])
def test_a_flush_that_fails(folder, case, how, rc, line):
    """A copy that cannot be flushed is a failed write: the earlier copy
    kept. A folder that cannot be flushed leaves the new copy in place with
    a warning; one whose file system does not flush folders, with none."""
    in_folder(folder, BIG[0])
    argv = how[:1] + (["-f", "-qq", "-o", "/dev/null"] if how[0] == "strace" else []) + how[1:] + [PROGRAM]
    done = start(folder, argv)
    err = done.stderr.decode("ascii", "replace").splitlines()
    remember(err)
    assert (done.returncode, err) == (rc, [line] if line else []), done
    assert read(folder) == (BIG[1] if rc == 0 else EARLIER)
    assert leftovers(folder) == []


# macOS's flush path, built here with macOS's command numbers, which Linux
# does not know; the preloaded helper answers them as a Mac's file system.
MAC_FULLFSYNC, MAC_BARRIERFSYNC = 51, 85
MAC_FLUSHES = [
    # case, the answers (command: errno), exit status, the line, the flushes asked for
    ("both flushed", {}, 0, None,
     [("fcntl", MAC_BARRIERFSYNC, 0), ("fcntl", MAC_FULLFSYNC, 0)]),
    ("copy, EIO", {MAC_BARRIERFSYNC: errno.EIO}, 1, WRITE_FAILED + MEDIA,
     [("fcntl", MAC_BARRIERFSYNC, errno.EIO)]),
    ("copy, ENOSPC", {MAC_BARRIERFSYNC: errno.ENOSPC}, 1, WRITE_FAILED + "disque plein",
     [("fcntl", MAC_BARRIERFSYNC, errno.ENOSPC)]),
    ("folder, EIO", {MAC_FULLFSYNC: errno.EIO}, 0, NOT_YET_ON_DISK,
     [("fcntl", MAC_BARRIERFSYNC, 0), ("fcntl", MAC_FULLFSYNC, errno.EIO)]),
] + [
    (f"not known to the file system, {errno.errorcode[e]}", {MAC_BARRIERFSYNC: e, MAC_FULLFSYNC: e}, 0, None,
     [("fcntl", MAC_BARRIERFSYNC, e), ("fsync", 0), ("fcntl", MAC_FULLFSYNC, e), ("fsync", 0)])
    for e in (errno.ENOTSUP, errno.EINVAL, errno.ENOTTY)
]


@pytest.fixture(scope="module")
def built_for_macs_flush(tmp_path_factory):
    """The program with macOS's flush commands, and the helper that answers
    them, both built for this machine."""
    where = tmp_path_factory.mktemp("flush-de-macos")
    program, helper = str(where / "filtre_bleu"), str(where / "refuser_fcntl.so")
    for argv in (["g++", "-std=c++17", "-O2", "-Wall", "-Wextra", "-Wpedantic", "-Werror",
                  f"-DF_FULLFSYNC={MAC_FULLFSYNC}", f"-DF_BARRIERFSYNC={MAC_BARRIERFSYNC}",
                  "-o", program, os.path.join(ROOT, "main.cpp")],
                 ["g++", "-shared", "-fPIC", "-O2", "-Wall", "-Wextra", "-Werror", "-o", helper,
                  os.path.join(ROOT, "tests", "linux", "refuser_fcntl.cpp"), "-ldl"]):
        done = subprocess.run(argv, capture_output=True, text=True, timeout=300)
        assert (done.returncode, done.stderr) == (0, ""), done
    return program, helper


@no_injection
@pytest.mark.parametrize("case,answers,rc,line,asked", MAC_FLUSHES, ids=[f[0] for f in MAC_FLUSHES])
def test_a_macs_flush_falls_back_only_where_the_file_system_lacks_it(built_for_macs_flush, folder, tmp_path_factory,
                                                                     case, answers, rc, line, asked):
    """A barrier on the copy, the drive's cache written out on the folder.
    Only a file system that does not know the command gets fsync instead;
    any other failure is the flush's own, which fsync's success must not
    hide."""
    program, helper = built_for_macs_flush
    journal = tmp_path_factory.mktemp("journal") / "flushes"
    in_folder(folder, SMALL.data)
    env = dict(os.environ, LD_PRELOAD=helper, FILTRE_BLEU_JOURNAL=str(journal),
               FILTRE_BLEU_FCNTL=",".join(f"{c}={e}" for c, e in answers.items()))
    done = start(folder, [program], env=env)
    err = done.stderr.decode("ascii", "replace").splitlines()
    remember(err)
    assert (done.returncode, err) == (rc, [line] if line else []), done
    assert read(folder) == (SMALL.filtered() if rc == 0 else EARLIER)
    assert leftovers(folder) == []
    flushes = [tuple(int(w) if w.isdigit() else w for w in l.split()) for l in journal.read_text().splitlines()]
    assert flushes == asked


def test_each_error_number_of_some_systems_gets_its_own_words():
    """Each number of the documents' table, by its name, through the
    program's own path from a number to its words, built for this system:
    its real number where the system has one (macOS's EDEVERR), else the
    program's stand-in."""
    helper = os.environ.get("FILTRE_BLEU_DIRE_RAISON", "")
    if not helper:
        pytest.skip("FILTRE_BLEU_DIRE_RAISON names no helper: CTest sets it, the build makes it")
    rows = words_of_the_table("Error numbers of some systems", r"`(E[A-Z]+)`")
    done = subprocess.run(command([name for name, _ in rows], program=helper), capture_output=True, timeout=120)
    assert done.returncode == 0, done
    assert done.stdout.decode("ascii").splitlines() == [f"{name} {words}" for name, words in rows]
