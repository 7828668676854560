"""`kivtool palette`: game palette files to and from the palette formats of
pixel editors."""

from __future__ import annotations

import argparse
from typing import List, Sequence

from kivtool.commands.base import Parser, ToolError, regenerable_outputs, set_text, warn
from kivtool.commands.options import path_argument, positive_int, whole_number_from
from kivtool.formats import palettes
from kivtool.formats.palettes import PaletteError
from kivtool.memory import DEFAULT_MAX_PIXELS
from kivtool.palette_convert import export_palette, import_image_palette, import_palette
from kivtool.text import printable

PALETTE_DESCRIPTION = """\
Converts between the game's palette files and the palette formats of pixel
editors:

{formats}

The format comes from the file name's extension unless --as names it; a .pal
to import is told by its content: JASC-PAL or RIFF by their headers, a game
palette by its size (4 + 4 bytes per colour); raw R, G, B triples need --as
act or --as vga6. --from-image takes the palette from images instead: a
palette PNG's own entries, or an image's colours (quantized when there are
more than --colors). export writes the palette file's own colours (its count, not the
{most} that loading pads to); formats without alpha name the entries that lose
it. png and hex keep everything: exported in either and imported again, a
palette file comes back byte for byte (its colour-model field written as 0).
import writes a game palette file: the count, colour model 0, R, G, B, A.""".format(
    most=palettes.MAX_COLORS,
    formats="\n".join(
        f"  {name:<6} " + palettes.FORMATS[name].summary.replace("\n", "\n" + " " * 9) for name in palettes.READ
    ),
)


def add_command(parser: argparse.ArgumentParser) -> None:
    set_text(
        parser,
        description=PALETTE_DESCRIPTION,
        formatter_class=argparse.RawDescriptionHelpFormatter,
        epilog="examples:\n"
        "  kivtool palette export game/pal/ball.pal -o ball.gpl\n"
        "  kivtool palette import ball.hex -o game/pal/ball.pal\n"
        "  kivtool palette import walk.png run.png --from-image --colors 64 -o game/pal/hero.pal",
    )
    actions = parser.add_subparsers(dest="action", metavar="ACTION", parser_class=Parser)
    actions.required = True
    formats = "|".join(palettes.WRITTEN)
    read_formats = "|".join(palettes.READ)

    exporting = actions.add_parser(
        "export",
        help="write a game palette file in an editor's format",
        description="Writes the game palette file PAL to OUT in FORMAT.",
    )
    exporting.add_argument("palette", metavar="PAL", type=path_argument, help="the game's palette file")
    exporting.add_argument("-o", "--output", metavar="OUT", type=path_argument, required=True, help="the file to write")
    exporting.add_argument(
        "--as",
        dest="form",
        metavar="FORMAT",
        choices=formats.split("|"),
        help=f"{formats} (default: from OUT's extension; .pal is jasc)",
    )
    exporting.add_argument(
        "--cell",
        type=whole_number_from(1, 256),
        default=16,
        metavar="N",
        help="png: pixels per side of each cell, 1 to 256 (default 16)",
    )
    exporting.set_defaults(run=regenerable_outputs(run_palette_export))

    importing = actions.add_parser(
        "import",
        help="make a game palette file from an editor's palette",
        description="Writes the palette in IN as the game palette file OUT.",
    )
    importing.add_argument(
        "sources", metavar="IN", nargs="+", type=path_argument, help="the palette to read (images with --from-image)"
    )
    importing.add_argument(
        "-o", "--output", metavar="OUT", type=path_argument, required=True, help="the game palette file to write"
    )
    importing.add_argument(
        "--as",
        dest="form",
        metavar="FORMAT",
        choices=read_formats.split("|"),
        help=f"{read_formats} (default: from IN's extension; a .pal by its content)",
    )
    importing.add_argument(
        "--from-image",
        action="store_true",
        help="take the palette from images: a palette PNG's own entries (several must share them), or the "
        "colours of RGB/RGBA images after a transparent entry 0",
    )
    importing.add_argument(
        "--colors",
        metavar="N",
        type=whole_number_from(1, palettes.MAX_COLORS),
        default=palettes.MAX_COLORS,
        help=f"--from-image: at most N entries; more colours are quantized (default {palettes.MAX_COLORS})",
    )
    importing.add_argument(
        "--no-transparent",
        action="store_true",
        help="--from-image: no (0, 0, 0, 0) entry 0 before an image's colours",
    )
    importing.add_argument(
        "--quantize",
        action="store_true",
        help="--from-image: round 16-bit samples to the nearest 8-bit value (without it, one that is no 8-bit "
        "value is refused)",
    )
    importing.add_argument(
        "--max-pixels",
        metavar="N",
        type=positive_int,
        default=DEFAULT_MAX_PIXELS,
        help=f"png: refuse a swatch of more than N pixels, before it is decoded (default {DEFAULT_MAX_PIXELS})",
    )
    importing.set_defaults(run=run_palette_import)


def run_palette_export(args: argparse.Namespace) -> int:
    try:
        form, lost = export_palette(args.palette, args.output, args.form, args.cell)
    except PaletteError as error:
        raise ToolError(str(error)) from None
    if lost:
        warn(f"{args.output}: {form} has no alpha: entries {ranges(lost)} lose theirs and are opaque there")
    print(printable(str(args.output)))
    return 0


def run_palette_import(args: argparse.Namespace) -> int:
    if args.from_image:
        if args.form is not None:
            raise ToolError(f"{args.sources[0]}: --from-image reads images; --as names a palette file's format")
    elif len(args.sources) > 1:
        raise ToolError(f"{args.sources[1]}: one palette file is read at a time; images with --from-image")
    elif args.no_transparent or args.quantize or args.colors != palettes.MAX_COLORS:
        option = "--no-transparent" if args.no_transparent else "--quantize" if args.quantize else "--colors"
        raise ToolError(f"{args.sources[0]}: {option} is for --from-image")
    moved = None
    try:
        if args.from_image:
            count, moved = import_image_palette(
                args.sources, args.output, args.colors, not args.no_transparent, args.max_pixels, args.quantize
            )
            warned: List[str] = []
        else:
            _, count, warned = import_palette(args.sources[0], args.output, args.form, args.max_pixels)
    except PaletteError as error:
        raise ToolError(str(error)) from None
    for line in warned:
        warn(line)
    if moved is not None:
        print(printable(moved))
    print(printable(f"wrote {args.output}: {count} colours"))
    return 0


def ranges(indices: Sequence[int]) -> str:
    """1, 2, 3, 7 as "1-3, 7"."""
    runs: List[List[int]] = []
    for index in indices:
        if runs and index == runs[-1][1] + 1:
            runs[-1][1] = index
        else:
            runs.append([index, index])
    return ", ".join(str(a) if a == b else f"{a}-{b}" for a, b in runs)
