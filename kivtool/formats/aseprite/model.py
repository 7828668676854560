"""What an Aseprite file holds, as the reader gives it and the writer takes
it: the sprite (canvas, colour mode, palette), its layers in file order, its
frames with their cels, its tags and slices, and the user data attached to
each. The field layouts are beside the reader and the writer, which share
them."""

from __future__ import annotations

import struct
from dataclasses import dataclass, field
from typing import Dict, List, Optional, Tuple

Color = Tuple[int, int, int, int]

FILE_MAGIC = 0xA5E0
FRAME_MAGIC = 0xF1FA

# Colour depths (bits per pixel) and the bytes of one pixel: RGBA is R, G,
# B, A; greyscale is value, alpha; indexed is the palette index.
RGBA = 32
GRAYSCALE = 16
INDEXED = 8
BYTES_PER_PIXEL = {RGBA: 4, GRAYSCALE: 2, INDEXED: 1}
MODE_NAMES = {RGBA: "RGBA", GRAYSCALE: "greyscale", INDEXED: "indexed"}

# Header flags.
LAYER_OPACITY_VALID = 1  # the layers' opacity bytes hold their opacity

# Chunk types.
OLD_PALETTE_CHUNK = 0x0004  # 8-bit RGB, before the new palette chunk existed
OLD_PALETTE_6BIT_CHUNK = 0x0011  # 6-bit RGB, from the FLI format
LAYER_CHUNK = 0x2004
CEL_CHUNK = 0x2005
CEL_EXTRA_CHUNK = 0x2006
COLOR_PROFILE_CHUNK = 0x2007
TAGS_CHUNK = 0x2018
PALETTE_CHUNK = 0x2019
USER_DATA_CHUNK = 0x2020
SLICE_CHUNK = 0x2022
TILESET_CHUNK = 0x2023

# Layer flags and types.
VISIBLE = 1
EDITABLE = 2
BACKGROUND_LAYER = 8  # Aseprite's Background: opaque, no transparent index, no opacity
IMAGE_LAYER = 0
GROUP_LAYER = 1
TILEMAP_LAYER = 2
NORMAL_BLEND = 0

# Cel types.
RAW_CEL = 0
LINKED_CEL = 1
COMPRESSED_CEL = 2
TILEMAP_CEL = 3

# User data flags.
HAS_TEXT = 1
HAS_COLOR = 2
HAS_PROPERTIES = 4

# Slice flags.
NINE_PATCH = 1
HAS_PIVOT = 2

# Colour profile types.
NO_PROFILE = 0
SRGB_PROFILE = 1
ICC_PROFILE = 2

# Palette entry flags.
ENTRY_HAS_NAME = 1

# Tag loop directions.
FORWARD = 0

# The layouts, little-endian as the whole format.
HEADER = struct.Struct("<IHHHHHIHIIB3xHBBhhHH84x")  # 128 bytes
FRAME_HEADER = struct.Struct("<IHHH2xI")  # 16 bytes
CHUNK_HEADER = struct.Struct("<IH")
LAYER = struct.Struct("<HHHHHHB3x")
CEL = struct.Struct("<HhhBHh5x")
CEL_SIZE = struct.Struct("<HH")
LINK = struct.Struct("<H")
TILEMAP = struct.Struct("<HHHIIII10x")
COLOR_PROFILE = struct.Struct("<HHI8x")
TAGS = struct.Struct("<H8x")
TAG = struct.Struct("<HHBH6x3Bx")
PALETTE = struct.Struct("<III8x")
PALETTE_ENTRY = struct.Struct("<HBBBB")
SLICE = struct.Struct("<III")
SLICE_KEY = struct.Struct("<IiiII")
NINE_PATCH_CENTER = struct.Struct("<iiII")
PIVOT = struct.Struct("<ii")
WORD = struct.Struct("<H")
DWORD = struct.Struct("<I")


@dataclass
class UserData:
    text: Optional[str] = None
    color: Optional[Color] = None
    # The properties maps as stored (their size field first), kept whole.
    properties: Optional[bytes] = None


@dataclass
class Layer:
    name: str
    flags: int = VISIBLE | EDITABLE
    kind: int = IMAGE_LAYER
    child_level: int = 0  # 0 at the top; one more than its group's
    blend_mode: int = NORMAL_BLEND
    opacity: int = 255
    tileset: Optional[int] = None  # a tilemap layer's tileset index
    user_data: Optional[UserData] = None

    @property
    def visible(self) -> bool:
        return bool(self.flags & VISIBLE)

    @property
    def is_background(self) -> bool:
        return bool(self.flags & BACKGROUND_LAYER)


@dataclass
class Tilemap:
    """A tilemap cel, kept as stored: its size in tiles, the tile format
    and the compressed tiles."""

    width: int
    height: int
    bits_per_tile: int
    masks: Tuple[int, int, int, int]  # tile id, x flip, y flip, 90° rotation
    compressed: bytes


