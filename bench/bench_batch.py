"""Benchmark of `kivtool batch`: files per second with one worker and with
two, and where a file's time goes.

    python bench/bench_batch.py [--files N] [--rounds R]

Writes a game-like folder of N animations (default 240) under a temporary
folder: sprites of a few sizes with a shadow frame, some with a background
frame, in nested folders, all naming one palette. Then exports the folder
as `kivtool batch` does (PNG frames, the default form), alternating one job
and two jobs for R rounds (default 3) and keeping the best time of each,
so that both see the same machine load. Reports:

- files per second for 1 and 2 jobs, and their ratio;
- for one job, the seconds spent loading and rendering, placing frames,
  encoding PNGs and on the rest of each file's work (making images of the
  rendered frames, folders), summed over the files by the worker, and what
  is left of the wall time (starting the worker, handing files out);
- the same folder with --png-compression 1, which trades file size for
  encoding time;
- with one job, the PNG writer the tool had before (Pillow's encoder at
  level 6, bench/pillow_png.py) in the same rounds: the files per second and
  the bytes written of both;
- as a yardstick, what two processes gain over one on this machine as it
  is loaded (two busy loops), since other work on a shared machine takes
  cores away from the second job.
"""

from __future__ import annotations

import argparse
import multiprocessing
import os
import shutil
import tempfile
import time
from pathlib import Path
from typing import Any

import pillow_png

from kivtool import batch
from kivtool.export import Options
from kivtool.sample import (
    LOCATION,
    Frame,
    animation_bytes,
    ball,
    ellipse_mask,
    landscape,
    palette_bytes,
    sample_palette,
)


