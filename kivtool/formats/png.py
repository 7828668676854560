"""PNG files: made as RGBA pixels or palette indices (the bytes of every PNG
image the tool writes), and read exactly, every colour type and bit depth.

Writing. Rendered frames are sprites: runs of palette colours in random order beside
transparent gaps. The row filters of PNG predict a byte from its neighbours,
which such pixels defeat, so the rows are stored unfiltered (filter type 0)
and compressed in one call, by libdeflate in the tool's module
(src/image/png_write.cpp): that takes about a third of the time of an
encoder that tries a filter for every row, and the files come out smaller.

Reading. Pillow decodes PNGs of 8 bits a sample exactly, but not the others: it clips
16-bit grey instead of scaling it, drops the low byte of 16-bit colour, and
does not apply the `tRNS` colour key of a grey of 2 or 4 bits (it compares
the stored key with the scaled samples). Those are decoded here with pypng,
which keeps every sample. 16-bit samples are taken only when exact: a 16-bit sample v is an 8-bit
value when it is a multiple of 257 (v = 257 * (v / 257), as an 8-bit value
is widened to 16 bits); any other is refused, or rounded to the nearest 8-bit
value when the caller allows it.
"""

from __future__ import annotations

import struct
import zlib
from dataclasses import dataclass
from pathlib import Path
from typing import TYPE_CHECKING, BinaryIO, Dict, List, NamedTuple, Optional, Tuple, Union

from kivtool import _core

if TYPE_CHECKING:
    import numpy as np
    import numpy.typing as npt

Pixels = Union[bytes, bytearray, memoryview]


@dataclass
class Palette:
    """What makes a PNG a palette image (colour type 3), whose pixels are one
    byte each, an index into `rgb`: up to 256 entries of R, G, B, and each
    entry's alpha (the tRNS chunk; entries past its end are opaque)."""

    rgb: bytes
    alpha: bytes = b""


SIGNATURE = b"\x89PNG\r\n\x1a\n"


def png_bytes(
    pixels: Pixels,
    width: int,
    height: int,
    level: int = 6,
    palette: Optional[Palette] = None,
    text: Optional[Dict[str, str]] = None,
) -> bytes:
    """A PNG file of `width` x `height` RGBA pixels (rows top to bottom, four
    bytes R, G, B, A each), compressed at `level` (0 stores, 9 is the
    smallest; the levels of zlib, from libdeflate); with `palette`,
    of one palette index per pixel. `text` becomes tEXt chunks (keyword and
    text, Latin-1)."""
    channels = 1 if palette is not None else 4
    stride = width * channels
    view = memoryview(pixels).cast("B")
    if width <= 0 or height <= 0 or len(view) != stride * height:
        kind = "palette indices" if palette is not None else "RGBA pixels"
        raise ValueError(f"{len(view)} bytes are not {width} x {height} {kind}")
    if palette is not None and (
        not 3 <= len(palette.rgb) <= 3 * 256 or len(palette.rgb) % 3 or len(palette.alpha) > len(palette.rgb) // 3
    ):
        raise ValueError("a PNG palette holds 1 to 256 R, G, B entries and at most one alpha for each")
    chunks = [(key.encode("latin-1"), value.encode("latin-1")) for key, value in (text or {}).items()]
    return _core.png_file(
        view,
        width,
        height,
        level=level,
        palette_rgb=bytes(palette.rgb) if palette is not None else b"",
        palette_alpha=bytes(palette.alpha) if palette is not None else b"",
        text=chunks,
    )


# --------------------------------------------------------------------------
# Reading

# Signature, the IHDR chunk's length and type, then its fields.
HEADER_BYTES = 8 + 8 + 13
GREY, RGB, PALETTE, GREY_ALPHA, RGBA = 0, 2, 3, 4, 6


class RefusedImage(ValueError):
    """An image that cannot be taken exactly: a 16-bit sample that is no
    8-bit value, or a palette index beyond the image's palette."""


@dataclass
class PngHeader:
    width: int
    height: int
    bit_depth: int
    color_type: int


def read_header(file: BinaryIO) -> Optional[PngHeader]:
    """The PNG header of the file open at its start, None when it is not a
    PNG file."""
    data = file.read(HEADER_BYTES)
    if len(data) < HEADER_BYTES or data[:8] != SIGNATURE or data[12:16] != b"IHDR":
        return None
    width, height, bit_depth, color_type = struct.unpack(">IIBB", data[16:26])
    return PngHeader(width, height, bit_depth, color_type)


# How many chunks frame_count walks before it gives up on finding the image
# data: a file of countless empty chunks would otherwise keep it reading.
MAX_CHUNKS_BEFORE_DATA = 4096

# The rules the core's PNG reader (src/image/png_layout.cpp) reads chunks
# by, for the files read here instead: the same causes in the same words.

