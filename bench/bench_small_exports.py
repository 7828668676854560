"""Benchmark of many small exports: `kivtool batch --as frames` on a folder
of 240 animations of 12 frames of 40 to 120 pixels a side, against the
script a user writes, and what a second job gains against two busy loops.

    python bench/bench_small_exports.py [--files N] [--rounds R]

Each round runs, one after the other on the same machine load:
- `kivtool batch SOURCE -o OUT --as frames --jobs 1`, as a command;
- the user's script (below), as a command: one process that loads each
  file with pykiv and saves each rendered frame with Pillow's PNG
  defaults;
- `kivtool batch ... --jobs 2`;
- two busy loops in two processes against one after the other
  (bench_batch.free_cores).
Best of R rounds (default 5) of each; reports the ratios, their spread over
the rounds (each round's ratio from that round's times), and the bytes
written. Both writers' PNG files are checked to decode to the same pixels.

Figures (docs/performance.md, "Many small exports"): Pillow 13.0.0 with
zlib-ng (zlib reported as 1.2.13), best of 7 rounds, three runs, shared
2-core machine at a load average of 1.0 to 1.5: --jobs 1 took 0.36x, 0.39x and 0.42x the
user's script's time (per round 0.36-0.50; 0.71-0.73x with zlib and the
former start), 0.53x its bytes; --jobs 2 gained 0.90, 0.96 and 0.89 of what
two busy loops gained (per round 1.08-2.12: noisy, as the second core is
often busy).
"""

from __future__ import annotations

import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from bench_batch import free_cores

from kivtool.sample import LOCATION, Frame, animation_bytes, palette_bytes, sample_palette

USER_SCRIPT = """
import sys
from pathlib import Path

import pykiv
from PIL import Image

source, out = Path(sys.argv[1]), Path(sys.argv[2])
for path in sorted(source.rglob("*.kiv")):
    kiv = pykiv.KivF()
    kiv.load(str(path))
    folder = out / path.relative_to(source).parent
    folder.mkdir(parents=True, exist_ok=True)
    for number, image in enumerate(kiv.get_frame_buffer()):
        if image.width and image.height:
            Image.frombytes("RGBA", (image.width, image.height), image.pixels).save(folder / f"{path.stem}_{number:03d}.png")
"""


def sprite(rng: random.Random, width: int, height: int) -> list[list[int | None]]:
    """Rows of runs of 4 to 60 random palette colours at random gaps."""
    rows: list[list[int | None]] = []
    for _ in range(height):
        row: list[int | None] = []
        while len(row) < width:
            row += [None] * rng.randint(0, 12)
            row += [rng.randint(1, 255) for _ in range(rng.randint(4, 60))]
        rows.append(row[:width])
    return rows


def make_folder(root: Path, count: int) -> None:
    rng = random.Random(29)
    palette = root / LOCATION
    palette.parent.mkdir(parents=True)
    palette.write_bytes(palette_bytes(sample_palette()))
    for number in range(count):
        frames = []
        for _ in range(12):
            width, height = rng.randint(40, 120), rng.randint(40, 120)
            frames.append(Frame(sprite(rng, width, height), x_offset=-(width // 2), y_offset=-height))
        folder = root / "units" / f"group{number % 8}"
        folder.mkdir(parents=True, exist_ok=True)
        (folder / f"unit{number:04d}.kiv").write_bytes(animation_bytes(frames, LOCATION, 100, None))


def timed(command: list[str], out: Path) -> float:
    shutil.rmtree(out, ignore_errors=True)
    start = time.perf_counter()
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


def png_bytes(folder: Path) -> int:
    return sum(path.stat().st_size for path in folder.rglob("*.png"))


def same_pixels(ours: Path, theirs: Path) -> bool:
    from PIL import Image

    mine = sorted(path.relative_to(ours) for path in ours.rglob("*.png"))
    if mine != sorted(path.relative_to(theirs) for path in theirs.rglob("*.png")):
        return False
    for name in mine:
        with Image.open(ours / name) as a, Image.open(theirs / name) as b:
            if a.convert("RGBA").tobytes() != b.convert("RGBA").tobytes():
                return False
    return True


def spread(values: list[float]) -> str:
    return f"{min(values):.2f}-{max(values):.2f}, median {statistics.median(values):.2f}"


def main() -> None:
    import PIL
    import PIL.features

    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--files", type=int, default=240)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as temporary:
        root = Path(temporary)
        source = root / "game"
        make_folder(source, args.files)
        script = root / "user_script.py"
        script.write_text(USER_SCRIPT)
        tool = [sys.executable, "-m", "kivtool", "batch", str(source), "--as", "frames", "-o"]
        runs = {
            "tool": lambda: timed(tool + [str(root / "tool"), "--jobs", "1"], root / "tool"),
            "user": lambda: timed([sys.executable, str(script), str(source), str(root / "user")], root / "user"),
            "tool2": lambda: timed(tool + [str(root / "tool2"), "--jobs", "2"], root / "tool2"),
        }
        times: dict[str, list[float]] = {name: [] for name in runs}
        loops: list[float] = []
        for _ in range(args.rounds):
            for name, run in runs.items():
                times[name].append(run())
            loops.append(free_cores())
        sizes = {name: png_bytes(root / name) for name in ("tool", "user")}
        identical = same_pixels(root / "tool", root / "user")

    zlib_ng = PIL.features.check_feature("zlib_ng") if "zlib_ng" in PIL.features.features else None
    print(f"Pillow {PIL.__version__}, zlib {PIL.features.version('zlib')}, zlib-ng: {zlib_ng}")
    if hasattr(os, "getloadavg"):
        print(f"load average at the end: {os.getloadavg()[0]:.1f}")
    best = {name: min(values) for name, values in times.items()}
    print(f"{args.files} animations of 12 frames of 40-120 px, best of {args.rounds} rounds, interleaved")
    per_round = [tool / user for tool, user in zip(times["tool"], times["user"])]
    print(
        f"  batch --as frames --jobs 1: {best['tool']:.2f} s against the user's script {best['user']:.2f} s: "
        f"{best['tool'] / best['user']:.2f}x (rounds {spread(per_round)}; target <= 0.6)"
    )
    print(
        f"  bytes: {sizes['tool']} against {sizes['user']}: {sizes['tool'] / sizes['user']:.2f}x (target <= 1.0); "
        f"pixels {'identical' if identical else 'DIFFERENT'}"
    )
    gain = best["tool"] / best["tool2"]
    loop_gain = max(loops)
    gains = [one / two for one, two in zip(times["tool"], times["tool2"])]
    print(
        f"  batch --jobs 2 gains {gain:.2f}x over --jobs 1 (rounds {spread(gains)}); two busy loops gain "
        f"{loop_gain:.2f}x (rounds {spread(loops)}): {gain / loop_gain:.2f} of their gain (target >= 0.9)"
    )


if __name__ == "__main__":
    main()
