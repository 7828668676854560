"""The fields of one chunk of an Aseprite file, read in order and never
past its end (`Fields`), and the readers of the chunks that hold no pixels:
layers, user data, palettes (new and old), tags, slices. Every count is
checked against the bytes that would hold its entries before any entry is
read."""

from __future__ import annotations

import struct
from typing import Callable, List, Tuple

from kivtool.formats import ImportRefused
from kivtool.formats.aseprite.model import (
    DWORD,
    ENTRY_HAS_NAME,
    HAS_COLOR,
    HAS_PIVOT,
    HAS_PROPERTIES,
    HAS_TEXT,
    LAYER,
    NINE_PATCH,
    NINE_PATCH_CENTER,
    PALETTE,
    PALETTE_ENTRY,
    PIVOT,
    SLICE,
    SLICE_KEY,
    TAG,
    TAGS,
    TILEMAP_LAYER,
    WORD,
    Color,
    Layer,
    Slice,
    SliceKey,
    Tag,
    UserData,
)

# A refusal naming the file, made from its reason.
Refuse = Callable[[str], ImportRefused]

# Palettes hold at most this many entries (Aseprite's own limit).
MAX_PALETTE = 65536
# The least bytes one entry of a counted list takes, for the check of a
# count against its chunk: a tag, a slice key, a palette entry (new and
# old), a packet of the old palette.
TAG_BYTES = TAG.size + WORD.size
OLD_PACKET_BYTES = 2


class Short(Exception):
    """A chunk ends before its fields do."""


class Fields:
    """The fields of one chunk, read in order, never past its end."""

    def __init__(self, data: memoryview, start: int, end: int) -> None:
        self.data = data
        self.at = start
        self.end = end

    @property
    def left(self) -> int:
        return self.end - self.at

    def take(self, layout: struct.Struct) -> Tuple[int, ...]:
        if layout.size > self.left:
            raise Short()
        values = layout.unpack_from(self.data, self.at)
        self.at += layout.size
        return tuple(values)

    def one(self, layout: struct.Struct) -> int:
        return self.take(layout)[0]

    def bytes(self, count: int) -> memoryview:
        if count > self.left:
            raise Short()
        self.at += count
        return self.data[self.at - count : self.at]

    def string(self) -> str:
        # Aseprite writes UTF-8; other bytes are kept as they were.
        return bytes(self.bytes(self.one(WORD))).decode("utf-8", "surrogateescape")

    def rest(self) -> memoryview:
        return self.bytes(self.left)

    def count_fits(self, count: int, least: int) -> bool:
        return count * least <= self.left


def read_layer(fields: Fields) -> Layer:
    flags, kind, child_level, _, _, blend_mode, opacity = fields.take(LAYER)
    layer = Layer(fields.string(), flags, kind, child_level, blend_mode, opacity)
    if kind == TILEMAP_LAYER:
        layer.tileset = fields.one(DWORD)
    return layer


def read_user_data(fields: Fields) -> UserData:
    flags = fields.one(DWORD)
    data = UserData()
    if flags & HAS_TEXT:
        data.text = fields.string()
    if flags & HAS_COLOR:
        red, green, blue, alpha = fields.bytes(4)
        data.color = (red, green, blue, alpha)
    if flags & HAS_PROPERTIES:
        # Their size counts itself; the maps are kept whole.
        size = DWORD.unpack_from(fields.data, fields.at)[0] if fields.left >= DWORD.size else 0
        if size < 2 * DWORD.size:
            raise Short()
        data.properties = bytes(fields.bytes(size))
    return data


def read_palette(fields: Fields, palette: List[Color], refuse: Refuse) -> None:
    """A palette chunk: `palette` resized to the size it gives, and the
    entries it sets changed."""
    size, first, last = fields.take(PALETTE)
    if size > MAX_PALETTE or last >= MAX_PALETTE:
        raise refuse(f"a palette of {max(size, last + 1):,} entries, more than the {MAX_PALETTE:,} allowed")
    if first > last:
        return
    if not fields.count_fits(last - first + 1, PALETTE_ENTRY.size):
        raise Short()
    if size:
        del palette[size:]
        palette += [(0, 0, 0, 255)] * (size - len(palette))
    palette += [(0, 0, 0, 255)] * (last + 1 - len(palette))
    for index in range(first, last + 1):
        flags, red, green, blue, alpha = fields.take(PALETTE_ENTRY)
        palette[index] = (red, green, blue, alpha)
        if flags & ENTRY_HAS_NAME:
            fields.string()


def read_old_palette(fields: Fields, palette: List[Color], six_bits: bool, refuse: Refuse) -> None:
    """An old palette chunk (8-bit or `six_bits` values): the entries its
    packets set changed in `palette`, grown to hold them."""
    packets = fields.one(WORD)
    if not fields.count_fits(packets, OLD_PACKET_BYTES):
        raise Short()
    index = 0
    for _ in range(packets):
        skip, count = fields.bytes(2)
        index += skip
        count = count or 256
        if index + count > MAX_PALETTE:
            raise refuse(f"an old palette chunk sets entries past {MAX_PALETTE:,}")
        colors = fields.bytes(3 * count)
        palette += [(0, 0, 0, 255)] * (index + count - len(palette))
        for offset in range(count):
            red, green, blue = colors[3 * offset : 3 * offset + 3]
            if six_bits:  # 0-63, widened as Aseprite does
                red, green, blue = ((value << 2) | (value >> 4) for value in (red, green, blue))
            palette[index + offset] = (red, green, blue, 255)
        index += count


def read_tags(fields: Fields) -> List[Tag]:
    count = fields.one(TAGS)
    if not fields.count_fits(count, TAG_BYTES):
        raise Short()
    tags = []
    for _ in range(count):
        first, last, direction, repeat, red, green, blue = fields.take(TAG)
        tags.append(Tag(fields.string(), first, last, direction, repeat, (red, green, blue)))
    return tags


def read_slice(fields: Fields) -> Slice:
    count, flags, _ = fields.take(SLICE)
    slice_ = Slice(fields.string())
    least = SLICE_KEY.size + (NINE_PATCH_CENTER.size if flags & NINE_PATCH else 0)
    if not fields.count_fits(count, least + (PIVOT.size if flags & HAS_PIVOT else 0)):
        raise Short()
    for _ in range(count):
        frame, x, y, width, height = fields.take(SLICE_KEY)
        key = SliceKey(frame, x, y, width, height)
        if flags & NINE_PATCH:
            x, y, width, height = fields.take(NINE_PATCH_CENTER)
            key.center = (x, y, width, height)
        if flags & HAS_PIVOT:
            x, y = fields.take(PIVOT)
            key.pivot = (x, y)
        slice_.keys.append(key)
    return slice_
