"""Drawing the pictures of a fit while its starts still run.

The pictures of a fit are those of its base run, the start with the lowest Q, which is known
only when every start has ended. But the base run is very often a start that ends well before
the last one, and drawing a picture takes longer than the last starts. So the pictures are
drawn by processes of their own, forked before the starts run: a server imports matplotlib
and makes a first small drawing, then forks one process per picture, which builds
the picture's frame (figure, panels, labels, ticks) while the starts run. Whenever a start
becomes the best so far, each picture's process is asked to draw it: when a core is idle, it
forks a process that draws that start's numbers into a copy of the frame and writes the
picture into a folder for the start; a start that is no longer the best has its pictures
stopped. The idle cores are bytes in a pipe: the fit puts one in for each core its starts
leave idle (every core once they have ended), a drawing takes one and gives it back when it
ends, so that pictures drawn early never slow the starts. When the base run is known, its
pictures are finished (or drawn now) and its folder becomes the results' plots/. A picture
that fails is reported by itself, with the message its process wrote.

The server is forked while the fit's process has no threads (before the starts are
launched). It runs in a process group of its own, which `close` kills with everything in it;
the processes also end by themselves when the fit's process goes away (the end of their task
pipes).

Messages to a picture's process are JSON objects, one a line: `draw` (the picture of
`start`, whose run folder is `folder`, into the folder `out`) and `drop` (the picture of
`start` is no longer needed). From them, on one pipe: `START NAME STATUS` for each picture
ended (STATUS 0 when drawn; else the message is in OUT/NAME.error), or `! MESSAGE` from the
server when matplotlib cannot draw at all.
"""

import gc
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
    """What the pictures of one start are drawn from: the numbers of its tables as the fit
    makes them (arrays: the pictures need no pandas)."""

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
         self.residuals) = apportion.table_arrays(fitted, self.g, self.f, sres)


_warmed = set()  # what this process (or the one it was forked from) has drawn once


def prepare():
    """Imports matplotlib and makes the first small drawings in this process, for a command
    that fits more than once (a sweep): the picture servers of its fits, forked from it,
    then begin with their frames instead of importing matplotlib again each."""
    from . import plots  # noqa: F401

    _warm_up(mathtext=True)


def _warm_up(mathtext=False):
    """A first small drawing: loads the fonts and fills matplotlib's caches once, for every
    process forked after it. With `mathtext`, also the labels of a log axis (10 to a power,
    set as mathematical text, whose parser takes longer to make than the rest): only the
    profiles need them, and in a single fit their process makes it, beside the others."""
    import io

    from . import plots

    for kind in ("text", "mathtext") if mathtext else ("text",):
        if kind in _warmed:
            continue
        _warmed.add(kind)
        figure = plots._figure(2, 2)
        axis = figure.add_subplot(1, 1, 1)
        axis.plot([1, 10], [1, 10])
        axis.set_title("warm-up 1.0")
        if kind == "mathtext":
            axis.set_yscale("log")
        figure.savefig(io.BytesIO(), format="svg")


def _report(fd, line):
    os.write(fd, (line + "\n").encode())  # one short write: whole among the other writers


class _Holder:
    """The process of one picture: it holds the picture's frame and forks a process to draw
    each start asked for into a copy of it, one at a time."""

    def __init__(self, name, fitted, factors, tasks_fd, done_fd, cores):
        self.name = name
        self.fitted = fitted
        self.factors = factors
        self.tasks_fd = tasks_fd
        self.done_fd = done_fd
        self.cores = cores  # (read, write) of the pipe of idle cores
        self.queue = []  # (start, folder, out), in order
        self.running = None  # (pid, start, out)
        self.buffer = b""
        self.frame = None
        self.problem = None

    def handle(self, line):
        message = json.loads(line)
        if message["op"] == "draw":
            self.queue.append((message["start"], pathlib.Path(message["folder"]),
                               pathlib.Path(message["out"])))
        elif message["op"] == "drop":
            # A start that is no longer the best: its picture is not begun, or is stopped
            # (its folder is removed with the others).
            self.queue = [task for task in self.queue if task[0] != message["start"]]
            if self.running is not None and self.running[1] == message["start"]:
                try:
                    os.kill(self.running[0], signal.SIGKILL)
                except OSError:
                    pass

    def launch(self, start, folder, out):
        out.mkdir(parents=True, exist_ok=True)
        pid = os.fork()
        if pid == 0:
            status = 1
            try:
                signal.set_wakeup_fd(-1)
                signal.signal(signal.SIGCHLD, signal.SIG_DFL)
                if self.problem is not None:
                    raise DrawingError(self.problem)
                try:
                    source = _StartPictures(self.fitted, self.factors, folder)
                except (OSError, ValueError) as err:
                    raise DrawingError(f"the results of {folder} cannot be read ({err})")
                from . import plots

                plots.fill(self.name, self.frame, source, out)
                status = 0
            except BaseException:  # noqa: BLE001 - a child reports every failure and ends
                try:
                    (out / (self.name + ERROR_SUFFIX)).write_text(traceback.format_exc())
                except BaseException:  # noqa: BLE001
                    pass
            finally:
                os._exit(status)
        self.running = (pid, start, out)

    def wants_core(self):
        return self.running is None and bool(self.queue)

    def take_core(self):
        """A core from the pipe of idle cores, if one is there now (other processes may
        have taken it first)."""
        try:
            return os.read(self.cores[0], 1) == b"c"
        except BlockingIOError:
            return False

    def give_core(self):
        os.write(self.cores[1], b"c")

    def use_core(self):
        """With a core taken: begins the next picture, which keeps the core until it ends."""
        if self.running is None and self.queue:
            self.launch(*self.queue.pop(0))
        else:
            self.give_core()

    def reap(self):
        if self.running is None:
            return
        pid, start, out = self.running
        done, status = os.waitpid(pid, os.WNOHANG)
        if done == 0:
            return
        self.running = None
        self.give_core()
        code = os.waitstatus_to_exitcode(status)
        error = out / (self.name + ERROR_SUFFIX)
        if code != 0 and not error.exists():
            try:
                error.write_text(f"the process drawing it ended with status {code}\n")
            except OSError:
                pass
        _report(self.done_fd, f"{start} {self.name} {code}")

    def run(self):
        wake_read, wake_write = os.pipe()
        os.set_blocking(wake_write, False)
        signal.set_wakeup_fd(wake_write)
        signal.signal(signal.SIGCHLD, lambda *_: None)
        # The frame is built at once, beside the starts: whichever start is the base run, its
        # pictures wait for their frames, while a start drawn early may be drawn in vain and
        # waits for an idle core.
        try:
            from . import plots

            self.frame = plots.frame(self.name, self.fitted, self.factors)
        except Exception:  # noqa: BLE001 - said for every start asked for
            self.problem = traceback.format_exc()
        while True:
            waiting = [self.tasks_fd, wake_read] + ([self.cores[0]] if self.wants_core() else [])
            ready, _, _ = select.select(waiting, [], [])
            if wake_read in ready:
                os.read(wake_read, 4096)
            if self.tasks_fd in ready:
                data = os.read(self.tasks_fd, 65536)
                if not data:
                    return  # the fit's process has gone, or closed the server
                self.buffer += data
                *lines, self.buffer = self.buffer.split(b"\n")
                for line in lines:
                    self.handle(line.decode())
            self.reap()
            if self.wants_core() and self.take_core():
                self.use_core()


