"""Exporting every animation under a folder, spread over worker processes.

The module holds the interpreter lock while it loads and renders, so files
are spread over processes, not threads. Files from anywhere can be damaged
or hostile: each worker runs under an address-space limit (where the system
has one; a limit the user set is never raised), so that a file declaring
huge frames is refused with a MemoryError instead of driving the machine out
of memory, and each file has a time limit. A worker that dies or runs out of
time costs only the file it was working on: the pool starts a new worker,
the other files handed out with that one are tried again one by one, and
the rest go on.

This module hands the files out to a pool of workers and gathers their
results (`run`); `found` walks the source folder, `worker` is what runs in
each worker, `progress` shows the files as they are done.
"""

from __future__ import annotations

import os
import time
from concurrent.futures import FIRST_COMPLETED, Future, wait
from concurrent.futures import TimeoutError as FutureTimeout
from concurrent.futures.process import BrokenProcessPool
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable, Dict, List, Optional, Tuple, Union

from kivtool.batch.found import Found, find_animations, output_collisions
from kivtool.batch.worker import FileResult, export_file, export_files, start_worker
from kivtool.export import Options, modules_for
from kivtool.files import regenerable
from kivtool.worker_start import start_pool, worker_context

DEFAULT_TIMEOUT = 300.0  # seconds for one file


@dataclass
class Summary:
    results: List[FileResult]
    seconds: float
    stopped: Optional[KeyboardInterrupt] = None  # what stopped the batch before its end
    not_done: int = 0  # files not exported when it was stopped or its workers could not be made
    broken: Optional[str] = None  # why worker processes could not be made, when they could not

    @property
    def failures(self) -> List[FileResult]:
        return [result for result in self.results if result.error is not None]


def refused_before(source: Path, found: Found) -> Tuple[List[Path], List[FileResult]]:
    """The files of `found` to export, and the failures known before anything
    is written: what the walk left out, and files whose outputs would
    overwrite each other's (all of them; names compared without case)."""
    collisions = output_collisions(source, found.files)
    colliding = {path for path, _ in collisions}
    files = [path for path in found.files if path not in colliding]
    refused = [
        FileResult(str(path.relative_to(source)), error=f"{path}: {reason}")
        for path, reason in sorted(found.skipped + collisions)
    ]
    return files, refused


def died(error: BaseException, path: Path) -> str:
    import pebble

    if isinstance(error, FutureTimeout):
        return f"{path}: stopped after the time limit for one file"
    if isinstance(error, pebble.ProcessExpired):
        code = error.exitcode
        how = f"killed by signal {-code}" if code is not None and code < 0 else f"exit status {code}"
        return f"{path}: the worker process died while exporting it ({how})"
    return f"{path}: the worker failed: {type(error).__name__}: {error}"