def make_folder(root: Path, count: int) -> None:
    palette = root / LOCATION
    palette.parent.mkdir(parents=True)
    palette.write_bytes(palette_bytes(sample_palette()))
    background = Frame(landscape(320, 140, 110), x_offset=-160, y_offset=-110)
    kinds = []
    for size in (32, 48, 64, 96):
        frames = [
            Frame(ball(size + step, size - step), x_offset=-(size // 2), y_offset=-size - 4 * step)
            for step in range(-6, 7, 2)
        ]
        frames.append(Frame(ellipse_mask(size, size // 4), x_offset=-(size // 2), y_offset=-(size // 8), shadow=True))
        kinds.append(animation_bytes(frames, LOCATION, 100, None))
        kinds.append(animation_bytes(frames, LOCATION, 100, background))
    for number in range(count):
        folder = root / "units" / f"group{number % 8}" / f"set{number % 3}"
        folder.mkdir(parents=True, exist_ok=True)
        (folder / f"unit{number:04d}.kiv").write_bytes(kinds[number % len(kinds)])


def export_once(source: Path, jobs: int, level: int = 6, writer: str = "zlib") -> batch.Summary:
    destination = source.with_name(f"{source.name}-out{jobs}-{level}-{writer}")
    shutil.rmtree(destination, ignore_errors=True)
    worker = pillow_png.export_file if writer == "pillow" else batch.export_file
    summary = batch.run(source, destination, Options(png_compression=level), jobs, worker=worker)
    assert not summary.failures, summary.failures[0].error
    return summary


def bytes_written(source: Path, jobs: int, level: int, writer: str) -> int:
    destination = source.with_name(f"{source.name}-out{jobs}-{level}-{writer}")
    return sum(path.stat().st_size for path in destination.rglob("*.png"))


def same_pixels(source: Path, level: int) -> bool:
    """Whether both writers' files decode to the same pixels."""
    from PIL import Image

    ours = source.with_name(f"{source.name}-out1-{level}-zlib")
    theirs = source.with_name(f"{source.name}-out1-{level}-pillow")
    for path in sorted(ours.rglob("*.png")):
        with Image.open(path) as a, Image.open(theirs / path.relative_to(ours)) as b:
            if a.mode != b.mode or a.size != b.size or a.tobytes() != b.tobytes():
                return False
    return True


def fixed_cost(root: Path, jobs: int) -> float:
    """Seconds for a folder of one tiny file: starting and stopping the
    workers, which every run pays once."""
    source = root / "tiny"
    if not source.exists():
        make_tiny(source)
    return export_once(source, jobs).seconds


def make_tiny(source: Path) -> None:
    palette = source / LOCATION
    palette.parent.mkdir(parents=True)
    palette.write_bytes(palette_bytes(sample_palette()))
    (source / "one.kiv").write_bytes(animation_bytes([Frame([[1]], 0, 0)], LOCATION, 100, None))


def spin(count: int) -> int:
    total = 0
    for number in range(count):
        total += number
    return total


def spin_together(ready: Any, count: int) -> None:
    ready.wait()
    spin(count)


def free_cores(count: int = 3_000_000) -> float:
    """Time of two busy loops one after the other over their time in two
    processes started together: what two jobs can gain on the machine as
    it is loaded now (2.0 on two idle cores)."""
    start = time.perf_counter()
    spin(count)
    spin(count)
    serial = time.perf_counter() - start
    context = multiprocessing.get_context("spawn")
    ready = context.Barrier(3)
    loops = [context.Process(target=spin_together, args=(ready, count)) for _ in range(2)]
    for loop in loops:
        loop.start()
    ready.wait()  # both have started: the clock runs from here
    start = time.perf_counter()
    for loop in loops:
        loop.join()
    return serial / (time.perf_counter() - start)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--files", type=int, default=240)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as temporary:
        source = Path(temporary) / "game"
        make_folder(source, args.files)
        best: dict[tuple[int, int, str], batch.Summary] = {}
        start = {1: float("inf"), 2: float("inf")}
        control = 0.0
        for _ in range(args.rounds):
            control = max(control, free_cores())
            for jobs in (1, 2):
                start[jobs] = min(start[jobs], fixed_cost(Path(temporary), jobs))
            for key in ((1, 6, "pillow"), (1, 6, "zlib"), (2, 6, "zlib"), (2, 1, "zlib"), (1, 1, "zlib")):
                summary = export_once(source, *key)
                if key not in best or summary.seconds < best[key].seconds:
                    best[key] = summary
        sizes = {writer: bytes_written(source, 1, 6, writer) for writer in ("zlib", "pillow")}
        identical = same_pixels(source, 6)

    n = args.files
    if hasattr(os, "getloadavg"):
        print(f"load average of the machine at the end: {os.getloadavg()[0]:.1f}")
    print(
        f"two busy loops in two processes against one after the other: {control:.2f}x "
        "(what 2 jobs can gain on this machine now, best round)"
    )
    rate = {key: n / summary.seconds for key, summary in best.items()}
    print(f"{n} files, best of {args.rounds} rounds")
    print(
        f"  1 job, PNG level 6: {rate[1, 6, 'zlib']:6.1f} files/s against {rate[1, 6, 'pillow']:6.1f} files/s "
        f"with Pillow's PNG writer: {rate[1, 6, 'zlib'] / rate[1, 6, 'pillow']:.2f}x (target >= 2); "
        f"bytes {sizes['zlib']} against {sizes['pillow']}: {sizes['zlib'] / sizes['pillow']:.2f}x (target <= 1); "
        f"pixels {'identical' if identical else 'DIFFERENT'}"
    )
    for level in (6, 1):
        print(
            f"  PNG level {level}: 1 job {rate[1, level, 'zlib']:6.1f} files/s, "
            f"2 jobs {rate[2, level, 'zlib']:6.1f} files/s, ratio {rate[2, level, 'zlib'] / rate[1, level, 'zlib']:.2f}"
        )
    print(
        f"  starting and stopping the workers (a folder of one tiny file): "
        f"1 job {start[1]:.2f} s, 2 jobs {start[2]:.2f} s"
    )
    for level in (6, 1):
        one = best[1, level, "zlib"]
        parts = {
            "load and render": sum(r.load for r in one.results),
            "place on canvases": sum(r.compose for r in one.results),
            "encode PNG": sum(r.encode for r in one.results),
        }
        work = sum(r.total for r in one.results)
        parts["other work on a file"] = work - sum(parts.values())
        parts["starting the worker, hand-out"] = one.seconds - work
        print(f"  where one job's {one.seconds:.2f} s go (PNG level {level}):")
        for name, seconds in parts.items():
            print(
                f"    {name:<30} {seconds:6.2f} s  {100 * seconds / one.seconds:5.1f} %"
                f"  ({1000 * seconds / n:.2f} ms per file)"
            )


if __name__ == "__main__":
    main()
