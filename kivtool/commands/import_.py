"""`kivtool import`: an animation file made from PNG frames or a sprite
sheet, verified before it replaces the output."""

from __future__ import annotations

import argparse
import sys
import time
from pathlib import Path
from typing import List, Tuple

from kivtool import _core
from kivtool.commands.base import ToolError, make_output_dir, set_text, warn
from kivtool.commands.options import (
    add_project_root_option,
    non_negative_int,
    palette_index,
    path_argument,
    positive_int,
)
from kivtool.formats import ImportRefused, cells
from kivtool.importing import import_files
from kivtool.importing.mapping import Plan
from kivtool.importing.settings import Settings
from kivtool.importing.verify import VerificationFailed
from kivtool.memory import DEFAULT_MAX_PIXELS
from kivtool.text import printable, quoted

IMPORT_DESCRIPTION = """\
Makes an animation file from images: one sheet description (the JSON that
`kivtool export --as sheet` writes, or Aseprite or TexturePacker in the
JSON-hash or JSON-array layout), one frames list (the STEM_frames.json that
`kivtool export --as frames` writes beside the frames), or PNG images, one
per frame, in order, or strips and grids cut into cells of one frame each
(--grid), or animated GIF, APNG or WebP images, one frame per step.

A pixel that is exactly a palette colour is painted with it (the lowest
index when the palette holds it twice); (0, 0, 0, 0) and any other pixel with
alpha 0 are left unpainted; any other colour stops the import, unless
--quantize takes the nearest palette colour. In a shadow frame every pixel
with alpha above 0 is painted (the game draws it black).

A palette PNG (as `kivtool export --indexed` writes) whose palette is the
animation's is read by index instead: every pixel's value is its index, and
the transparent index is unpainted (from --transparent-index, else the
sheet's meta.transparentIndex, else the image's kivtool:transparent-index
text, else the one entry the image makes transparent). In a shadow frame
every other index is painted. A palette PNG with another palette is matched
by colour, with a warning naming the first entry that differs.

The file stores the palette's place relative to ROOT, as the game finds it
from the animation's folder upwards, so OUT must lie under ROOT. It is
written beside OUT, loaded back and compared frame by frame with the images
before it replaces OUT; on any difference OUT is left as it was."""


