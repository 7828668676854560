"""A palette swatch (`png`): a PNG of 16 x 16 square cells, one per entry
in index order (left to right, then down), RGBA, with the palette's own
colour count in the text chunk "kivtool:colors"; cells past the count are
transparent. Any image program opens it; it keeps every entry exactly."""

from __future__ import annotations

from io import BytesIO
from pathlib import Path
from typing import List, Sequence, Tuple

import numpy as np

from kivtool.formats import png
from kivtool.formats.palettes.base import MAX_COLORS, Color, PaletteError, PaletteFormat, all_kept, whole_number
from kivtool.memory import DEFAULT_MAX_PIXELS
from kivtool.text import quoted

COLORS_TEXT = "kivtool:colors"
SWATCH_SIDE = 16  # cells per row and per column
DEFAULT_CELL = 16


def write_swatch(colors: Sequence[Color], name: str, cell: int) -> bytes:
    """A swatch: one square cell of `cell` pixels per entry."""
    cells = np.zeros((SWATCH_SIDE * SWATCH_SIDE, 4), dtype=np.uint8)
    cells[: len(colors)] = np.array(colors, dtype=np.uint8).reshape(-1, 4)
    grid = cells.reshape(SWATCH_SIDE, SWATCH_SIDE, 4)
    pixels = np.ascontiguousarray(np.repeat(np.repeat(grid, cell, axis=0), cell, axis=1))
    side = SWATCH_SIDE * cell
    return png.png_bytes(pixels.tobytes(), side, side, text={COLORS_TEXT: str(len(colors))})


def parse_swatch(source: Path, data: bytes, max_pixels: int = DEFAULT_MAX_PIXELS) -> Tuple[List[Color], List[str]]:
    """A swatch: the colours of its cells and the warnings about it. Its
    size is checked from the header against `max_pixels` before a pixel is
    decoded. An editor that saves it again may drop the colour-count text:
    the count is then the last cell that is not transparent black."""
    import warnings

    from PIL import Image, UnidentifiedImageError

    from kivtool import _core

    if data.startswith(png.SIGNATURE):
        # Walked by the core's reader first, as import walks every PNG: a
        # damaged chunk, a critical chunk it does not know and text beyond
        # its bounds are refused in its words.
        try:
            _core.read_png(data, 0, decode=False)
        except ValueError as error:
            raise PaletteError(png.refusal(source, str(error))) from None
    try:
        with warnings.catch_warnings():
            # The size is checked here, against --max-pixels; Pillow's own
            # fixed check would only warn, or refuse in words of its own.
            warnings.simplefilter("ignore", Image.DecompressionBombWarning)
            Image.MAX_IMAGE_PIXELS = None
            with Image.open(BytesIO(data)) as image:
                width, height = image.size
                if width * height > max_pixels:
                    raise PaletteError(
                        f"{source}: {width} × {height} is {width * height:,} pixels, more than the "
                        f"{max_pixels:,} allowed for one image (--max-pixels)"
                    )
                frames = int(getattr(image, "n_frames", 1))
                if frames > 1:
                    raise PaletteError(f"{source}: holds {frames} images; a palette swatch is one image")
                text = getattr(image, "text", {}).get(COLORS_TEXT)
                rgba = np.asarray(image.convert("RGBA"))
    except UnidentifiedImageError:
        raise PaletteError(f"{source}: not an image file Pillow can read") from None
    except (OSError, ValueError, SyntaxError, Image.DecompressionBombError) as error:
        raise PaletteError(f"{source}: cannot read the image: {error}") from None
    except MemoryError:
        raise PaletteError(f"{source}: not enough memory to decode the image") from None
    height, width = rgba.shape[:2]
    if width != height or width % SWATCH_SIDE or not width:
        raise PaletteError(
            f"{source}: is {width} x {height}; a palette swatch is square, {SWATCH_SIDE} x {SWATCH_SIDE} cells"
        )
    cell = width // SWATCH_SIDE
    # Each cell's middle pixel: a grid drawn over the cell's edges changes nothing.
    middles = rgba[cell // 2 :: cell, cell // 2 :: cell].reshape(-1, 4)
    warned = []
    if text is not None:
        count = whole_number(text)
        if count is None or not 1 <= count <= MAX_COLORS:
            raise PaletteError(
                f"{source}: its {COLORS_TEXT} text {quoted(text)} is not a colour count from 1 to {MAX_COLORS}"
            )
    else:
        painted = np.flatnonzero(middles.any(axis=1))
        count = int(painted[-1]) + 1 if painted.size else 0
        if count:
            warned.append(
                f"{source}: has no {COLORS_TEXT} text (an editor saving it again drops it): took {count} "
                f"colours, up to the last cell that is not transparent black"
            )
    return [tuple(int(v) for v in color) for color in middles[:count]], warned  # type: ignore[misc]


FORMAT = PaletteFormat(
    "png",
    ".png",
    "a swatch of 16 x 16 cells in index order, RGBA, that any image\n"
    "program opens; its colour count is kept in the image",
    parse_swatch,
    write_swatch,
    all_kept,
    read_limit=None,
    kind="a palette swatch",
)