# How the core starts a cause that is no damage: a file sound in itself that
# the reader refuses.
REFUSED = "a PNG file this reader refuses: "
KNOWN_CRITICAL = (b"IHDR", b"PLTE", b"IDAT", b"IEND")
# The bounds of text (Pillow's): the bytes one text chunk may inflate to,
# and all of them together.
MAX_TEXT_CHUNK = 1 << 20
MAX_TEXT_TOTAL = 64 << 20
MAX_FRAMES = 1 << 31  # the most frames an acTL chunk may count


class PngFrames(NamedTuple):
    """What a PNG's chunks before its image data say of its frames: an
    APNG's frame count (1 for a still image), and whether its image data is
    a default image that is not one of the frames (shown by readers that know
    no animation; Pillow marks it `info['default_image']` and counts it in
    `n_frames`)."""

    frame_count: int = 1
    default_image: bool = False


class FrameChunks:
    """Gathers what the chunks before the image data say of the frames: one
    acTL chunk counting 1 to 2^31 frames makes an APNG; another count, or two
    acTL chunks, leave the still image its image data holds, as browsers and
    Pillow read it."""

    def __init__(self) -> None:
        self.counts: List[int] = []
        self.frame_before_data = False

    def see(self, kind: bytes, data: bytes) -> None:
        if kind == b"acTL" and len(data) >= 4:
            self.counts.append(struct.unpack(">I", data[:4])[0])
        elif kind == b"fcTL":
            self.frame_before_data = True

    def frames(self) -> PngFrames:
        if len(self.counts) == 1 and 1 <= self.counts[0] <= MAX_FRAMES:
            return PngFrames(self.counts[0], not self.frame_before_data)
        return PngFrames()


def frame_count(file: BinaryIO) -> PngFrames:
    """The frames the open PNG file declares, from the chunks before its
    image data, each read no further than its first bytes. Nothing is
    checked here: the file is checked whole when its pixels are read."""
    file.seek(len(SIGNATURE))
    seen = FrameChunks()
    for _ in range(MAX_CHUNKS_BEFORE_DATA):
        head = file.read(8)
        if len(head) < 8 or head[4:] in (b"IDAT", b"IEND"):
            break
        length = struct.unpack(">I", head[:4])[0]
        kind = head[4:]
        first = file.read(min(length, 4)) if kind == b"acTL" else b""
        seen.see(kind, first)
        file.seek(length - len(first) + 4, 1)
    return seen.frames()


def refusal(path: Path, cause: str) -> str:
    """The line refusing the PNG `path` for `cause`, a cause in the words of
    the core's reader."""
    what = cause if cause.startswith(REFUSED) else f"a damaged PNG file: {cause}"
    return f"{path}: cannot read the image: {what}"


def inflated_text(name: str, text: bytes) -> int:
    """The bytes compressed text inflates to, at most MAX_TEXT_CHUNK; 0 for
    a stream that does not inflate (damage in an ancillary chunk, which
    readers pass over)."""
    inflate = zlib.decompressobj()
    try:
        length = len(inflate.decompress(text, MAX_TEXT_CHUNK))
        # Output can be pending with no input left: ask for one byte more.
        more = not inflate.eof and inflate.decompress(inflate.unconsumed_tail, 1)
    except zlib.error:
        return 0
    if more:
        raise RefusedImage(f"{REFUSED}its {name} chunk's text inflates to more than 1 MiB")
    return length


def text_length(kind: bytes, data: bytes) -> int:
    """The length of the text a tEXt, zTXt or iTXt chunk holds, inflated; 0
    for another chunk. The text follows a keyword ending in a zero byte;
    zTXt's is compressed (method 0, zlib; there is no other), iTXt's when
    its flag says so (by a method of its own, text of another being passed
    over)."""
    if kind not in (b"tEXt", b"zTXt", b"iTXt") or b"\0" not in data:
        return 0
    text = data[data.index(b"\0") + 1 :]
    if kind == b"tEXt":
        return len(text)
    if kind == b"zTXt":
        if text[:1] not in (b"", b"\0"):
            raise RefusedImage(f"its zTXt chunk gives compression method {text[0]}, not 0")
        return inflated_text("zTXt", text[1:])
    flag, method, rest = text[:1], text[1:2], text[2:]
    fields = rest.split(b"\0", 2)  # a language tag and a translated keyword before the text
    if not method or len(fields) < 3:
        return 0
    if flag == b"\0":
        return len(fields[2])
    return inflated_text("iTXt", fields[2]) if method == b"\0" else 0


class ChunkRules:
    """The core reader's rules for chunks it does not decode, applied to
    each chunk in turn: no critical chunk but IHDR, PLTE, IDAT and IEND (one
    whose type starts with a capital cannot be passed over: the image cannot
    be shown right without it), an acTL chunk of 8 bytes, text within its
    bounds; and what the chunks before the image data say of the frames."""

    def __init__(self) -> None:
        self.text = 0
        self.before_data = True
        self.frame_chunks = FrameChunks()

    def see(self, kind: bytes, data: bytes) -> None:
        name = kind.decode("latin-1")
        if not kind[0] & 0x20 and kind not in KNOWN_CRITICAL:
            raise RefusedImage(
                f"{REFUSED}its {name} chunk is critical (its type starts with a capital) but unknown to this reader"
            )
        if kind == b"acTL" and len(data) < 8:
            raise RefusedImage(f"its acTL chunk holds {len(data)} bytes, not 8")
        if kind == b"IDAT":
            self.before_data = False
        if self.before_data:
            self.frame_chunks.see(kind, data)
        self.text += text_length(kind, data)
        if self.text > MAX_TEXT_TOTAL:
            raise RefusedImage(f"{REFUSED}its text chunks hold more than 64 MiB of text")


