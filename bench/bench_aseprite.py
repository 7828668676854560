"""Benchmark of `export --as aseprite` against `export --as apng` on the
sprite workload (bench/workload.py: 48 frames of 320 x 240, runs of 4 to 60
pixels), both written from the same loaded animation. Its frames paint
every one of the 256 palette indices, which leaves none for unpainted
pixels: the .aseprite is RGBA. The same frames with index 0 painted as 1
give the indexed .aseprite, measured the same way.

    python bench/bench_aseprite.py [--rounds R] [--clock cpu|wall]

Each round exports the animation once as aseprite and once as apng, one
after the other, each into an empty folder through `kivtool.export.export`
(what `kivtool export` runs once the animation is loaded); which goes first
alternates. Best of R rounds (default 7) of each, by processor time
(`--clock cpu`, the default) or the wall clock. Prints the ratio (target
<= 1.0), its spread over the rounds and the bytes written. The .aseprite
is checked to composite, step for step, to the apng's pixels.
"""

from __future__ import annotations

import argparse
import shutil
import statistics
import tempfile
import time
from pathlib import Path

import workload

from kivtool import export
from kivtool.animation import load_animation
from kivtool.formats.aseprite import read

FORMS = ("aseprite", "apng")


def export_once(animation: object, folder: Path, form: str, clock) -> float:
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir()
    start = clock()
    export.export(animation, folder, export.Options(forms=[form]))  # type: ignore[arg-type]
    return clock() - start


def same_pixels(aseprite_file: Path, apng_file: Path) -> bool:
    """The sprite's one layer (through the palette when indexed) against
    the apng's steps; the workload's colours are opaque."""
    import numpy as np
    from PIL import Image, ImageSequence

    sprite = read.read_file(aseprite_file)
    palette = np.array(sprite.palette, dtype=np.uint8)
    with Image.open(apng_file) as image:
        steps = [np.asarray(step.convert("RGBA")) for step in ImageSequence.Iterator(image)]
    for number, step in enumerate(steps):
        canvas = np.zeros((sprite.height, sprite.width, 4), dtype=np.uint8)
        for layer in range(len(sprite.layers)):
            cel = sprite.cel(number, layer)
            if cel is None or cel.pixels is None:
                continue
            area = canvas[cel.y : cel.y + cel.height, cel.x : cel.x + cel.width]
            pixels = np.frombuffer(cel.pixels, dtype=np.uint8)
            if sprite.depth == 32:
                rgba = pixels.reshape(cel.height, cel.width, 4)
                area[...] = np.where((rgba[..., 3] == 0)[..., None], area, rgba)
            else:
                values = pixels.reshape(cel.height, cel.width)
                area[...] = np.where((values == sprite.transparent_index)[..., None], area, palette[values])
        if not np.array_equal(canvas, step):
            return False
    return True


def index_zero_free(path: Path, target: Path) -> Path:
    """The animation `path` with every pixel of index 0 painted as 1."""
    from kivtool import _core

    loaded = load_animation(path)
    planes = []
    for frame in loaded.frames:
        values, painted = loaded.indices(frame.index)
        values = values.copy()
        values[values == 0] = 1
        planes.append(_core.FramePlanes(painted, values, frame.x_offset, frame.y_offset, False))
    target.write_bytes(_core.encode(planes, speed=loaded.speed, location="sprite.pal", has_background=False))
    return target


def measure(animation: object, root: Path, rounds: int, clock) -> tuple[dict[str, list[float]], dict[str, int], bool]:
    times: dict[str, list[float]] = {form: [] for form in FORMS}
    for number in range(rounds):
        for form in FORMS if number % 2 == 0 else reversed(FORMS):
            times[form].append(export_once(animation, root / form, form, clock))
    sizes = {form: (root / form / f"{root.name}.{form}").stat().st_size for form in FORMS}
    identical = same_pixels(root / "aseprite" / f"{root.name}.aseprite", root / "apng" / f"{root.name}.apng")
    return times, sizes, identical


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--clock", choices=("cpu", "wall"), default="cpu")
    args = parser.parse_args()
    clock = time.process_time if args.clock == "cpu" else time.perf_counter

    with tempfile.TemporaryDirectory() as temporary:
        root = Path(temporary)
        work = workload.build(root / "game")
        variants = {
            "RGBA (every index painted)": work.animation,
            "indexed (index 0 free)": index_zero_free(work.animation, root / "game" / "free.kiv"),
        }
        print(f"{work.describe()}; best of {args.rounds} interleaved rounds, {args.clock} time")
        for name, path in variants.items():
            animation = load_animation(path)
            folder = root / path.stem
            folder.mkdir()
            times, sizes, identical = measure(animation, folder, args.rounds, clock)
            best = {form: min(values) for form, values in times.items()}
            per_round = [a / b for a, b in zip(times["aseprite"], times["apng"])]
            print(
                f"  {name}: --as aseprite {best['aseprite']:.3f} s against --as apng {best['apng']:.3f} s: "
                f"{best['aseprite'] / best['apng']:.2f}x (rounds {min(per_round):.2f}-{max(per_round):.2f}, "
                f"median {statistics.median(per_round):.2f}; target <= 1.0); bytes {sizes['aseprite']:,} against "
                f"{sizes['apng']:,}: {sizes['aseprite'] / sizes['apng']:.2f}x; "
                f"pixels {'identical' if identical else 'DIFFERENT'}"
            )


if __name__ == "__main__":
    main()
