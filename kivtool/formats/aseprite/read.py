"""Reading an Aseprite file into a Sprite, checked before anything is
inflated.

The file is walked twice. The first walk reads the header, every frame and
every chunk, each length checked against what holds it (a chunk against its
frame, a frame against the file) and every count against the bytes that
would hold its entries, so that a few bytes cannot ask for gigabytes; it
keeps the compressed cels where they lie. The canvas and every cel are
then checked against the largest image allowed (`max_pixels`), and their
decoded size together against the memory this process may use. Only then
does the second step inflate the cels, each to exactly the size it
declares: a stream that ends early, goes on past it or fails its checksum
is refused. Every refusal is one line naming the file (ImportRefused).

User data belongs to the object read last, as Aseprite reads it: the sprite
before any layer, a layer, a cel, each tag in turn after the tags chunk, a
slice, a tileset and its tiles."""

from __future__ import annotations

import zlib
from dataclasses import dataclass
from pathlib import Path
from typing import Callable, List, Optional, Tuple, Union

from kivtool.formats import ImportRefused
from kivtool.formats.aseprite.chunks import (
    Fields,
    Short,
    read_layer,
    read_old_palette,
    read_palette,
    read_slice,
    read_tags,
    read_user_data,
)
from kivtool.formats.aseprite.model import (
    BYTES_PER_PIXEL,
    CEL,
    CEL_CHUNK,
    CEL_EXTRA_CHUNK,
    CEL_SIZE,
    CHUNK_HEADER,
    COLOR_PROFILE,
    COLOR_PROFILE_CHUNK,
    COMPRESSED_CEL,
    DWORD,
    FILE_MAGIC,
    FRAME_HEADER,
    FRAME_MAGIC,
    GROUP_LAYER,
    HEADER,
    ICC_PROFILE,
    LAYER_CHUNK,
    LINK,
    LINKED_CEL,
    OLD_PALETTE_6BIT_CHUNK,
    OLD_PALETTE_CHUNK,
    PALETTE_CHUNK,
    RAW_CEL,
    SLICE_CHUNK,
    TAGS_CHUNK,
    TILEMAP,
    TILEMAP_CEL,
    TILESET_CHUNK,
    USER_DATA_CHUNK,
    WORD,
    Cel,
    Color,
    ColorProfile,
    Frame,
    RawChunk,
    Sprite,
    Tag,
    Tilemap,
    UserData,
)
from kivtool.memory import DEFAULT_MAX_PIXELS, memory_budget

# The palettes of the frames that change it hold at most this many entries
# together.
MAX_PALETTE_ENTRIES_HELD = 1 << 24


@dataclass
class _Packed:
    """A compressed cel waiting to be inflated."""

    cel: Cel
    data: memoryview
    where: str


def read_file(path: Union[str, Path], max_pixels: int = DEFAULT_MAX_PIXELS) -> Sprite:
    """The sprite in the Aseprite file `path`; ImportRefused naming it for
    a file that cannot be read or is refused."""
    from kivtool.files import NotReadable, read_regular

    try:
        data = read_regular(path, "an Aseprite file")
    except NotReadable as error:
        raise ImportRefused(str(error)) from None
    except OSError as error:
        raise ImportRefused(f"{path}: cannot read: {error.strerror or error}") from None
    return decode(data, str(path), max_pixels)


def decode(data: bytes, name: str, max_pixels: int = DEFAULT_MAX_PIXELS) -> Sprite:
    """The sprite the bytes of an Aseprite file hold; `name` names the file
    in refusals (ImportRefused)."""
    return _Reader(memoryview(data), name, max_pixels).read()


