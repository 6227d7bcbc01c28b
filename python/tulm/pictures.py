"""Drawing the pictures of a fit while its starts still run.

The pictures of a fit are those of its base run, the start with the lowest Q, which is known
only when every start has ended. But the base run is very often a start that ends well before
the last one, and the pictures take longer than the last starts. So a process of its own, the
picture server, is forked before the starts run: it imports matplotlib and pandas, makes a
first small drawing and builds the frame of every picture (figure, panels, labels) while the
starts run, and then draws the pictures of whichever start is
the best so far, on the cores the starts leave idle, into a folder per start. When the base
run is known its pictures are finished (or being finished), on every core. Each picture is
drawn in a process forked from the server, so that one picture's failure is reported by itself
and a picture of a start that is no longer the best can simply be left to end.

The server is forked while the process has no threads (before the starts are launched), runs
in a process group of its own and stops with everything it started when `close` kills that
group, or by itself when the fit's process goes away (the end of its task pipe).

Messages to the server are JSON objects, one a line: `limit` (draw at most `count` pictures
at a time), `draw` (the pictures of `start`, whose run folder is `folder`, into the folder
`out`), `drop` (leave the pictures of `start` not yet begun). From it: `START NAME STATUS` for
each picture ended (STATUS 0 when drawn; else the message is in OUT/NAME.error), or
`! MESSAGE` when the server itself cannot draw.
"""

import json
import os
import pathlib
import select
import signal
import threading
import traceback

ERROR_SUFFIX = ".error"

# The pictures of a fit, the longest to draw first (each is a function of `tulm.plots`).
FIT_PLOTS = ("observed_predicted", "profiles", "gspace", "contributions", "profiles_percent",
             "residuals")


class DrawingError(Exception):
    """A picture could not be drawn; the text says which and why."""


def server_possible():
    """Whether the pictures can be drawn by a server: a process may be forked, and this is
    the main thread (the server waits for signals of its pictures)."""
    return hasattr(os, "fork") and threading.current_thread() is threading.main_thread()


class _StartPictures:
    """What the pictures of one start are drawn from: its tables as the fit makes them."""

    def __init__(self, fitted, factors, folder):
        from . import apportion, script

        n, m = fitted.x.shape
        g = script.read_numbers(folder / "factor_g.txt", factors)
        f = script.read_numbers(folder / "factor_f.txt", factors).T
        if g.shape != (n, factors) or f.shape != (factors, m):
            raise ValueError(f"{folder}: the factor files have the wrong shape")
        self.g, self.f = apportion.normalise(g, f)
        import numpy as np

        sres = script.read_numbers(folder / "scaled_residuals.txt", m)
        sres = np.where(fitted.included, sres, np.nan)
        self.dataset = fitted
        (self.profiles, self.profiles_percent, self.contributions,
         self.residuals) = apportion._tables(fitted, self.g, self.f, sres, factors)


def _warm_up():
    """A first small drawing: loads the fonts and fills matplotlib's caches once, for every
    process forked after it."""
    import io

    from . import plots

    figure = plots._figure(2, 2)
    axis = figure.add_subplot(1, 1, 1)
    axis.plot([0, 1], [0, 1])
    axis.set_title("warm-up 1.0")
    axis.set_yscale("log")
    figure.savefig(io.BytesIO(), format="svg")


class _Server:
    def __init__(self, fitted, factors, names, tasks_fd, done_fd):
        self.fitted = fitted
        self.factors = factors
        self.names = names
        self.tasks_fd = tasks_fd
        self.done_fd = done_fd
        self.queue = []  # (start, folder, out, name), in order
        self.running = {}  # pid -> (start, name, out)
        self.limit = 0
        self.sources = {}  # start -> _StartPictures or the text of its failure
        self.frames = {}  # picture name -> its plots.Frame
        self.buffer = b""

    def report(self, line):
        os.write(self.done_fd, (line + "\n").encode())

    def handle(self, line):
        message = json.loads(line)
        if message["op"] == "limit":
            self.limit = message["count"]
        elif message["op"] == "draw":
            start, folder = message["start"], pathlib.Path(message["folder"])
            out = pathlib.Path(message["out"])
            self.queue += [(start, folder, out, name) for name in self.names]
        elif message["op"] == "drop":
            # A start that is no longer the best: its pictures not begun are left, those
            # being drawn are stopped (their folder is removed with the others).
            self.queue = [task for task in self.queue if task[0] != message["start"]]
            for pid, (start, _, _) in self.running.items():
                if start == message["start"]:
                    try:
                        os.kill(pid, signal.SIGKILL)
                    except OSError:
                        pass

    def source(self, start, folder):
        if start not in self.sources:
            try:
                self.sources[start] = _StartPictures(self.fitted, self.factors, folder)
            except Exception as err:  # noqa: BLE001 - reported for each of its pictures
                self.sources[start] = f"the results of {folder} cannot be read ({err})"
        return self.sources[start]

    def launch(self, start, folder, out, name):
        source = self.source(start, folder)
        out.mkdir(parents=True, exist_ok=True)
        pid = os.fork()
        if pid == 0:
            status = 1
            try:
                signal.set_wakeup_fd(-1)
                signal.signal(signal.SIGCHLD, signal.SIG_DFL)
                if isinstance(source, str):
                    raise DrawingError(source)
                from . import plots

                plots.fill(name, self.frames[name], source, out)
                status = 0
            except BaseException:  # noqa: BLE001 - a child reports every failure and ends
                try:
                    (out / (name + ERROR_SUFFIX)).write_text(traceback.format_exc())
                except BaseException:  # noqa: BLE001
                    pass
            finally:
                os._exit(status)
        self.running[pid] = (start, name, out)

    def reap(self):
        while self.running:
            try:
                pid, status = os.waitpid(-1, os.WNOHANG)
            except ChildProcessError:
                return
            if pid == 0:
                return
            start, name, out = self.running.pop(pid)
            code = os.waitstatus_to_exitcode(status)
            if code != 0 and not (out / (name + ERROR_SUFFIX)).exists():
                (out / (name + ERROR_SUFFIX)).write_text(
                    f"the process drawing it ended with status {code}\n")
            self.report(f"{start} {name} {code}")

    def serve(self):
        wake_read, wake_write = os.pipe()
        os.set_blocking(wake_write, False)
        signal.set_wakeup_fd(wake_write)
        signal.signal(signal.SIGCHLD, lambda *_: None)
        try:
            from . import plots  # matplotlib and pandas, once for every picture

            _warm_up()
            # The figures and panels, labelled: each picture's process only draws the numbers.
            self.frames = {name: plots.frame(name, self.fitted, self.factors)
                           for name in self.names}
        except Exception as err:  # noqa: BLE001
            self.report("! " + " ".join(f"matplotlib cannot draw here: {err}".split()))
            return
        while True:
            ready, _, _ = select.select([self.tasks_fd, wake_read], [], [])
            if wake_read in ready:
                os.read(wake_read, 4096)
            if self.tasks_fd in ready:
                data = os.read(self.tasks_fd, 65536)
                if not data:
                    return  # the fit's process has gone: stop
                self.buffer += data
                *lines, self.buffer = self.buffer.split(b"\n")
                for line in lines:
                    self.handle(line.decode())
            self.reap()
            while self.queue and len(self.running) < self.limit:
                self.launch(*self.queue.pop(0))