def add_command(parser: argparse.ArgumentParser) -> None:
    set_text(
        parser,
        description=IMPORT_DESCRIPTION,
        formatter_class=argparse.RawDescriptionHelpFormatter,
        epilog="examples:\n"
        "  kivtool import out/ball/ball.json -o game/anim/ball.kiv "
        "--palette game/pal/ball.pal --project-root game\n"
        "  kivtool import walk_0.png walk_1.png shadow.png --shadow 2 --offsets offsets.json "
        "-o game/anim/walk.kiv --palette game/pal/ball.pal --project-root game\n"
        "  kivtool import walk.png --grid 32x48 --trim "
        "-o game/anim/walk.kiv --palette game/pal/ball.pal --project-root game",
    )
    parser.add_argument(
        "inputs",
        metavar="INPUT",
        type=path_argument,
        nargs="+",
        help="a sheet description or frames list (.json), or PNG images, one per frame",
    )
    parser.add_argument(
        "-o",
        "--output",
        metavar="OUT",
        type=path_argument,
        required=True,
        help="animation file to write (replaced only by a verified file)",
    )
    parser.add_argument(
        "--palette",
        metavar="PAL",
        type=path_argument,
        required=True,
        help="palette file the animation uses; read, not rewritten",
    )
    add_project_root_option(parser)
    parser.add_argument(
        "--offsets",
        metavar="OFFSETS",
        type=path_argument,
        help="for images: a JSON list of [x, y], one per image and, with "
        "--background, one more for it, last (default: 0, 0 each)",
    )
    parser.add_argument(
        "--shadow",
        metavar="INDEX",
        type=non_negative_int,
        action="append",
        default=[],
        help="for images: the image at this place among the INPUTs (from 0) is a shadow frame; repeat for several",
    )
    parser.add_argument(
        "--background", metavar="IMAGE", type=path_argument, help="for images: the background frame, stored last"
    )
    parser.add_argument(
        "--speed",
        metavar="N",
        type=speed_value,
        help="the animation's speed value (default: the sheet's meta.speed, or 0)",
    )
    parser.add_argument(
        "--quantize",
        action="store_true",
        help="give colours that are not in the palette the nearest palette "
        "colour (by distance over R, G, B premultiplied by alpha, and alpha; the "
        "lowest index on a tie) instead of stopping, and round 16-bit samples that are no "
        "8-bit value; the pixels changed to palette colours are counted per frame",
    )
    parser.add_argument(
        "--max-pixels",
        metavar="N",
        type=positive_int,
        default=DEFAULT_MAX_PIXELS,
        help="refuse an image, or a frame a sheet declares, of more than N pixels, "
        f"before it is decoded (default {DEFAULT_MAX_PIXELS})",
    )
    parser.add_argument(
        "--transparent-index",
        type=palette_index,
        metavar="N",
        help="for palette PNGs read by index: the index that stands for "
        "unpainted pixels (default: the sheet's meta.transparentIndex, else "
        "the image's kivtool:transparent-index text, else the one entry the "
        "image makes transparent)",
    )
    parser.add_argument(
        "--each",
        action="store_true",
        help="make one animation of each INPUT (a sheet description, a frames list, an image), "
        "named after it, in the folder OUT, as batch does for export: a failure costs only its input",
    )
    add_cutting_options(parser)
    parser.set_defaults(run=run)


# --------------------------------------------------------------------------
# Strips, grids and animated images


def add_cutting_options(parser: argparse.ArgumentParser) -> None:
    group = parser.add_argument_group(
        "strips, grids and animated images",
        "With --grid every image is cut into cells, left to right and top to bottom, image "
        "after image; each cell is a frame. An animated GIF, APNG or WebP gives a frame per "
        "step, trimmed to its painted pixels and placed where it stood on the canvas. "
        "--shadow counts the frames so made; --background stays one whole image.",
    )
    group.add_argument("--grid", metavar="WxH", type=grid_value, help="cut the images into cells of W x H pixels")
    group.add_argument(
        "--first", metavar="K", type=non_negative_int, default=0, help="skip the first K cells (of all images together)"
    )
    group.add_argument(
        "--count",
        metavar="N",
        type=positive_int,
        help="take N cells (default: every cell up to the last one that paints a pixel)",
    )
    group.add_argument(
        "--anchor",
        metavar="POINT",
        type=anchor_value,
        help="where the animation's anchor sits in every cell (or on an animated image's canvas): "
        "X,Y in pixels, or top-left, top, top-right, left, center, right, bottom-left, bottom, "
        "bottom-right (x at 0, W/2 or W, y at 0, H/2 or H; default bottom, under the bottom row)",
    )
    group.add_argument(
        "--trim",
        action="store_true",
        help="cut each cell to its painted pixels, its offsets changed so that every pixel stays where it was",
    )


