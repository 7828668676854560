"""The PNG writer kivtool had before its own, kept as a contender for
bench/bench_batch.py: Pillow's PNG encoder (which tries a row filter for
every row) on an image made of the rendered pixels.

`export_file` is a batch worker that exports with it. It lives in a module of
its own so that worker processes can import it by name."""

from __future__ import annotations

import io
from typing import Any

from kivtool import batch
from kivtool.formats import png


def png_bytes_with_pillow(
    pixels: Any, width: int, height: int, level: int = 6, palette: Any = None, text: Any = None
) -> bytes:
    """`png.png_bytes` for the RGBA images a batch writes (no palette, no text)."""
    from PIL import Image

    assert palette is None and not text, "the contender writes RGBA images alone"

    buffer = io.BytesIO()
    Image.frombytes("RGBA", (width, height), bytes(pixels)).save(buffer, format="PNG", compress_level=level)
    return buffer.getvalue()


def export_file(*arguments: Any) -> batch.FileResult:
    png.png_bytes = png_bytes_with_pillow
    return batch.export_file(*arguments)