class _Reader:
    def __init__(self, data: memoryview, name: str, max_pixels: int) -> None:
        self.data = data
        self.name = name
        self.max_pixels = max_pixels
        self.packed: List[_Packed] = []
        self.new_palette_seen = False
        self.attach: Optional[Callable[[UserData], None]] = None
        self.palette_changed = False
        self.palette_entries_held = 0

    def refuse(self, reason: str) -> ImportRefused:
        return ImportRefused(f"{self.name}: {reason}")

    def read(self) -> Sprite:
        sprite = self.header()
        self.attach = lambda data: setattr(sprite, "user_data", data)
        palette = list(sprite.palette)
        at = HEADER.size
        for number in range(len(sprite.frames)):
            self.palette_changed = False
            frame, at = self.frame(sprite, number, at, palette)
            if number == 0:
                sprite.palette = list(palette)
            elif self.palette_changed:
                # A few bytes of chunk can resize the palette: the copies
                # kept for the frames are counted.
                self.palette_entries_held += len(palette)
                if self.palette_entries_held > MAX_PALETTE_ENTRIES_HELD:
                    raise self.refuse(
                        f"frame {number}: its palette changes hold more than {MAX_PALETTE_ENTRIES_HELD:,} "
                        "entries together"
                    )
                frame.palette = list(palette)
        self.check_sizes(sprite)
        for packed in self.packed:
            packed.cel.pixels = self.inflate(packed, sprite.depth)
        return sprite

    def header(self) -> Sprite:
        data = self.data
        if len(data) >= 6 and WORD.unpack_from(data, 4)[0] != FILE_MAGIC:
            raise self.refuse("not an Aseprite file (no 0xA5E0 at byte 4)")
        if len(data) < HEADER.size:
            raise self.refuse(f"cut short: {len(data)} bytes, less than the {HEADER.size}-byte header")
        (size, _, frames, width, height, depth, flags, speed, _, _, transparent, colors, ratio_w, ratio_h) = (
            HEADER.unpack_from(data)[:14]
        )
        grid = HEADER.unpack_from(data)[14:]
        if depth not in BYTES_PER_PIXEL:
            raise self.refuse(f"colour depth {depth} is none of Aseprite's (8 indexed, 16 greyscale, 32 RGBA)")
        if width < 1 or height < 1:
            raise self.refuse(f"the canvas is {width} × {height} pixels")
        self.check_pixels("the canvas", width, height)
        if size > len(data):
            raise self.refuse(f"cut short: the header gives {size:,} bytes, the file has {len(data):,}")
        if HEADER.size + frames * FRAME_HEADER.size > len(data):
            raise self.refuse(f"cut short: {frames:,} frames take more than the file's {len(data):,} bytes")
        palette: List[Color] = [(0, 0, 0, 255)] * (colors or 256)
        sprite = Sprite(
            width,
            height,
            depth,
            flags,
            speed,
            transparent if depth == 8 else 0,
            palette,
            (ratio_w, ratio_h),
            (grid[0], grid[1], grid[2], grid[3]),
            color_profile=None,
        )
        sprite.frames = [Frame(speed) for _ in range(frames)]
        return sprite

    def check_pixels(self, what: str, width: int, height: int) -> None:
        if width * height > self.max_pixels:
            raise self.refuse(
                f"{what} is {width} × {height}, {width * height:,} pixels, more than the "
                f"{self.max_pixels:,} allowed for one image (--max-pixels)"
            )

    def frame(self, sprite: Sprite, number: int, at: int, palette: List[Color]) -> Tuple[Frame, int]:
        data = self.data
        where = f"frame {number}"
        if at + FRAME_HEADER.size > len(data):
            raise self.refuse(f"cut short: the file ends before {where} of {len(sprite.frames)}")
        size, magic, old_count, duration, count = FRAME_HEADER.unpack_from(data, at)
        if magic != FRAME_MAGIC:
            raise self.refuse(f"{where} does not start with a frame header (0xF1FA): a damaged file")
        if size < FRAME_HEADER.size:
            raise self.refuse(f"{where} gives its size as {size} bytes, less than its header")
        end = at + size
        if end > len(data):
            raise self.refuse(f"cut short: {where} runs {end - len(data):,} bytes past the end of the file")
        frame = sprite.frames[number]
        if duration:
            frame.duration = duration
        count = count or old_count
        at += FRAME_HEADER.size
        if count * CHUNK_HEADER.size > end - at:
            raise self.refuse(f"{where} declares {count:,} chunks, more than its {end - at:,} bytes can hold")
        for _ in range(count):
            if at + CHUNK_HEADER.size > end:
                raise self.refuse(f"{where}: its chunks run past the end of the frame")
            length, kind = CHUNK_HEADER.unpack_from(data, at)
            if length < CHUNK_HEADER.size or at + length > end:
                raise self.refuse(
                    f"{where}: a chunk of type 0x{kind:04X} gives its size as {length:,} bytes, "
                    f"{'less than its header' if length < CHUNK_HEADER.size else 'past the end of its frame'}"
                )
            fields = Fields(data, at + CHUNK_HEADER.size, at + length)
            try:
                self.chunk(sprite, frame, number, kind, fields, palette)
            except Short:
                raise self.refuse(f"{where}: a chunk of type 0x{kind:04X} ends before its fields do") from None
            at += length
        return frame, end

    def chunk(self, sprite: Sprite, frame: Frame, number: int, kind: int, fields: Fields, palette: List[Color]) -> None:
        if kind == LAYER_CHUNK:
            layer = read_layer(fields)
            sprite.layers.append(layer)
            self.attach = lambda data: setattr(layer, "user_data", data)
        elif kind == CEL_CHUNK:
            cel = self.cel(sprite, number, fields)
            if cel is not None:
                frame.cels.append(cel)
                self.attach = lambda data: setattr(cel, "user_data", data)
        elif kind == CEL_EXTRA_CHUNK:
            if frame.cels:
                frame.cels[-1].extra = bytes(fields.rest())
        elif kind == USER_DATA_CHUNK:
            user_data = read_user_data(fields)
            if self.attach is not None:
                self.attach(user_data)
        elif kind == PALETTE_CHUNK:
            read_palette(fields, palette, self.refuse)
            self.new_palette_seen = self.palette_changed = True
        elif kind in (OLD_PALETTE_CHUNK, OLD_PALETTE_6BIT_CHUNK):
            # Files that have the new chunk carry the old one for older
            # readers only.
            if not self.new_palette_seen:
                read_old_palette(fields, palette, kind == OLD_PALETTE_6BIT_CHUNK, self.refuse)
                self.palette_changed = True
        elif kind == TAGS_CHUNK:
            sprite.tags = read_tags(fields)
            self.attach_to_tags(sprite.tags)
        elif kind == SLICE_CHUNK:
            slice_ = read_slice(fields)
            sprite.slices.append(slice_)
            self.attach = lambda data: setattr(slice_, "user_data", data)
        elif kind == COLOR_PROFILE_CHUNK:
            profile_kind, flags, gamma = fields.take(COLOR_PROFILE)
            icc = bytes(fields.bytes(fields.one(DWORD))) if profile_kind == ICC_PROFILE else b""
            sprite.color_profile = ColorProfile(profile_kind, flags, gamma, icc)
        else:
            raw = RawChunk(kind, bytes(fields.rest()))
            frame.others.append(raw)
            if kind == TILESET_CHUNK:  # the tileset's user data, then its tiles'
                self.attach = raw.user_data.append

    def attach_to_tags(self, tags: List[Tag]) -> None:
        """The user data chunks after the tags chunk belong to the tags in
        turn."""
        waiting = list(tags)

        def attach(data: UserData) -> None:
            waiting.pop(0).user_data = data
            self.attach = attach if waiting else None

        self.attach = attach if waiting else None

    def cel(self, sprite: Sprite, number: int, fields: Fields) -> Optional[Cel]:
        index, x, y, opacity, kind, z_index = fields.take(CEL)
        where = f"frame {number}"
        if index >= len(sprite.layers) or sprite.layers[index].kind == GROUP_LAYER:
            sprite.notes.append(f"{where}: a cel on layer {index}, which is not an image layer, is left out")
            return None
        cel = Cel(index, x, y, opacity, z_index)
        layer_name = sprite.layers[index].name
        where = f"{where}, layer {layer_name!r}"
        if kind == LINKED_CEL:
            cel.link = fields.one(LINK)
            if cel.link >= number or not any(other.layer == index for other in sprite.frames[cel.link].cels):
                sprite.notes.append(f"{where}: a linked cel shows frame {cel.link}, which has no cel there; left out")
                return None
            return cel
        if kind == TILEMAP_CEL:
            width, height, bits, *masks = fields.take(TILEMAP)
            self.check_pixels(f"{where}: the tilemap", width, height)
            cel.tilemap = Tilemap(width, height, bits, (masks[0], masks[1], masks[2], masks[3]), bytes(fields.rest()))
            return cel
        if kind not in (RAW_CEL, COMPRESSED_CEL):
            sprite.notes.append(f"{where}: a cel of type {kind}, unknown, is left out")
            return None
        cel.width, cel.height = fields.take(CEL_SIZE)
        if not cel.width or not cel.height:
            sprite.notes.append(f"{where}: a cel of {cel.width} × {cel.height} pixels is left out")
            return None
        self.check_pixels(f"{where}: the cel", cel.width, cel.height)
        size = cel.width * cel.height * BYTES_PER_PIXEL[sprite.depth]
        if kind == RAW_CEL:
            if size > fields.left:
                raise self.refuse(f"{where}: the cel ends before its {size:,} bytes of pixels")
            cel.pixels = bytes(fields.bytes(size))
            cel.stored_raw = True
        else:
            self.packed.append(_Packed(cel, fields.rest(), where))
        return cel

    def check_sizes(self, sprite: Sprite) -> None:
        """The cels' decoded size together against the memory this process
        may use, before the first is inflated."""
        needed = sum(packed.cel.width * packed.cel.height for packed in self.packed) * BYTES_PER_PIXEL[sprite.depth]
        budget = memory_budget()
        if budget is not None and needed > budget:
            raise self.refuse(
                f"refused: its cels would take {needed / 2**20:,.0f} MiB decoded, more than the "
                f"{budget / 2**20:,.0f} MiB this process may use"
            )

    def inflate(self, packed: _Packed, depth: int) -> bytes:
        """The cel's pixels, exactly the bytes its size takes."""
        cel = packed.cel
        size = cel.width * cel.height * BYTES_PER_PIXEL[depth]
        stream = zlib.decompressobj()
        try:
            pixels = stream.decompress(packed.data, size)
            if len(pixels) == size and not stream.eof and stream.decompress(stream.unconsumed_tail, 1):
                raise self.refuse(f"{packed.where}: the cel's compressed pixels go on past its {size:,} bytes")
        except zlib.error as error:
            raise self.refuse(f"{packed.where}: the cel's compressed pixels are damaged ({error})") from None
        if len(pixels) < size:
            raise self.refuse(
                f"{packed.where}: the cel's compressed pixels end after {len(pixels):,} of {size:,} bytes"
            )
        if not stream.eof:
            raise self.refuse(f"{packed.where}: the cel's compressed pixels end before their stream does")
        return pixels