def check_chunks(path: Path) -> PngFrames:
    """The frames of the PNG `path` (as frame_count gives them); refuses
    (RefusedImage) one any chunk of which fails its CRC or the rules of the
    core's reader (ChunkRules), or whose chunks are cut short. For files the
    core does not read whole (kivtool._core.read_png checks every chunk of
    those it does): Pillow decodes the pixel data without checking the CRC
    of IDAT chunks, so a damaged file would import as if whole; pypng checks
    every chunk as it reads it."""
    import png  # type: ignore[import-untyped,import-not-found,unused-ignore]

    rules = ChunkRules()
    with open(path, "rb") as file:
        try:
            for kind, data in png.Reader(file=file).chunks():
                rules.see(kind, data)
                if kind == b"IEND":
                    break
        except RefusedImage as error:
            raise RefusedImage(refusal(path, str(error))) from None
        except (png.ChunkError, png.FormatError, EOFError) as error:
            cause = str(error).split(": ", 1)[-1] if str(error).startswith(type(error).__name__) else str(error)
            if "No more chunks" in cause or "End of file" in cause or isinstance(error, EOFError):
                cause = "it is cut short (it ends before its IEND chunk)"
            raise RefusedImage(refusal(path, cause)) from None
    return rules.frame_chunks.frames()


def read_exact(path: Path, name: str, quantize: bool) -> Tuple[npt.NDArray[np.uint8], int]:
    """RGBA, 8 bits a sample, from a PNG of any bit depth, and how many
    pixels were rounded (only with `quantize`; otherwise a 16-bit pixel that
    would need it is refused with RefusedImage). Greys of fewer than 8 bits
    are scaled to 0..255 (v * 255 / (2^depth - 1), a whole number); a `tRNS`
    colour key is compared with the stored samples, before any scaling."""
    import numpy as np
    import png  # type: ignore[import-untyped,import-not-found,unused-ignore]

    with open(path, "rb") as file:
        width, height, rows, info = png.Reader(file=file).read()
        planes = int(info["planes"])
        depth = int(info["bitdepth"])
        samples = np.empty((height, width * planes), dtype=np.uint16)
        for y, row in enumerate(rows):
            samples[y] = np.asarray(row, dtype=np.uint16)
    pixels = samples.reshape(height, width, planes)
    if "palette" in info:
        table = np.zeros((256, 4), dtype=np.uint8)
        for index, entry in enumerate(info["palette"]):
            table[index] = tuple(entry) + (255,) * (4 - len(entry))
        indices = pixels[..., 0]
        beyond = indices >= len(info["palette"])
        if beyond.any():
            y, x = (int(v) for v in np.unravel_index(int(np.argmax(beyond)), beyond.shape))
            raise RefusedImage(
                f"{name}: pixel x={x}, y={y} has palette index {int(indices[y, x])}, "
                f"beyond the image's {len(info['palette'])} palette colours"
            )
        return table[indices], 0
    color = pixels[..., : planes - 1] if info["alpha"] else pixels
    if info["alpha"]:
        alpha = pixels[..., planes - 1]
    else:
        alpha = np.full((height, width), (1 << depth) - 1, dtype=np.uint16)
        key = info.get("transparent")
        if key is not None:
            alpha[(color == np.array(key, dtype=np.uint16).reshape(-1)).all(axis=2)] = 0
    if info["greyscale"]:
        color = np.repeat(color, 3, axis=2)
    rgba = np.concatenate([color, alpha[..., None]], axis=2)
    if depth < 8:
        return (rgba.astype(np.uint32) * 255 // ((1 << depth) - 1)).astype(np.uint8), 0
    if depth == 8:
        return rgba.astype(np.uint8), 0
    # The colour of a pixel that shows nothing is not checked: it is never
    # painted unless it is exactly a palette colour, and then taken as v / 257
    # rounded down.
    inexact = ((rgba[..., :3] % 257 != 0).any(axis=2) & (alpha != 0)) | (alpha % 257 != 0)
    if not inexact.any():
        return (rgba // 257).astype(np.uint8), 0
    if not quantize:
        y, x = (int(v) for v in np.unravel_index(int(np.argmax(inexact)), inexact.shape))
        values = ", ".join(str(int(v)) for v in rgba[y, x])
        raise RefusedImage(
            f"{name}: pixel x={x}, y={y} has the 16-bit colour ({values}), which is no 8-bit colour "
            "(each sample must be a multiple of 257; --quantize rounds it)"
        )
    rounded = (rgba.astype(np.uint32) * 255 + 32767) // 65535
    return rounded.astype(np.uint8), int(inexact.sum())