class PictureServer:
    """The process that draws the pictures of a fit's starts (see the module's text)."""

    def __init__(self, fitted, factors, names):
        self.names = tuple(names)
        tasks_read, tasks_write = os.pipe()
        done_read, done_write = os.pipe()
        pid = os.fork()
        if pid == 0:
            code = 0
            try:
                os.setpgid(0, 0)
                signal.signal(signal.SIGINT, signal.SIG_IGN)  # the fit's process stops us
                signal.signal(signal.SIGTERM, signal.SIG_DFL)
                os.close(tasks_write)
                os.close(done_read)
                _Server(fitted, factors, self.names, tasks_read, done_write).serve()
            except BaseException:  # noqa: BLE001
                code = 1
            finally:
                try:
                    os.killpg(0, signal.SIGKILL)  # and every picture still being drawn
                finally:
                    os._exit(code)
        try:
            os.setpgid(pid, pid)
        except OSError:
            pass  # the server has set it itself, or has already ended
        os.close(tasks_read)
        os.close(done_write)
        self.pid = pid
        self.tasks = tasks_write
        self.done = done_read
        self.buffer = b""
        self.ended = {}  # (start, name) -> status
        self.problem = None
        self.requested = set()

    def _send(self, **message):
        try:
            os.write(self.tasks, (json.dumps(message) + "\n").encode())
        except BrokenPipeError:
            pass  # the server has ended; `wait` says why

    def limit(self, count):
        self._send(op="limit", count=max(0, int(count)))

    def draw(self, start, folder, out):
        """Asks for the pictures of a start (each start at most once)."""
        if start in self.requested:
            return
        self.requested.add(start)
        self._send(op="draw", start=start, folder=str(folder), out=str(out))

    def drop(self, start):
        self._send(op="drop", start=start)

    def _read(self):
        data = os.read(self.done, 65536)
        if not data:
            return False
        self.buffer += data
        *lines, self.buffer = self.buffer.split(b"\n")
        for line in lines:
            text = line.decode()
            if text.startswith("! "):
                self.problem = text[2:]
                continue
            start, name, status = text.split(" ")
            self.ended[(int(start), name)] = int(status)
        return True

    def wait(self, start, out):
        """Waits until every picture of the start has ended; raises DrawingError for the
        first that failed, in the order of the names."""
        while not all((start, name) in self.ended for name in self.names):
            if self.problem is not None:
                raise DrawingError(f"the pictures cannot be drawn: {self.problem}")
            if not self._read():
                raise DrawingError(self.problem and f"the pictures cannot be drawn: "
                                   f"{self.problem}" or "the process drawing the pictures "
                                   "ended before they were drawn")
        for name in self.names:
            if self.ended[(start, name)] != 0:
                try:
                    text = (out / (name + ERROR_SUFFIX)).read_text().rstrip()
                except OSError:
                    text = "(no message)"
                raise DrawingError(f"the picture plots/{name}.svg could not be drawn:\n"
                                   + "\n".join("  " + line for line in text.splitlines()))

    def close(self):
        """Stops the server and every picture it still draws."""
        for fd in (self.tasks, self.done):
            try:
                os.close(fd)
            except OSError:
                pass
        try:
            os.killpg(self.pid, signal.SIGKILL)
        except OSError:
            pass
        try:
            os.waitpid(self.pid, 0)
        except ChildProcessError:
            pass


def idle_cores(cores, jobs, total, done):
    """The cores the starts leave idle once `done` of `total` have ended."""
    return max(0, cores - min(jobs, total - done))


def draw_now(result, folder, names):
    """Draws the pictures of a result in this process (where no process can be forked)."""
    from . import plots

    folder = pathlib.Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    for name in names:
        try:
            plots.draw(name, result, folder)
        except Exception as err:  # noqa: BLE001
            raise DrawingError(f"the picture plots/{name}.svg could not be drawn: "
                               f"{type(err).__name__}: {err}") from err