def chunk_sizes(files: int, jobs: int, chunk: Optional[int] = None) -> List[int]:
    """Files per hand-out, in the order they are handed out: `chunk` each
    when given. Otherwise a few: handing a worker one file costs about a
    millisecond in each process, as much as exporting a small file takes a
    few times over, and a few files at a time spare that. Towards the end
    the hand-outs shrink to one file, so that no worker is left with a few
    files to export while the others have none."""
    sizes: List[int] = []
    left = files
    usual = max(1, min(8, files // (jobs * 16)))
    while left > 0:
        size = chunk or (min(usual, max(1, left // (jobs * 2))) if jobs > 1 else usual)
        size = min(size, left)
        sizes.append(size)
        left -= size
    return sizes


def run(
    source: Path,
    destination: Path,
    options: Options,
    jobs: int,
    memory_limit: Optional[int] = None,
    timeout: Optional[float] = DEFAULT_TIMEOUT,
    on_result: Callable[[FileResult, int, int], None] = lambda result, done, total: None,
    files: Optional[List[Path]] = None,
    palette: Optional[Path] = None,
    worker: Callable[..., FileResult] = export_file,
    chunk: Optional[int] = None,
) -> Summary:
    """Exports every animation under `source` (or `files` found there) into
    `destination`, `jobs` files at a time, each with `worker`, `chunk` files
    to a hand-out; `on_result` hears of each file as it is done."""
    start = time.perf_counter()
    if files is None:
        files = find_animations(source).files
    sources = [str(path.relative_to(source)) for path in files]
    sizes = chunk_sizes(len(sources), jobs, chunk)
    # Absolute, since a worker's current folder is not this process's: a
    # fork server keeps the folder it was started in.
    arguments = (
        os.path.abspath(source),
        os.path.abspath(destination),
        options,
        os.path.abspath(palette) if palette is not None else None,
    )
    results: List[FileResult] = []
    if not sources:
        return Summary(results, time.perf_counter() - start)
    # What the workers wrote is synced once, at the end (also when stopped):
    # by the enclosing scope of the command, or by this one.
    with regenerable() as written:
        return run_pool(
            sources, source, arguments, jobs, memory_limit, timeout, on_result, sizes, worker, written, start
        )


def run_pool(
    sources: List[str],
    source: Path,
    arguments: Tuple[str, str, Options, Optional[str]],
    jobs: int,
    memory_limit: Optional[int],
    timeout: Optional[float],
    on_result: Callable[[FileResult, int, int], None],
    sizes: List[int],
    worker: Callable[..., FileResult],
    written: List[Union[str, bytes]],
    start: float,
) -> Summary:
    """run()'s work once there are files: hands them out to a pool of
    workers and gathers their results, and the outputs they wrote into
    `written`."""
    results: List[FileResult] = []
    import pebble

    # The pool's manager looks at its workers every `sleep_unit` seconds
    # (0.1 by default), and closing the pool waits for its next look: a
    # twentieth of a second on average at the end of every batch, a few
    # percent of a batch of small files. A look costs microseconds.
    consts = getattr(pebble, "CONSTS", None)
    if consts is not None:
        consts.sleep_unit = min(consts.sleep_unit, 0.01)
    context = worker_context()
    pool = pebble.ProcessPool(
        max_workers=jobs,
        initializer=start_worker,
        initargs=(memory_limit, modules_for(arguments[2])),
        context=context,
    )
    pending: Dict[Future[List[FileResult]], List[str]] = {}

    def hand_out(names: List[str]) -> None:
        limit = timeout * len(names) if timeout is not None else None
        pending[pool.schedule(export_files, args=(worker, names, *arguments), timeout=limit)] = names

    try:
        start_pool(lambda: hand_out(sources[: sizes[0]]))
        first = sizes[0]
        for size in sizes[1:]:
            hand_out(sources[first : first + size])
            first += size
        while pending:
            finished, _ = wait(list(pending), return_when=FIRST_COMPLETED)
            for future in finished:
                names = pending.pop(future)
                try:
                    done = future.result()
                except BrokenProcessPool:
                    raise
                except Exception as error:  # the worker died, ran out of time or broke
                    if len(names) > 1:
                        # Which of the files was the cause is not known: each
                        # is tried again on its own.
                        for name in names:
                            hand_out([name])
                        continue
                    done = [FileResult(names[0], error=died(error, source / names[0]))]
                for result in done:
                    written.extend(result.outputs)
                    as_given(result, arguments[0], str(source))
                    results.append(result)
                    on_result(result, len(results), len(sources))
    except BrokenProcessPool as error:
        # No worker process can be made (the system's limit on processes,
        # or on memory): the files not done are reported, not a traceback.
        stop_pool(pool)
        return Summary(
            results,
            time.perf_counter() - start,
            not_done=len(sources) - len(results),
            broken=cannot_start(error),
        )
    except KeyboardInterrupt as stop:  # Ctrl-C, or SIGTERM as the command line raises it
        # The files not handed out are dropped and the workers ended at once
        # (each removes the file it was writing); what was done is kept.
        pool.stop()  # type: ignore[no-untyped-call,unused-ignore]
        pool.join()
        return Summary(results, time.perf_counter() - start, stopped=stop, not_done=len(sources) - len(results))
    except BaseException:
        pool.stop()  # type: ignore[no-untyped-call,unused-ignore]
        pool.join()
        raise
    pool.close()  # type: ignore[no-untyped-call,unused-ignore]
    pool.join()
    return Summary(results, time.perf_counter() - start)


def stop_pool(pool: Any) -> None:
    try:
        pool.stop()
        pool.join()
    except Exception:  # a pool that broke may fail to stop too; its workers are gone
        pass


def cannot_start(error: BaseException) -> str:
    """Why the pool could not make its workers, from the error under
    BrokenProcessPool (an OSError from fork, as a rule)."""
    cause = error.__cause__ or error.__context__ or error
    if isinstance(cause, OSError) and cause.strerror:
        return cause.strerror
    return str(cause) or type(cause).__name__


def as_given(result: FileResult, absolute: str, given: str) -> None:
    """Names the files of `result`'s messages as the user gave the source
    folder, not by the absolute path the worker was handed."""

    def shown(text: str) -> str:
        return given + text[len(absolute) :] if text.startswith(absolute + os.sep) else text

    if result.error is not None:
        result.error = shown(result.error)
    result.warnings = [shown(line) for line in result.warnings]