def _serve(fitted, factors, tasks, done_fd, cores):
    """The server: imports matplotlib once, then forks the process of each picture."""
    try:
        from . import plots  # noqa: F401 - matplotlib, once for every picture

        _warm_up()
    except Exception as err:  # noqa: BLE001
        _report(done_fd, "! " + " ".join(f"matplotlib cannot draw here: {err}".split()))
        return
    # The processes of the pictures live for one fit and draw a few figures each: the
    # collector of reference cycles would walk all of matplotlib's objects again and again
    # (and copy the pages it touches of what was forked) for memory that their end frees.
    gc.disable()
    for name, fd in tasks.items():
        if os.fork() == 0:
            code = 0
            try:
                for other, other_fd in tasks.items():
                    if other != name:
                        os.close(other_fd)
                _Holder(name, fitted, factors, fd, done_fd, cores).run()
            except BaseException:  # noqa: BLE001
                code = 1
            finally:
                os._exit(code)
    for fd in tasks.values():
        os.close(fd)
    while True:
        try:
            os.wait()
        except ChildProcessError:
            return


class PictureServer:
    """The processes that draw the pictures of a fit's starts (see the module's text)."""

    def __init__(self, fitted, factors, names, idle=0):
        self.names = tuple(names)
        pipes = {name: os.pipe() for name in self.names}
        done_read, done_write = os.pipe()
        # The idle cores: a byte each in this pipe. A picture's process takes one to draw a
        # start and gives it back after; the fit gives one more for each core its starts no
        # longer need (`give`).
        cores_read, cores_write = os.pipe()
        os.set_blocking(cores_read, False)
        pid = os.fork()
        if pid == 0:
            code = 0
            try:
                os.setpgid(0, 0)
                signal.signal(signal.SIGINT, signal.SIG_IGN)  # the fit's process stops us
                signal.signal(signal.SIGTERM, signal.SIG_DFL)
                os.close(done_read)
                for _, write in pipes.values():
                    os.close(write)
                _serve(fitted, factors, {name: read for name, (read, _) in pipes.items()},
                       done_write, (cores_read, cores_write))
            except BaseException:  # noqa: BLE001
                code = 1
            finally:
                os._exit(code)
        try:
            os.setpgid(pid, pid)
        except OSError:
            pass  # the server has set it itself, or has already ended
        for read, _ in pipes.values():
            os.close(read)
        os.close(done_write)
        os.close(cores_read)
        self.cores = cores_write
        self.given = 0
        self.give(idle)
        self.pid = pid
        self.tasks = {name: write for name, (_, write) in pipes.items()}
        self.done = done_read
        self.buffer = b""
        self.ended = {}  # (start, name) -> status
        self.problem = None
        self.requested = set()

    def give(self, idle):
        """Lets the pictures use `idle` cores in all (never fewer than given already)."""
        more = max(0, int(idle) - self.given)
        if more:
            try:
                os.write(self.cores, b"c" * more)
            except BrokenPipeError:
                pass
            self.given += more

    def _send(self, **message):
        line = (json.dumps(message) + "\n").encode()
        for fd in self.tasks.values():
            try:
                os.write(fd, line)
            except BrokenPipeError:
                pass  # that picture's process has ended; `wait` says why

    def draw(self, start, folder, out):
        """Asks for the pictures of a start (each start at most once)."""
        if start in self.requested:
            return
        self.requested.add(start)
        self._send(op="draw", start=start, folder=str(folder), out=str(out))

    def drop(self, start):
        """The pictures of a start are no longer needed."""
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
                raise DrawingError("the processes drawing the pictures ended before they were "
                                   "drawn")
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
        for fd in (*self.tasks.values(), self.done, self.cores):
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