@dataclass
class Cel:
    layer: int  # the layer's index among all layers, in file order
    x: int = 0  # the top-left corner on the canvas
    y: int = 0
    opacity: int = 255
    z_index: int = 0
    width: int = 0
    height: int = 0
    # The pixels, row by row, in the sprite's pixel format; None for a
    # linked or tilemap cel.
    pixels: Optional[bytes] = None
    link: Optional[int] = None  # a linked cel: the frame whose cel on this layer it shows
    tilemap: Optional[Tilemap] = None
    extra: Optional[bytes] = None  # the cel extra chunk's data, kept whole
    user_data: Optional[UserData] = None
    stored_raw: bool = False  # stored uncompressed (type 0), as only very old files are


@dataclass
class RawChunk:
    """A chunk of a type this module does not read (a tileset, a mask, an
    external files list), kept as stored with the user data after it."""

    kind: int
    data: bytes
    user_data: List[UserData] = field(default_factory=list)


@dataclass
class Frame:
    duration: int  # ms
    cels: List[Cel] = field(default_factory=list)
    # The whole palette from this frame on, where the frame changes it
    # (the first frame's is the sprite's).
    palette: Optional[List[Color]] = None
    others: List[RawChunk] = field(default_factory=list)


@dataclass
class Tag:
    name: str
    first: int  # frames, both included
    last: int
    direction: int = FORWARD
    repeat: int = 0
    color: Tuple[int, int, int] = (0, 0, 0)
    user_data: Optional[UserData] = None


@dataclass
class SliceKey:
    frame: int  # the key holds from this frame on
    x: int
    y: int
    width: int
    height: int
    center: Optional[Tuple[int, int, int, int]] = None  # a 9-patch's centre: x, y, width, height
    pivot: Optional[Tuple[int, int]] = None  # relative to the slice's corner


@dataclass
class Slice:
    name: str
    keys: List[SliceKey] = field(default_factory=list)
    user_data: Optional[UserData] = None


@dataclass
class ColorProfile:
    kind: int = SRGB_PROFILE
    flags: int = 0
    gamma: int = 0  # 16.16 fixed point
    icc: bytes = b""


@dataclass
class Sprite:
    width: int
    height: int
    depth: int = RGBA
    flags: int = LAYER_OPACITY_VALID
    # The header's frame time in ms, which the frames' own durations
    # replace (Aseprite writes its first frame's duration there).
    speed: int = 100
    transparent_index: int = 0  # pixels of this index are not drawn (indexed, not on a Background layer)
    palette: List[Color] = field(default_factory=list)
    pixel_ratio: Tuple[int, int] = (1, 1)
    grid: Tuple[int, int, int, int] = (0, 0, 16, 16)
    color_profile: Optional[ColorProfile] = field(default_factory=ColorProfile)
    layers: List[Layer] = field(default_factory=list)
    frames: List[Frame] = field(default_factory=list)
    tags: List[Tag] = field(default_factory=list)
    slices: List[Slice] = field(default_factory=list)
    user_data: Optional[UserData] = None
    # What the reader left out of a damaged file and went on (a cel on a
    # layer that does not exist, a link to nothing), one line each.
    notes: List[str] = field(default_factory=list)

    def parents(self) -> List[Optional[int]]:
        """Each layer's group, by index; None at the top level. A layer's
        child level says how deep it is below the last layer read: one
        deeper is inside that layer, the same is beside it."""
        parents: List[Optional[int]] = []
        chain: List[int] = []  # the layers from the top level down to the last one read
        for index, layer in enumerate(self.layers):
            del chain[max(0, layer.child_level) :]
            parents.append(chain[-1] if chain else None)
            chain.append(index)
        return parents

    def shown(self, index: int) -> bool:
        """Whether layer `index` and every group it is in are visible."""
        parents = self.parents()
        at: Optional[int] = index
        while at is not None:
            if not self.layers[at].visible:
                return False
            at = parents[at]
        return True

    def layer_opacity(self, index: int) -> int:
        """The opacity a layer is drawn with: its own where the header says
        the layers' opacity is valid (a Background layer is always opaque),
        else full."""
        layer = self.layers[index]
        if not self.flags & LAYER_OPACITY_VALID or layer.is_background:
            return 255
        return layer.opacity

    def cel(self, frame: int, layer: int) -> Optional[Cel]:
        """The cel of `layer` in `frame`, a linked cel followed to the one
        it shows (at the linked cel's own place and opacity); None where
        there is none."""
        seen: Dict[int, bool] = {}
        at = frame
        found: Optional[Cel] = None
        while at not in seen:
            seen[at] = True
            cels = [cel for cel in self.frames[at].cels if cel.layer == layer] if at < len(self.frames) else []
            if not cels:
                return None
            cel = cels[-1]
            if found is None:
                found = cel
            if cel.link is None:
                if cel is found:
                    return cel
                return Cel(
                    layer,
                    found.x,
                    found.y,
                    found.opacity,
                    found.z_index,
                    cel.width,
                    cel.height,
                    cel.pixels,
                    tilemap=cel.tilemap,
                    user_data=cel.user_data,
                )
            at = cel.link
        return None  # links in a circle
