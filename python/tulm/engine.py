"""Finding and running the tulm program.

`run_tulm` runs one job folder; `run_many` runs many side by side, each `tulm` process on
one thread, with a progress line as they finish. The program is always started with an
argument list, never through a shell, and its screen output goes into `screen.txt` in the
job's folder.
"""

import concurrent.futures
import dataclasses
import os
import pathlib
import shutil
import subprocess
import sys
import threading
import time

from .errors import TulmError

REPOSITORY = pathlib.Path(__file__).resolve().parents[2]
SCREEN_FILE = "screen.txt"

# The tulm processes running now, so that an interrupted run_many can stop them all.
_live = set()
_live_lock = threading.Lock()


def find_tulm():
    """The tulm binary: $TULM_BIN, else the repository's build/tulm, else tulm on the PATH."""
    given = os.environ.get("TULM_BIN")
    if given:
        path = pathlib.Path(given)
        if not (path.is_file() and os.access(path, os.X_OK)):
            raise TulmError(
                f"TULM_BIN is set to {given}, which is not an executable file; "
                "point it at a built tulm program or unset it"
            )
        return path.resolve()
    built = REPOSITORY / "build" / "tulm"
    if built.is_file() and os.access(built, os.X_OK):
        return built
    found = shutil.which("tulm")
    if found:
        return pathlib.Path(found).resolve()
    raise TulmError(
        f"cannot find the tulm program: it is not in {built}, TULM_BIN is not set and there is "
        f"no tulm on the PATH. Build it with `make` in {REPOSITORY}, or set TULM_BIN to the "
        "program's path"
    )


@dataclasses.dataclass
class RunOutcome:
    """How one run of tulm ended."""

    folder: pathlib.Path
    script: str
    returncode: int | None  # None when the run was stopped at its time limit
    elapsed: float  # seconds
    timed_out: bool = False

    @property
    def ok(self):
        return self.returncode == 0

    @property
    def screen_path(self):
        return self.folder / SCREEN_FILE

    def screen(self):
        """The run's screen output (stdout and stderr together)."""
        try:
            return self.screen_path.read_text(encoding="latin-1")
        except OSError:
            return ""

    def describe(self):
        """A line saying how the run ended, for messages."""
        if self.timed_out:
            return f"{self.folder}: stopped after {self.elapsed:.0f} s (time limit)"
        return f"{self.folder}: tulm ended with exit status {self.returncode}"


def run_tulm(folder, script="job", threads=1, timeout=None, binary=None):
    """Runs `tulm SCRIPT` in FOLDER with TULM_THREADS=threads; the screen goes to screen.txt."""
    folder = pathlib.Path(folder)
    program = pathlib.Path(binary) if binary else find_tulm()
    env = dict(os.environ)
    env["TULM_THREADS"] = str(threads)
    start = time.monotonic()
    timed_out = False
    with open(folder / SCREEN_FILE, "wb") as screen:
        process = subprocess.Popen(
            [str(program), str(script)],
            cwd=folder,
            env=env,
            stdin=subprocess.DEVNULL,
            stdout=screen,
            stderr=subprocess.STDOUT,
        )
        with _live_lock:
            _live.add(process)
        try:
            returncode = process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
            returncode = None
            timed_out = True
        except BaseException:
            process.kill()
            process.wait()
            raise
        finally:
            with _live_lock:
                _live.discard(process)
    return RunOutcome(folder, str(script), returncode, time.monotonic() - start, timed_out)


def default_jobs():
    """The number of cores this process may run on."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):
        return max(1, os.cpu_count() or 1)


class ProgressLine:
    """A progress line on stderr, rewritten in place as runs finish."""

    def __init__(self, label="runs", stream=None):
        self.label = label
        self.stream = stream if stream is not None else sys.stderr
        self.start = time.monotonic()
        self.interactive = hasattr(self.stream, "isatty") and self.stream.isatty()

    def __call__(self, done, total, outcome):
        failed = getattr(self, "_failed", 0) + (0 if outcome is None or outcome.ok else 1)
        self._failed = failed
        text = f"{self.label}: {done}/{total} done"
        if failed:
            text += f", {failed} failed"
        text += f", {time.monotonic() - self.start:.1f} s"
        if self.interactive:
            self.stream.write("\r" + text + ("\n" if done == total else ""))
        elif done == total or (4 * done) // total > (4 * (done - 1)) // total:
            self.stream.write(text + "\n")  # not a terminal: a line at each quarter
        self.stream.flush()


def _job(item):
    if isinstance(item, (str, os.PathLike)):
        return pathlib.Path(item), "job"
    folder, script = item
    return pathlib.Path(folder), script


def run_many(folders_or_jobs, jobs=None, progress=None, threads=1, timeout=None, label="runs"):
    """Runs many job folders side by side on `jobs` processes (default: the usable cores).

    Each item is a folder (script "job") or a (folder, script) pair. `progress` is a callable
    progress(done, total, outcome), None for the progress line on stderr, or False for none.
    Returns the outcomes in the order of the items.
    """
    items = [_job(item) for item in folders_or_jobs]
    if not items:
        return []
    jobs = default_jobs() if jobs is None else max(1, int(jobs))
    binary = find_tulm()
    if progress is None:
        progress = ProgressLine(label)
    outcomes = [None] * len(items)
    lock = threading.Lock()
    done = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=min(jobs, len(items))) as pool:
        futures = {
            pool.submit(run_tulm, folder, script, threads, timeout, binary): index
            for index, (folder, script) in enumerate(items)
        }
        try:
            for future in concurrent.futures.as_completed(futures):
                outcome = future.result()
                outcomes[futures[future]] = outcome
                with lock:
                    done += 1
                    if progress:
                        progress(done, len(items), outcome)
        except BaseException:
            for future in futures:
                future.cancel()
            with _live_lock:
                for process in _live:
                    process.kill()
            raise
    return outcomes
