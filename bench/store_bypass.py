"""Timing with speculative store bypass disabled, as a process runs under a seccomp filter on
older kernels (most containers) or after asking for it itself.

The flat tree walk partitions row lists with stores whose addresses depend on the comparisons just
before them; it is fast only while the processor lets later loads run ahead of those stores. With
the bypass disabled for a process (PR_SET_SPECULATION_CTRL, PR_SPEC_STORE_BYPASS,
PR_SPEC_DISABLE), loads wait for the addresses of every older store, and the walk runs several
times slower. The setting is per thread: threads started later inherit it, and so do children
(over fork) and programs the process executes (PR_SPEC_DISABLE, unlike PR_SPEC_DISABLE_NOEXEC,
survives execve).

Every bench script that starts timed processes takes `--no-store-bypass` (add_flag) and puts
prologue(disabled) at the top of each timed child's program. The prologue loads this file by its
path (no bench/ folder on the child's sys.path) and, when disabled, calls disable_and_check()
before the child imports numpy or wendlemoor; the child then checks once more at exit that every
one of its threads, the module's workers too, still runs with the bypass disabled. A host without
per-thread control (a kernel that forces the bypass either way, or a processor, or the hypervisor
that presents it, that offers no control) makes the child exit with a message saying which,
never a quiet timing with the bypass as it was.

Only the standard library is imported here: the children of spread.py run in bare virtual
environments.
"""

import ctypes
import os
import platform
import sys

PR_GET_SPECULATION_CTRL = 52
PR_SET_SPECULATION_CTRL = 53
PR_SPEC_STORE_BYPASS = 0
PR_SPEC_PRCTL = 1
PR_SPEC_ENABLE = 2
PR_SPEC_DISABLE = 4
PR_SPEC_FORCE_DISABLE = 8
PR_SPEC_DISABLE_NOEXEC = 16

FLAG = "--no-store-bypass"
STATUS_KEY = "Speculation_Store_Bypass:"
# What /proc/<pid>/status says of a thread whose bypass is disabled by prctl, or by its seccomp
# filter ("thread force mitigated").
MITIGATED = ("thread mitigated", "thread force mitigated")


class StoreBypassError(RuntimeError):
    pass


def add_flag(parser):
    parser.add_argument(FLAG, dest="no_store_bypass", action="store_true",
                        help="time every child process with speculative store bypass disabled "
                             "(prctl PR_SPEC_STORE_BYPASS, PR_SPEC_DISABLE); a child whose kernel "
                             "refuses it fails")


def mode_name(disabled):
    return "store bypass disabled" if disabled else "store bypass as is"


def prologue(disabled):
    """Python text to put first in a timed child's program (before any import): with `disabled`,
    it disables the bypass and checks that it took effect, and checks every thread again at
    exit. Without, nothing."""
    if not disabled:
        return ""
    return (
        "import importlib.util as _sb_util\n"
        f"_sb_where = _sb_util.spec_from_file_location('bench_store_bypass', {os.path.abspath(__file__)!r})\n"
        "_sb = _sb_util.module_from_spec(_sb_where)\n"
        "_sb_where.loader.exec_module(_sb)\n"
        "_sb.disable_and_check()\n"
        "del _sb_util, _sb_where, _sb\n"
    )


def _prctl():
    libc = ctypes.CDLL(None, use_errno=True)
    call = libc.prctl
    call.argtypes = [ctypes.c_int, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong]
    call.restype = ctypes.c_int
    return call


def control():
    """prctl(PR_GET_SPECULATION_CTRL, PR_SPEC_STORE_BYPASS) of the calling thread: a bit mask of
    PR_SPEC_* values; 0 where the processor is not affected."""
    value = _prctl()(PR_GET_SPECULATION_CTRL, PR_SPEC_STORE_BYPASS, 0, 0, 0)
    if value < 0:
        errno = ctypes.get_errno()
        raise StoreBypassError(f"prctl(PR_GET_SPECULATION_CTRL, PR_SPEC_STORE_BYPASS) failed: {os.strerror(errno)}")
    return value


def status(path="/proc/thread-self/status"):
    """The Speculation_Store_Bypass line of a thread's status file (the calling thread's by
    default), or None when the kernel writes none."""
    try:
        with open(path) as f:
            for line in f:
                if line.startswith(STATUS_KEY):
                    return line[len(STATUS_KEY):].strip()
    except FileNotFoundError:
        # A thread that ended between listing /proc/self/task and reading its file.
        return None
    return None


def disabled_here():
    """Whether the calling thread runs with the bypass disabled, by both the kernel's report and
    prctl's answer."""
    return status() in MITIGATED and bool(control() & (PR_SPEC_DISABLE | PR_SPEC_FORCE_DISABLE))


def _fail(message):
    sys.stderr.write(f"store_bypass: {message}\n")
    sys.stderr.flush()
    os._exit(3)


