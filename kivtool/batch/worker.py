"""A worker process of a batch: what it does as it starts, the export of
one file, and of the few files of one hand-out, and how it stops.

Each worker runs under an address-space limit (where the system has one; a
limit the user set is never raised), so that a file declaring huge frames
is refused with a MemoryError instead of driving the machine out of memory.
"""

from __future__ import annotations

import os
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, List, Optional, Sequence, Union

from kivtool.animation import LoadError, load_animation
from kivtool.export import ExportError, Options, Timings, export
from kivtool.files import regenerable
from kivtool.memory import limit_address_space


@dataclass
class FileResult:
    source: str  # relative to the source folder
    error: Optional[str] = None  # why the file failed, None when it was exported
    written: int = 0
    warnings: List[str] = field(default_factory=list)  # whole lines, each naming its file
    load: float = 0.0  # seconds reading and rendering
    compose: float = 0.0  # seconds placing frames on canvases and sheets
    encode: float = 0.0  # seconds encoding and writing image files
    total: float = 0.0  # seconds in the worker for this file, all included
    outputs: List[Union[str, bytes]] = field(default_factory=list)  # written without a sync, for run() to sync


class WorkerStopped(SystemExit):
    """SIGTERM in a worker exporting files: the pool is ending it."""


# Whether this worker is exporting files (in export_files()), where a stop
# must let the exports remove what they have prepared.
exporting = False


def stop_worker(signum: int, frame: object) -> None:
    if not exporting:
        # Starting (importing its modules) or waiting for files: nothing to
        # remove, and nothing of the pool's or the import system's to see an
        # exception (the pool's start of a worker would report it with a
        # traceback). Out at once.
        os._exit(128 + signum)
    # Raised where the worker is, so that the new contents it has prepared
    # beside a target are removed on the way out.
    raise WorkerStopped(128 + signum)


def start_worker(memory_limit: Optional[int], modules: Sequence[str] = ()) -> None:
    """Runs in each worker as it starts: imports `modules`, what the export
    will import, before the worker's memory limit is set, so that the limit
    bounds the work on the files and never fails an import."""
    import signal
    from importlib import import_module

    signal.signal(signal.SIGTERM, stop_worker)
    for module in modules:
        import_module(module)
    limit_address_space(memory_limit)


def export_file(
    source: str, root: str, destination: str, options: Options, palette: Optional[str] = None
) -> FileResult:
    """Exports one animation; runs in a worker. `source` is relative to
    `root`; the files go to the same relative folder under `destination`."""
    result = FileResult(source)
    path = Path(root) / source
    target = Path(destination) / Path(source).parent
    start = time.perf_counter()
    try:
        animation = load_animation(path, Path(palette) if palette is not None else None)
        result.load = time.perf_counter() - start
        result.warnings = [f"{path}: {message}" for message in animation.errors[:3]]
        result.warnings += [f"{path}: {warning}" for warning in animation.warnings]
        try:
            target.mkdir(parents=True, exist_ok=True)
        except OSError as error:
            raise ExportError(f"{target}: cannot create the output folder: {error.strerror or error}") from None
        timings = Timings()
        result.written = len(export(animation, target, options, timings, result.warnings))
        result.compose, result.encode = timings.compose, timings.encode
    except (LoadError, ExportError) as error:
        result.error = str(error)
    except MemoryError:  # refused by the worker's memory limit while exporting
        result.error = f"{path}: refused: exporting it needs more memory than a worker may use"
    result.total = time.perf_counter() - start
    return result


def export_files(
    worker: Callable[..., FileResult],
    names: List[str],
    root: str,
    destination: str,
    options: Options,
    palette: Optional[str],
) -> List[FileResult]:
    """Exports a few files in one hand-out to a worker."""
    global exporting
    try:
        exporting = True
        # Outputs are not synced here: run() syncs all of the batch's at its end.
        results = []
        with regenerable(sync=False) as written:
            for name in names:
                start = len(written)
                result = worker(name, root, destination, options, palette)
                result.outputs = written[start:]
                results.append(result)
        exporting = False
        return results
    except WorkerStopped as stop:
        # Ended by the pool, which waits for no answer: out at once.
        os._exit(stop.code if isinstance(stop.code, int) else 1)
    finally:
        exporting = False
