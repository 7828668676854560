"""How `kivtool batch` starts its worker processes, apart from the rest of
the batch so that the command can start them before it imports what it
exports with."""

from __future__ import annotations

import multiprocessing
import signal
from contextlib import contextmanager
from typing import Any, Callable, Iterator, Sequence

# What a worker imports to export a file: loaded once into the fork server,
# so that each worker starts as a fork of a process that has them already.
# The pool's own side of a worker (pebble.pool.process, which brings
# asyncio and ssl) is among them: 70 ms that each worker paid at its start.
# Pillow and numpy are not: the frames alone need neither, and the first
# worker waits for the server to be ready, 70 ms longer with them. A worker
# imports them as it starts when its exports need them
# (kivtool.export.forms.modules_for).
WORKER_MODULES = [
    "kivtool.animation",
    "kivtool.export",
    "kivtool.batch.worker",
    "pykiv",
    "pebble.pool.process",
]


def worker_context() -> multiprocessing.context.BaseContext:
    """How workers start. Never as a plain fork of this process: the tool's
    own threads (the pool's, the progress bar's) must not be copied into
    them. Where there is a fork server, workers are forked from it: it is a
    fresh interpreter that has imported the workers' modules once, so a
    worker starts in a millisecond instead of importing them again, which
    took about a fifth of a second per worker. Elsewhere (Windows) each
    worker is a fresh interpreter."""
    if "forkserver" in multiprocessing.get_all_start_methods():
        context = multiprocessing.get_context("forkserver")
        context.set_forkserver_preload(WORKER_MODULES)
        return context
    return multiprocessing.get_context("spawn")


# The resource tracker, a process multiprocessing starts to remove the named
# semaphores of the workers' pool if this process cannot (a SIGKILL, a
# crash), removes them and then warns of "leaked semaphore objects" on the
# terminal. That removal is its job and the warning is meant for whoever
# wrote the program, not for its user: the tracker is started with a filter
# that silences its warnings, which all begin with its name. It inherits
# the filters this process passes on to the interpreters it starts.
QUIET_TRACKER = "ignore:resource_tracker:UserWarning"


def start_early() -> None:
    """Starts the fork server now rather than at the first worker: it
    imports the workers' modules (about a tenth of a second) on another core
    while this process imports the same for its options and walks the
    source folder. The server ends when this process does, also when the
    command ends before any worker is made."""
    if "forkserver" in multiprocessing.get_all_start_methods():
        import sys
        from multiprocessing import forkserver, resource_tracker

        worker_context()
        if QUIET_TRACKER not in sys.warnoptions:
            sys.warnoptions.append(QUIET_TRACKER)
        # The tracker starts with SIGINT blocked and then ignores it. The
        # fork server is started the same way here: Ctrl-C reaches every
        # process of the terminal's process group, and would end the server
        # with a traceback while it imports the workers' modules, before it
        # ignores SIGINT itself. The workers forked from it keep SIGINT
        # blocked; the pool ends them with SIGTERM when this process is
        # interrupted. Ctrl-C here waits the few milliseconds the start takes
        # (the tracker is started first: starting, it unblocks SIGINT).
        resource_tracker.ensure_running()
        with signals_held([signal.SIGINT]):
            forkserver.ensure_running()


@contextmanager
def signals_held(signals: list[int]) -> Iterator[None]:
    """Blocks `signals` in this thread while the block runs, so that the
    processes it starts begin with them blocked. Where signals cannot be
    blocked (Windows), they are not."""
    if not hasattr(signal, "pthread_sigmask"):
        yield
        return
    mask = signal.pthread_sigmask(signal.SIG_BLOCK, signals)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, mask)


@contextmanager
def signals_deferred(signals: Sequence[int]) -> Iterator[None]:
    """Defers `signals` until the block has run: one that comes meanwhile
    is noted, and raised again at the end, for this process's own handler.
    Blocking the signals would not do: the system may hand them to another
    thread (the progress bar's), whose handler interrupts this one all the
    same. Outside the main thread, where handlers cannot be set, nothing
    is deferred."""
    caught: list[int] = []

    def note(signum: int, frame: object) -> None:
        caught.append(signum)

    previous: dict[int, Any] = {}
    try:
        for number in signals:
            previous[number] = signal.signal(number, note)
    except ValueError:  # not the main thread
        pass
    if len(previous) < len(signals) or None in previous.values():
        # Not the main thread, or a handler not set from Python, which
        # could not be set again: nothing deferred.
        for number, handler in previous.items():
            signal.signal(number, handler if handler is not None else signal.SIG_DFL)
        yield
        return
    try:
        yield
    finally:
        for number, handler in previous.items():
            signal.signal(number, handler)
        if caught:
            signal.raise_signal(caught[0])


def start_pool(schedule_first: Callable[[], None]) -> None:
    """Runs `schedule_first`, the first hand-out to a pool of workers, which
    makes the pool's worker processes, with Ctrl-C and SIGTERM deferred
    until they are made. Stopped while it makes one (waiting for the fork
    server to answer with its process id), the pool would not know that
    worker to end it; the worker would outlive the pool, fail to open the
    pool's semaphores once they were removed, and say so with a traceback.
    Deferred, the stop comes once every worker can be ended with the pool."""
    deferred = [signal.SIGINT] + ([signal.SIGTERM] if hasattr(signal, "SIGTERM") else [])
    with signals_deferred(deferred):
        schedule_first()