def check_every_thread():
    """Exits the process (status 3) naming any thread that runs with the bypass enabled."""
    enabled = []
    for tid in sorted(os.listdir("/proc/self/task"), key=int):
        state = status(f"/proc/self/task/{tid}/status")
        if state is not None and state not in MITIGATED:
            enabled.append(f"{tid}: {state}")
    if enabled:
        _fail(f"{len(enabled)} thread(s) ran with speculative store bypass enabled: {'; '.join(enabled)}")


def processor_offers_control():
    """False where the processor is x86-64 and /proc/cpuinfo lists no `ssbd` flag: neither it nor
    the hypervisor that presents it lets the kernel disable the bypass, whatever the boot options.
    True where it lists one, None where this cannot be told (another architecture, no file)."""
    if platform.machine() not in ("x86_64", "AMD64"):
        return None
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("flags"):
                    return "ssbd" in line.split(":", 1)[1].split()
    except OSError:
        pass
    return None


def why_no_control(state):
    """Why a process may not disable its bypass, from its status line (`state`), with what could
    change that: advice that cannot work (a boot option where the processor offers no control)
    is not given."""
    if state == "not vulnerable":
        return "the processor is not affected: there is no bypass to disable"
    if state == "globally mitigated":
        return ("the host disables it for every process (spec_store_bypass_disable=on): every "
                "process already runs with it disabled, and none may choose")
    if state == "vulnerable" and processor_offers_control() is False:
        return ("the processor, or the hypervisor that presents it, offers no control of it (no "
                "ssbd flag in /proc/cpuinfo): no boot option, filter or prctl can disable it on "
                "this host, so a timing with it disabled needs another host")
    return "per-thread control needs a host booted with spec_store_bypass_disable=prctl or seccomp"


def disable_and_check():
    """Disables the bypass for this thread (and so for the threads and programs it starts), checks
    that it took effect, and registers the check of every thread at exit. Exits the process with
    status 3 and a message on stderr when the kernel refuses or reports otherwise."""
    if _prctl()(PR_SET_SPECULATION_CTRL, PR_SPEC_STORE_BYPASS, PR_SPEC_DISABLE, 0, 0) != 0:
        errno = ctypes.get_errno()
        state = status()
        _fail(f"prctl(PR_SET_SPECULATION_CTRL, PR_SPEC_STORE_BYPASS, PR_SPEC_DISABLE) failed: "
              f"{os.strerror(errno)} (the kernel reports {state!r}; {why_no_control(state)})")
    try:
        value = control()
    except StoreBypassError as error:
        _fail(str(error))
    state = status()
    if state not in MITIGATED or not value & (PR_SPEC_DISABLE | PR_SPEC_FORCE_DISABLE):
        _fail(f"speculative store bypass still enabled after prctl: status {state!r}, control {value:#x}")
    import atexit
    atexit.register(check_every_thread)


def describe():
    """One line on this process's bypass as is, for a script's header."""
    try:
        value = control()
    except StoreBypassError as error:
        value = str(error)
    else:
        value = f"{value:#x}"
    return f"{STATUS_KEY} {status()!r} (prctl control {value})"


def avx2():
    """Whether the processor has what wendlemoor's block kernel needs: x86-64 with AVX2 and POPCNT,
    as /proc/cpuinfo lists the flags."""
    if platform.machine() not in ("x86_64", "AMD64"):
        return False
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("flags"):
                    flags = line.split(":", 1)[1].split()
                    return "avx2" in flags and "popcnt" in flags
    except OSError:
        pass
    return False


def partition_kernel():
    """The row partition a wendlemoor process in this thread's state runs, by the rule of
    src/model/row_partition.cpp: the block kernel where the processor has AVX2 and prctl reports
    the bypass disabled, else row by row."""
    try:
        value = control()
    except StoreBypassError:
        value = 0
    disabled = value > 0 and bool(value & (PR_SPEC_DISABLE | PR_SPEC_FORCE_DISABLE | PR_SPEC_DISABLE_NOEXEC))
    if disabled and avx2():
        return "blocks of 8 rows (the bypass is disabled, the processor has AVX2)"
    if disabled:
        return "row by row (the bypass is disabled, but the block kernel needs AVX2)"
    return "row by row (the bypass is not disabled)"


if __name__ == "__main__":
    # A launcher for any program: `python bench/store_bypass.py PROGRAM ARGS...` runs PROGRAM with
    # the bypass disabled (inherited over execve); with no program, prints this process's state,
    # whether the processor has AVX2 and the partition a wendlemoor process started alike runs.
    if len(sys.argv) < 2:
        print(describe())
        print(f"AVX2: {'yes' if avx2() else 'no'} ({platform.machine()})")
        print(f"wendlemoor's row partition in a process started alike: {partition_kernel()}")
    else:
        disable_and_check()
        os.execvp(sys.argv[1], sys.argv[1:])