def grid_value(text: str) -> Tuple[int, int]:
    try:
        return cells.parse_grid(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(f"{error}: {quoted(text)}") from None


def anchor_value(text: str) -> cells.Anchor:
    try:
        return cells.parse_anchor(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(f"{error}: {quoted(text)}") from None


def speed_value(text: str) -> int:
    low, high = 0, _core.SPEED_MAX
    try:
        value = int(text)
    except ValueError:
        value = -1
    if not low <= value <= high:
        raise argparse.ArgumentTypeError(f"must be a whole number from {low} to {high}: {quoted(text)}")
    return value


def settings_of(args: argparse.Namespace) -> Settings:
    return Settings(
        palette=args.palette,
        project_root=args.project_root,
        offsets=args.offsets,
        shadows=args.shadow,
        background=args.background,
        speed=args.speed,
        quantize=args.quantize,
        max_pixels=args.max_pixels,
        transparent_index=args.transparent_index,
        grid=args.grid,
        anchor=args.anchor,
        first=args.first,
        count=args.count,
        trim=args.trim,
    )


def run(args: argparse.Namespace) -> int:
    settings = settings_of(args)
    if args.each:
        return run_each(args.inputs, args.output, settings)
    plan, speed = import_one(args.inputs, args.output, settings)
    for warning in plan.warnings:
        warn(warning)
    for name, changed in zip(plan.names, plan.changed):
        if changed:
            print(printable(f"{name}: {changed} pixels changed to the nearest palette colour"))
    background = ", the last one the background" if plan.has_background else ""
    print(printable(f"wrote {args.output}: {len(plan.names)} frames{background}, speed {speed}, verified"))
    return 0


def import_one(inputs: List[Path], output: Path, settings: Settings) -> Tuple[Plan, int]:
    """One animation made from `inputs` (`kivtool.importing.import_files`);
    ToolError naming the input or the output and the cause."""
    try:
        return import_files(inputs, output, settings)
    except ImportRefused as error:
        raise ToolError(str(error)) from None
    except MemoryError:
        raise ToolError(f"{output}: not written: not enough memory for these images") from None
    except VerificationFailed as error:
        raise ToolError(
            f"{output}: not written: the file made from the images does not read "
            f"back as them ({error}); this is a fault in kivtool, please report it"
        ) from None


# --------------------------------------------------------------------------
# --each: one animation made of each input, as `batch` does for export: a
# progress bar on a terminal, a failure costs only its input, the failures
# listed at the end with a summary. The inputs are imported one after
# another in this process: an import is verified and renamed into place
# whole, so Ctrl-C between or during two leaves every output either written
# and verified or as it was.


def run_each(inputs: List[Path], folder: Path, settings: Settings) -> int:
    from kivtool.batch.progress import Progress
    from kivtool.batch.worker import FileResult
    from kivtool.importing.each import planned_outputs

    for option, value in (("--offsets", settings.offsets), ("--background", settings.background)):
        if value:
            raise ToolError(f"{inputs[0]}: {option} names files for one animation; --each makes one of each input")
    if len(set(inputs)) != len(inputs):
        raise ToolError(f"{inputs[0]}: an input is named twice")
    make_output_dir(folder)
    planned = planned_outputs(inputs, folder)
    results: List[FileResult] = []
    reporter = Progress(len(inputs), sys.stderr.isatty())
    start = time.perf_counter()
    stopped = None
    try:
        for path in inputs:
            result = FileResult(str(path))
            target = planned[path]
            if isinstance(target, Path):
                try:
                    plan, _ = import_one([path], target, settings)
                    result.written = 1
                    result.warnings = [f"{path}: {warning}" for warning in plan.warnings]
                except ToolError as error:
                    result.error = str(error)
            else:
                result.error = target
            results.append(result)
            reporter(result, len(results), len(inputs))
    except KeyboardInterrupt as stop:
        stopped = stop
    finally:
        reporter.close()
    seconds = time.perf_counter() - start
    failures = [result for result in results if result.error is not None]
    done = len(results) - len(failures)
    print(printable(f"imported {done} of {len(inputs)} inputs into {folder} in {seconds:.1f} s"))
    for result in results:
        if result.error is None:
            for line in result.warnings:
                warn(line)
    if stopped is not None:
        print(f"stopped before its end: {len(inputs) - len(results)} inputs not imported", file=sys.stderr)
    if failures:
        print(f"{len(failures)} failed:", file=sys.stderr)
        for result in failures:
            print(printable(f"  {result.error}"), file=sys.stderr)
    if stopped is not None:
        raise stopped
    return 1 if failures else 0
