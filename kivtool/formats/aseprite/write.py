"""Writing a sprite as an Aseprite file, chunk for chunk as Aseprite itself
writes one.

The first frame carries, in this order: the colour profile, the palette
(the new chunk, with alpha, then the old one for older readers), the
sprite's user data, the tags (each followed by its user data), the layers
(each followed by its own), the slices, then the cels. Later frames carry
their cels and, where the palette changes, the palette. Every image cel is
zlib-compressed; a linked cel names the frame whose cel it shows."""

from __future__ import annotations

import struct
import zlib
from typing import List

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
    HAS_COLOR,
    HAS_PIVOT,
    HAS_PROPERTIES,
    HAS_TEXT,
    HEADER,
    ICC_PROFILE,
    LAYER,
    LAYER_CHUNK,
    LINK,
    LINKED_CEL,
    NINE_PATCH,
    NINE_PATCH_CENTER,
    OLD_PALETTE_CHUNK,
    PALETTE,
    PALETTE_CHUNK,
    PALETTE_ENTRY,
    PIVOT,
    RAW_CEL,
    SLICE,
    SLICE_CHUNK,
    SLICE_KEY,
    TAG,
    TAGS,
    TAGS_CHUNK,
    TILEMAP,
    TILEMAP_CEL,
    TILEMAP_LAYER,
    USER_DATA_CHUNK,
    WORD,
    Cel,
    Color,
    Sprite,
    UserData,
)

# What Aseprite compresses its cels with: zlib's default level.
COMPRESSION_LEVEL = 6
# A frame header's old chunk count is a WORD: this value sends a reader to
# the DWORD count.
MANY_CHUNKS = 0xFFFF


def encode(sprite: Sprite) -> bytes:
    """The file's bytes. Raises ValueError for what the format cannot
    hold (a size, a position or a count beyond its field, pixels that do
    not fill their cel)."""
    try:
        return _encode(sprite)
    except struct.error as error:
        raise ValueError(f"a value does not fit its field: {error}") from None


def _encode(sprite: Sprite) -> bytes:
    out = bytearray(HEADER.size)
    for number, frame in enumerate(sprite.frames):
        chunks: List[bytes] = []
        if number == 0:
            chunks += _first_chunks(sprite)
        elif frame.palette is not None:
            chunks += _palette_chunks(frame.palette)
        for cel in frame.cels:
            chunks += _cel_chunks(cel, sprite.depth)
        for other in frame.others:
            chunks.append(_chunk(other.kind, other.data))
            chunks += [_user_data_chunk(data) for data in other.user_data]
        body = b"".join(chunks)
        count = len(chunks)
        out += FRAME_HEADER.pack(
            FRAME_HEADER.size + len(body), FRAME_MAGIC, min(count, MANY_CHUNKS), frame.duration, count
        )
        out += body
    grid_x, grid_y, grid_width, grid_height = sprite.grid
    HEADER.pack_into(
        out,
        0,
        len(out),
        FILE_MAGIC,
        len(sprite.frames),
        sprite.width,
        sprite.height,
        sprite.depth,
        sprite.flags,
        sprite.speed,
        0,
        0,
        sprite.transparent_index,
        len(sprite.palette),
        sprite.pixel_ratio[0],
        sprite.pixel_ratio[1],
        grid_x,
        grid_y,
        grid_width,
        grid_height,
    )
    return bytes(out)


def _chunk(kind: int, data: bytes) -> bytes:
    return CHUNK_HEADER.pack(CHUNK_HEADER.size + len(data), kind) + data


def _string(text: str) -> bytes:
    # Names read from a file keep bytes that are not UTF-8 as they were.
    data = text.encode("utf-8", "surrogateescape")
    return WORD.pack(len(data)) + data


