"""Processes forked (os.fork, multiprocessing's "fork", a forking server) while other threads of
the parent are inside the module. A child never hangs: not in a call on an object copied from the
parent, not in a model it loads or trains itself, not at its normal interpreter exit; and every
result is the parent's, to the byte. The forking runs in a fresh interpreter, whose children end
through sys.exit as a script or a server's worker would."""

import inspect
import os
import subprocess
import sys
import textwrap

import pytest

from child_env import SANITIZED, module_env, stuck_in_sanitizer_runtime

pytestmark = pytest.mark.skipif(not hasattr(os, "fork"), reason="forks")

# A sanitized debug build (make test-sanitize) runs many times slower.
CHILD_LIMIT_SECONDS = 120 if SANITIZED else 30

# argv: the per-child limit, the children that must finish and the most it forks. Prints one line
# per child, "<kind> <index> <exit code or 'hung'>", and stops at the first child that fails or
# hangs (a hung one is killed), or once that many have finished. In a sanitized build a child may
# instead be stuck on a lock of the sanitizer runtime's allocator, which a thread of the parent
# held at the fork ("stuck-in-sanitizer", or exit 15 for such a grandchild; see
# child_env.stuck_in_sanitizer_runtime): nothing more is checked of it, it counts as none of those
# that finished, and the next child is forked.
PARENT = inspect.getsource(stuck_in_sanitizer_runtime) + textwrap.dedent(
    """
    import os
    import sys
    import threading
    import time
    import warnings

    import numpy as np
    import wendlemoor as wm

    # Python 3.12+ warns that a child of a threaded process may deadlock: that is the case tried.
    warnings.filterwarnings("ignore", category=DeprecationWarning, message=".*fork.*")

    limit, wanted, most = float(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
    rng = np.random.default_rng(0)
    x = rng.normal(size=(3000, 8))
    y = (x[:, 0] + x[:, 1] > 0).astype(np.int64)
    boosted = wm.train(x, y, algorithm="gbm", n_trees=60, canaries=0)
    fast = boosted.optimize_inference()
    text, compiled = boosted.to_ir_json(), fast.serialize_compiled()
    big = rng.normal(size=(200000, 8))
    rows = big[:70000]  # past two row stretches: the input's binning splits on the pool too
    expected = fast.predict(rows).tobytes()

    def train_small():
        return wm.train(x, y, algorithm="gbm", n_trees=5, canaries=0)

    small = train_small()
    expected_small = (small.serialize(), small.predict(rows).tobytes())

    def busy(call):
        def loop():
            while True:
                call()
        threading.Thread(target=loop, daemon=True).start()

    for _ in range(3):
        busy(lambda: fast.predict(big))
    busy(train_small)
    time.sleep(0.3)

    # The child's exit code; None when it still ran after `limit` seconds, "stuck-in-sanitizer"
    # when it was found stuck on a lock of the sanitizer runtime (asleep: looked for once a second;
    # spinning: at the limit). A child that did not end is killed.
    def wait(pid):
        deadline, look_at, stuck = time.monotonic() + limit, time.monotonic() + 1, False
        while True:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                return os.waitstatus_to_exitcode(status)
            if time.monotonic() >= look_at:
                stuck, look_at = stuck_in_sanitizer_runtime(pid), time.monotonic() + 1
            if stuck or time.monotonic() > deadline:
                stuck = stuck or stuck_in_sanitizer_runtime(pid, stop=True)
                os.kill(pid, 9)
                os.waitpid(pid, 0)
                return "stuck-in-sanitizer" if stuck else None
            time.sleep(0.01)

    # 0, or which result differed (an uncaught exception exits with 1).
    def child(grandchild):
        if fast.predict(rows).tobytes() != expected:
            return 10
        if wm.OptimizedModel.deserialize_compiled(compiled).predict(rows).tobytes() != expected:
            return 11
        if wm.Model.deserialize(text).optimize_inference().predict(rows).tobytes() != expected:
            return 12
        trained = train_small()
        if (trained.serialize(), trained.predict(rows).tobytes()) != expected_small:
            return 13
        if grandchild:
            pid = os.fork()
            if pid == 0:
                sys.exit(child(False))
            if (code := wait(pid)) == "stuck-in-sanitizer":
                return 15
            if code != 0:
                return 14
        return 0

    # Every third child makes no call at all.
    finished, index = 0, 0
    while finished < wanted and index < most:
        kind = "idle" if index % 3 == 2 else "work"
        time.sleep(0.02)
        pid = os.fork()
        if pid == 0:
            sys.exit(child(index == 0) if kind == "work" else 0)
        code = wait(pid)
        print(kind, index, "hung" if code is None else code, flush=True)
        if code not in (0, 15, "stuck-in-sanitizer"):
            break
        finished += code == 0
        index += 1
    sys.stdout.flush()
    os._exit(0)  # the parent's own exit, with its threads inside the module, is not tried here
    """
)


