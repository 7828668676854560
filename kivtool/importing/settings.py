"""What one import is made with, as the command line gives it."""

from __future__ import annotations

from dataclasses import dataclass, field
from pathlib import Path
from typing import List, Optional, Tuple

from kivtool.formats.cells import Anchor
from kivtool.memory import DEFAULT_MAX_PIXELS


@dataclass
class Settings:
    """The options of an import besides its inputs and its output."""

    palette: Path  # the palette file the animation uses
    project_root: Path  # the folder the stored palette location is relative to
    offsets: Optional[Path] = None  # for images: a JSON list of [x, y], one per image
    shadows: List[int] = field(default_factory=list)  # for images: the places of the shadow frames
    background: Optional[Path] = None  # for images: the background frame's image
    speed: Optional[int] = None  # None: the sheet's, or 0
    quantize: bool = False
    max_pixels: int = DEFAULT_MAX_PIXELS
    transparent_index: Optional[int] = None
    # Strips and grids: the cell size, where the anchor sits, which cells.
    grid: Optional[Tuple[int, int]] = None
    anchor: Optional[Anchor] = None
    first: int = 0
    count: Optional[int] = None
    trim: bool = False