def _first_chunks(sprite: Sprite) -> List[bytes]:
    chunks: List[bytes] = []
    profile = sprite.color_profile
    if profile is not None:
        data = COLOR_PROFILE.pack(profile.kind, profile.flags, profile.gamma)
        if profile.kind == ICC_PROFILE:
            data += DWORD.pack(len(profile.icc)) + profile.icc
        chunks.append(_chunk(COLOR_PROFILE_CHUNK, data))
    chunks += _palette_chunks(sprite.palette)
    if sprite.user_data is not None:
        chunks.append(_user_data_chunk(sprite.user_data))
    if sprite.tags:
        data = TAGS.pack(len(sprite.tags))
        for tag in sprite.tags:
            data += TAG.pack(tag.first, tag.last, tag.direction, tag.repeat, *tag.color) + _string(tag.name)
        chunks.append(_chunk(TAGS_CHUNK, data))
        # One user data chunk for each tag, in order, holds its colour.
        chunks += [_user_data_chunk(tag.user_data or UserData()) for tag in sprite.tags]
    for layer in sprite.layers:
        data = LAYER.pack(layer.flags, layer.kind, layer.child_level, 0, 0, layer.blend_mode, layer.opacity)
        data += _string(layer.name)
        if layer.kind == TILEMAP_LAYER:
            data += DWORD.pack(layer.tileset or 0)
        chunks.append(_chunk(LAYER_CHUNK, data))
        if layer.user_data is not None:
            chunks.append(_user_data_chunk(layer.user_data))
    for slice_ in sprite.slices:
        flags = (NINE_PATCH if any(key.center is not None for key in slice_.keys) else 0) | (
            HAS_PIVOT if any(key.pivot is not None for key in slice_.keys) else 0
        )
        data = SLICE.pack(len(slice_.keys), flags, 0) + _string(slice_.name)
        for key in slice_.keys:
            data += SLICE_KEY.pack(key.frame, key.x, key.y, key.width, key.height)
            if flags & NINE_PATCH:
                data += NINE_PATCH_CENTER.pack(*(key.center or (0, 0, 0, 0)))
            if flags & HAS_PIVOT:
                data += PIVOT.pack(*(key.pivot or (0, 0)))
        chunks.append(_chunk(SLICE_CHUNK, data))
        if slice_.user_data is not None:
            chunks.append(_user_data_chunk(slice_.user_data))
    return chunks


def _palette_chunks(palette: List[Color]) -> List[bytes]:
    """The new palette chunk, every entry with its alpha; then the old one
    (8-bit RGB in one packet, 0 standing for 256 colours) for readers that
    know only that, where it can hold the palette. None for no palette."""
    data = bytearray(PALETTE.pack(len(palette), 0, len(palette) - 1))
    for red, green, blue, alpha in palette:
        data += PALETTE_ENTRY.pack(0, red, green, blue, alpha)
    if not palette:
        return []
    chunks = [_chunk(PALETTE_CHUNK, bytes(data))]
    if 0 < len(palette) <= 256:
        old = struct.pack("<HBB", 1, 0, len(palette) & 0xFF)
        old += bytes(channel for color in palette for channel in color[:3])
        chunks.append(_chunk(OLD_PALETTE_CHUNK, old))
    return chunks


def _cel_chunks(cel: Cel, depth: int) -> List[bytes]:
    if cel.link is not None:
        kind = LINKED_CEL
    elif cel.tilemap is not None:
        kind = TILEMAP_CEL
    else:
        kind = RAW_CEL if cel.stored_raw else COMPRESSED_CEL
    data = CEL.pack(cel.layer, cel.x, cel.y, cel.opacity, kind, cel.z_index)
    if cel.link is not None:
        data += LINK.pack(cel.link)
    elif cel.tilemap is not None:
        tiles = cel.tilemap
        data += TILEMAP.pack(tiles.width, tiles.height, tiles.bits_per_tile, *tiles.masks) + tiles.compressed
    else:
        pixels = cel.pixels or b""
        if len(pixels) != cel.width * cel.height * BYTES_PER_PIXEL[depth]:
            raise ValueError(
                f"a cel of {cel.width} × {cel.height} pixels on layer {cel.layer} holds {len(pixels)} bytes of pixels"
            )
        stored = pixels if cel.stored_raw else zlib.compress(pixels, COMPRESSION_LEVEL)
        data += CEL_SIZE.pack(cel.width, cel.height) + stored
    chunks = [_chunk(CEL_CHUNK, data)]
    if cel.extra is not None:
        chunks.append(_chunk(CEL_EXTRA_CHUNK, cel.extra))
    # A linked cel shares the user data of the cel it shows.
    if cel.user_data is not None and cel.link is None:
        chunks.append(_user_data_chunk(cel.user_data))
    return chunks


def _user_data_chunk(user_data: UserData) -> bytes:
    flags = (
        (HAS_TEXT if user_data.text is not None else 0)
        | (HAS_COLOR if user_data.color is not None else 0)
        | (HAS_PROPERTIES if user_data.properties is not None else 0)
    )
    data = DWORD.pack(flags)
    if user_data.text is not None:
        data += _string(user_data.text)
    if user_data.color is not None:
        data += bytes(user_data.color)
    if user_data.properties is not None:
        data += user_data.properties
    return _chunk(USER_DATA_CHUNK, data)