# The children that must finish (two in three work, the others make no call), else little was
# tried; and the most forked to have them. A child stuck in the sanitizer runtime counts as none of
# them: a sanitized run forks up to six more, and its bound leaves room for them (its 36 children
# took 430 s on a loaded machine, a working one 10 to 20 s).
CHILDREN_WANTED = 36
MOST_CHILDREN = CHILDREN_WANTED + 6 if SANITIZED else CHILDREN_WANTED


def test_children_forked_amid_calls_finish_with_the_parents_results():
    env = module_env()
    run = subprocess.run(
        [sys.executable, "-c", PARENT, str(CHILD_LIMIT_SECONDS), str(CHILDREN_WANTED), str(MOST_CHILDREN)],
        capture_output=True, text=True, env=env, timeout=900 if SANITIZED else 300,
    )
    assert run.returncode == 0, run.stderr[-3000:]
    lines = [line.split() for line in run.stdout.splitlines()]
    excused = {"stuck-in-sanitizer", "15"} if SANITIZED else set()
    failed = [line for line in lines if line[2] != "0" and line[2] not in excused]
    assert not failed, f"children that hung or failed (exit 10-14: a result differed): {failed}\n{run.stderr[-3000:]}"
    assert [kind for kind, _, _ in lines] == ["idle" if i % 3 == 2 else "work" for i in range(len(lines))]
    finished = [kind for kind, _, code in lines if code == "0"]
    assert len(finished) >= CHILDREN_WANTED, f"{len(finished)} children finished: {lines}"
    assert run.stderr == ""


# argv: the per-child limit. Forks one child per case after the process has used a pool; each
# child's daemon threads block reading C streams that never get data (stdin via getchar, a pipe
# opened with fdopen via fgets), while the child leaves C-level output without a newline in
# stdout (a pipe) and in a stream it opened with fdopen for writing, then calls sys.exit(3).
# Prints one line per case: "<case> <exit code or 'hung'> <stdout text> <file text>".
READERS = textwrap.dedent(
    """
    import ctypes
    import os
    import sys
    import threading
    import time
    import warnings

    import numpy as np
    import wendlemoor as wm

    warnings.filterwarnings("ignore", category=DeprecationWarning, message=".*fork.*")
    limit = float(sys.argv[1])
    x = np.random.default_rng(0).normal(size=(2000, 4))
    wm.train(x, (x[:, 0] > 0).astype(np.int64))  # the process has used a pool

    libc = ctypes.CDLL(None)
    libc.fdopen.restype = ctypes.c_void_p
    libc.fdopen.argtypes = [ctypes.c_int, ctypes.c_char_p]
    libc.fgets.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_void_p]
    libc.fputs.argtypes = [ctypes.c_char_p, ctypes.c_void_p]

    def read_all(fd):
        chunks = []
        while chunk := os.read(fd, 4096):
            chunks.append(chunk)
        os.close(fd)
        return b"".join(chunks).decode() or "-"

    for case in ["getchar", "fgets", "getchar+fgets"]:
        quiet_stdin, quiet_stdin_w = os.pipe()
        quiet, quiet_w = os.pipe()
        out_r, out_w = os.pipe()
        file_r, file_w = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.dup2(quiet_stdin, 0)
            os.dup2(out_w, 1)
            if "getchar" in case:
                threading.Thread(target=libc.getchar, daemon=True).start()
            if "fgets" in case:
                stream = libc.fdopen(quiet, b"r")
                buffer = ctypes.create_string_buffer(64)
                threading.Thread(target=libc.fgets, args=(buffer, 64, stream), daemon=True).start()
            written = libc.fdopen(file_w, b"w")
            libc.fputs(b"left-in-its-buffer", written)
            libc.printf(b"no-newline")
            time.sleep(0.2)  # the readers are inside their reads
            sys.exit(3)
        for fd in (quiet_stdin, quiet, out_w, file_w):
            os.close(fd)
        deadline = time.monotonic() + limit
        while (done := os.waitpid(pid, os.WNOHANG))[0] == 0 and time.monotonic() < deadline:
            time.sleep(0.01)
        if done[0] == 0:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            status = "hung"
        else:
            status = os.waitstatus_to_exitcode(done[1])
        os.close(quiet_stdin_w)
        os.close(quiet_w)
        print(case, status, read_all(out_r), read_all(file_r), flush=True)
    """
)


def test_children_whose_threads_block_reading_c_streams_exit_with_their_output():
    run = subprocess.run(
        [sys.executable, "-c", READERS, str(CHILD_LIMIT_SECONDS // 3)],
        capture_output=True, text=True, env=module_env(), timeout=600 if SANITIZED else 120,
    )
    assert run.returncode == 0, run.stderr[-3000:]
    assert [line.split() for line in run.stdout.splitlines()] == [
        [case, "3", "no-newline", "left-in-its-buffer"] for case in ["getchar", "fgets", "getchar+fgets"]
    ]
    assert run.stderr == ""
