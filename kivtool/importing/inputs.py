"""The frames an import is made from: images, one per frame, with offsets
from a JSON list; a sheet description or frames list; strips and grids cut
into cells; animated images, a frame per step. Each becomes a `SourceFrame`,
read only when its pixels are needed."""

from __future__ import annotations

from functools import partial
from pathlib import Path
from typing import List, Optional, Sequence, Tuple

from kivtool import _core
from kivtool.animation import BACKGROUND, FRAME, SHADOW
from kivtool.formats import ImportRefused, cells, frames_list
from kivtool.formats.images import SourceFrame, image_size, read_source
from kivtool.formats.json_values import read_json, whole_number
from kivtool.importing.settings import Settings
from kivtool.memory import DEFAULT_MAX_PIXELS

# The options that place and choose images' frames, which a sheet
# description gives itself.
IMAGE_OPTIONS = ("--offsets", "--shadow", "--background", "--grid", "--anchor", "--first", "--count", "--trim")


def source_frames(inputs: List[Path], settings: Settings) -> Tuple[List[SourceFrame], Optional[int]]:
    """The frames `inputs` give, and the speed a sheet description names
    (None without one). ImportRefused for inputs and options that do not go
    together."""
    sheets = [path for path in inputs if path.suffix.lower() == ".json"]
    if sheets:
        if len(inputs) > 1:
            raise ImportRefused(f"{sheets[0]}: a sheet description is imported alone, not together with other inputs")
        values = (
            settings.offsets,
            settings.shadows,
            settings.background,
            settings.grid,
            settings.anchor,
            settings.first,
            settings.count,
            settings.trim,
        )
        for option, value in zip(IMAGE_OPTIONS, values):
            if value:
                raise ImportRefused(
                    f"{sheets[0]}: {option} is for images; a sheet description gives offsets and kinds itself"
                )
        return frames_list.json_frames(sheets[0], quantize=settings.quantize, max_pixels=settings.max_pixels)
    cut = cut_frames(inputs, settings)
    if cut is not None:
        return cut, None
    images = image_frames(
        inputs,
        settings.offsets,
        settings.shadows,
        settings.background,
        quantize=settings.quantize,
        max_pixels=settings.max_pixels,
    )
    return images, None


def cut_frames(inputs: List[Path], settings: Settings) -> Optional[List[SourceFrame]]:
    """The frames of a grid or of animated images, with their kinds; None
    when the inputs are one frame each."""
    first = inputs[0]
    grid_only = [("--first", settings.first), ("--count", settings.count), ("--trim", settings.trim)]
    if settings.grid is None:
        for option, value in grid_only:
            if value:
                raise ImportRefused(f"{first}: {option} is for images cut by --grid")
        animated = [path for path in inputs if cells.step_count(path) > 1]
        if not animated:
            if settings.anchor is not None:
                raise ImportRefused(f"{first}: --anchor is for images cut by --grid and for animated images")
            return None
        if settings.offsets:
            raise ImportRefused(
                f"{animated[0]}: --offsets is for still images; an animated image's steps are placed by --anchor"
            )
        anchor = settings.anchor or cells.Anchor()
        frames = [
            frame
            for path in inputs
            for frame in cells.animated_frames(path, anchor=anchor, max_pixels=settings.max_pixels)
        ]
    else:
        if settings.offsets:
            raise ImportRefused(f"{first}: --offsets is for whole images; the cells of --grid are placed by --anchor")
        frames = cells.grid_frames(
            inputs,
            settings.grid,
            anchor=settings.anchor or cells.Anchor(),
            first=settings.first,
            count=settings.count,
            trim=settings.trim,
            quantize=settings.quantize,
            max_pixels=settings.max_pixels,
        )
    for index in settings.shadows:
        if not 0 <= index < len(frames):
            raise ImportRefused(f"--shadow {index}: the images give {len(frames)} frames, counted from 0")
        frames[index].kind = SHADOW
    if settings.background is not None:
        frames += image_frames(
            [], None, [], settings.background, quantize=settings.quantize, max_pixels=settings.max_pixels
        )
    return frames


def image_frames(
    images: Sequence[Path],
    offsets_path: Optional[Path],
    shadows: Sequence[int],
    background: Optional[Path],
    *,
    quantize: bool = False,
    max_pixels: int = DEFAULT_MAX_PIXELS,
) -> List[SourceFrame]:
    paths = list(images) + ([background] if background is not None else [])
    offsets = [(0, 0)] * len(paths)
    if offsets_path is not None:
        offsets = read_offsets(offsets_path, len(images), background is not None)
    for index in shadows:
        if not 0 <= index < len(images):
            raise ImportRefused(f"--shadow {index}: there are {len(images)} images, counted from 0")
    kinds = [SHADOW if i in shadows else FRAME for i in range(len(images))]
    if background is not None:
        kinds.append(BACKGROUND)
    return [
        SourceFrame(
            str(path),
            partial(read_source, path, quantize=quantize, max_pixels=max_pixels),
            x,
            y,
            kind,
            *image_size(path, max_pixels),
        )
        for path, (x, y), kind in zip(paths, offsets, kinds)
    ]


def read_offsets(path: Path, images: int, background: bool) -> List[Tuple[int, int]]:
    values = read_json(path, "the offsets")
    wanted = images + (1 if background else 0)
    if not isinstance(values, list) or len(values) != wanted:
        got = f"{len(values)} entries" if isinstance(values, list) else "not a list"
        extra = " and one for the background, last" if background else ""
        raise ImportRefused(f"{path}: needs a JSON list of {wanted} [x, y] pairs, one per image{extra}; it holds {got}")
    low, high = _core.OFFSET_MIN, _core.OFFSET_MAX
    offsets = []
    for i, pair in enumerate(values):
        if not isinstance(pair, list) or len(pair) != 2:
            raise ImportRefused(f"{path}: entry {i} is not an [x, y] pair")
        offsets.append(
            (
                whole_number(pair[0], f"{path}: entry {i}, x", low, high),
                whole_number(pair[1], f"{path}: entry {i}, y", low, high),
            )
        )
    return offsets
