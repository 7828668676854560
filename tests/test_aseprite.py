"""Aseprite files: the format's reader and writer, `export --as aseprite`,
and every export read back by two readers written elsewhere.

Animations are generated here (frames as rows of palette indices), exported
with the `placed` form beside, and the .aseprite checked against what the
animation says: the canvas, a cel per frame at its box, the steps, their
durations, the layers, tags, slice and user data; and composited by
Aseprite's rules (the model below, after its `rgba_blender_normal`), each
step against the placed PNG of that step. Sprites built in code go through
the writer and the reader and come back equal; files built byte by byte
give what only a hand-made file has (old palette chunks, raw cels) and what
a hostile one has (cut files, bad zlib streams, sizes past any limit).

The readers written elsewhere (PyPI's `aseprite`, Apache-2.0, and
`aseprite-reader`) need CPython 3.12 or later: they run in a child process
under the interpreter PYKIV_ASEPRITE_PYTHON names, else the newest pyenv
CPython 3.12+ that has them. Without one the tests skip, and fail under
CI=true.
"""

from __future__ import annotations

import glob
import json
import os
import random
import re
import struct
import subprocess
import sys
import zlib
from dataclasses import dataclass, field, replace
from pathlib import Path
from typing import Optional

import numpy as np
import pytest
from PIL import Image

from kivtool import export
from kivtool.animation import load_animation
from kivtool.cli import main
from kivtool.formats import ImportRefused
from kivtool.formats.aseprite import decode, encode, read
from kivtool.formats.aseprite import model as ase
from kivtool.sample import Frame, animation_bytes, palette_bytes, sample_frames, sample_palette

BLACK = (0, 0, 0, 255)
READERS_SCRIPT = Path(__file__).with_name("aseprite_readers.py")


# --------------------------------------------------------------------------
# Aseprite's compositing, as a model: each visible image layer's cel, in
# file order, blended over what is under it by `rgba_blender_normal` with
# the cel's opacity times the layer's (MUL_UN8); in indexed sprites the
# transparent index is not drawn (except on a Background layer) and other
# indices draw their palette colour.


def mul_un8(a, b):
    t = a * b + 0x80
    return ((t >> 8) + t) >> 8


def blend_normal(dst: np.ndarray, src: np.ndarray, opacity) -> np.ndarray:
    dst = dst.astype(np.int64)
    src = src.astype(np.int64)
    sa = mul_un8(src[..., 3], opacity)
    da = dst[..., 3]
    ra = sa + da - mul_un8(da, sa)
    delta = (src[..., :3] - dst[..., :3]) * sa[..., None]
    safe = np.maximum(ra, 1)[..., None]
    step = np.where(delta < 0, -((-delta) // safe), delta // safe)  # C's division truncates
    out = np.concatenate([dst[..., :3] + step, ra[..., None]], axis=-1)
    out = np.where((src[..., 3] == 0)[..., None], dst, out)
    onto_clear = np.concatenate([src[..., :3], sa[..., None]], axis=-1)
    return np.where((da == 0)[..., None], onto_clear, out).astype(np.uint8)


def cel_pixels_of(sprite: ase.Sprite, number: int, layer: int) -> Optional[tuple[ase.Cel, ase.Cel]]:
    """(the cel in the frame, the cel whose pixels it shows), following links."""
    cels = [cel for cel in sprite.frames[number].cels if cel.layer == layer]
    if not cels:
        return None
    placed = shown = cels[-1]
    while shown.link is not None:
        shown = [cel for cel in sprite.frames[shown.link].cels if cel.layer == layer][-1]
    return placed, shown


def composite(sprite: ase.Sprite, number: int) -> np.ndarray:
    canvas = np.zeros((sprite.height, sprite.width, 4), dtype=np.uint8)
    parents: list[Optional[int]] = []
    chain: list[int] = []
    for index, layer in enumerate(sprite.layers):
        del chain[layer.child_level :]
        parents.append(chain[-1] if chain else None)
        chain.append(index)
    for index, layer in enumerate(sprite.layers):
        at: Optional[int] = index
        hidden = False
        while at is not None:
            hidden |= not sprite.layers[at].visible
            at = parents[at]
        found = cel_pixels_of(sprite, number, index)
        if hidden or layer.kind != ase.IMAGE_LAYER or found is None:
            continue
        placed, shown = found
        pixels = np.frombuffer(shown.pixels, dtype=np.uint8)
        width, height = shown.width, shown.height
        skip = np.zeros((height, width), dtype=bool)
        if sprite.depth == ase.RGBA:
            rgba = pixels.reshape(height, width, 4)
        elif sprite.depth == ase.GRAYSCALE:
            pairs = pixels.reshape(height, width, 2)
            rgba = np.stack([pairs[..., 0]] * 3 + [pairs[..., 1]], axis=-1)
        else:
            values = pixels.reshape(height, width)
            palette = np.array(sprite.palette + [(0, 0, 0, 0)] * 256, dtype=np.uint8)[:256]
            rgba = palette[values]
            if not layer.is_background:
                skip = values == sprite.transparent_index
        opacity = 255 if not sprite.flags & ase.LAYER_OPACITY_VALID or layer.is_background else layer.opacity
        opacity = mul_un8(opacity, placed.opacity)
        # The part of the cel on the canvas.
        x0, y0 = max(0, -placed.x), max(0, -placed.y)
        x1, y1 = min(width, sprite.width - placed.x), min(height, sprite.height - placed.y)
        if x0 >= x1 or y0 >= y1:
            continue
        area = canvas[placed.y + y0 : placed.y + y1, placed.x + x0 : placed.x + x1]
        blended = blend_normal(area, rgba[y0:y1, x0:x1], opacity)
        area[...] = np.where(skip[y0:y1, x0:x1, None], area, blended)
    return canvas


def seen(rgba: np.ndarray) -> np.ndarray:
    """Pixels as they look: every fully transparent one alike."""
    return np.where((rgba[..., 3] == 0)[..., None], 0, rgba).astype(np.uint8)


# --------------------------------------------------------------------------
# Animations to export


def sprite_rows(rng: random.Random, width: int, height: int, pool: list[int], holes: float = 0.3) -> list:
    return [[None if rng.random() < holes else rng.choice(pool) for _ in range(width)] for _ in range(height)]


def random_frame(rng: random.Random, pool: list[int], shadow: bool = False, size=(3, 14)) -> Frame:
    width, height = rng.randint(*size), rng.randint(*size)
    return Frame(sprite_rows(rng, width, height, pool), rng.randint(-20, 5), rng.randint(-25, 0), shadow)


def opaque_palette(rng: random.Random) -> list[tuple[int, int, int, int]]:
    colors = [(rng.randrange(256), rng.randrange(256), rng.randrange(256), 255) for _ in range(256)]
    colors[7] = BLACK
    return colors


@dataclass
class Case:
    frames: list[Frame]
    background: Optional[Frame]
    palette: list[tuple[int, int, int, int]]
    # The steps' frames (file indices), bottom first, and the layers.
    steps: list[list[int]]
    layers: list[str]
    options: dict = field(default_factory=dict)
    indexed: bool = True
    warnings: list[str] = field(default_factory=list)  # patterns, one per warning line
    run_tags: list[tuple[str, int, int]] = field(default_factory=list)
    blends_differ: bool = False  # Aseprite rounds some step's blends its own way


def make_cases() -> dict[str, Case]:
    rng = random.Random(36)
    cases: dict[str, Case] = {}

    frames, background = sample_frames()
    cases["the bundled sample: one shadow under every frame"] = Case(
        frames,
        background,
        sample_palette(),
        [[5, 4, i] for i in range(4)],
        ["background", "shadow", "frames"],
    )

    palette = opaque_palette(rng)
    pool = [i for i in range(1, 256) if i != 7]
    sprites = [random_frame(rng, pool) for _ in range(3)]
    shadows = [random_frame(rng, [0], shadow=True) for _ in range(3)]
    back = Frame(sprite_rows(rng, 30, 20, pool, holes=0.1), -15, -18)
    cases["paired shadows over a background"] = Case(
        sprites + shadows,
        back,
        palette,
        [[6, 3, 0], [6, 4, 1], [6, 5, 2]],
        ["background", "shadow", "frames"],
    )

    cases["shadows that do not pair play as steps"] = Case(
        [sprites[0], shadows[0], shadows[1], sprites[1], sprites[2]],
        None,
        palette,
        [[0], [1], [2], [3], [4]],
        ["shadow", "frames"],
        run_tags=[("frames", 0, 0), ("shadows", 1, 2), ("frames", 3, 4)],
    )

    cases["--shadows-as-steps with shadows that pair"] = Case(
        [shadows[0], sprites[0], shadows[1], sprites[1]],
        back,
        palette,
        [[4, 0], [4, 1], [4, 2], [4, 3]],
        ["background", "shadow", "frames"],
        options={"shadows": export.SHADOWS_AS_STEPS},
        run_tags=[("shadows", 0, 0), ("frames", 1, 1), ("shadows", 2, 2), ("frames", 3, 3)],
    )

    empty = Frame([], 3, -4)
    empty_shadow = Frame([], -2, 1, shadow=True)
    cases["0 × 0 frames and shadow"] = Case(
        [sprites[0], empty, sprites[1], empty_shadow],
        None,
        palette,
        [[3, 0], [3, 1], [3, 2]],
        ["frames"],
    )

    everything = Frame([list(range(i, i + 16)) for i in range(0, 256, 16)], -8, -16)
    cases["every index painted: RGBA"] = Case(
        [everything, sprites[0]],
        None,
        palette,
        [[0], [1]],
        ["frames"],
        indexed=False,
        warnings=[r"written in RGBA colour mode, not indexed: .*every one of the 256 palette indices"],
    )

    no_black = [(r, g, b | 1, 255) for r, g, b, _ in palette]
    cases["shadows and no opaque black: RGBA"] = Case(
        [sprites[0], shadows[0]],
        None,
        no_black,
        [[1, 0]],
        ["shadow", "frames"],
        indexed=False,
        warnings=[r"written in RGBA colour mode, not indexed: .*shadow frames and its palette has no entry"],
    )

    cases["--transparent-index and --fps 7"] = Case(
        [sprites[0], sprites[1], sprites[2], shadows[0]],
        back,
        palette,
        [[4, 3, 0], [4, 3, 1], [4, 3, 2]],
        ["background", "shadow", "frames"],
        options={"transparent_index": 0, "fps": 7.0},
    )

    translucent = list(palette)
    for index in (200, 201, 202):
        translucent[index] = (*palette[index][:3], 100)
    translucent[203] = (9, 9, 9, 0)
    over = Frame(sprite_rows(rng, 12, 12, [200, 201, 202, 203, 5], holes=0.0), -6, -12)
    cases["partly transparent colours over the background"] = Case(
        [over],
        Frame(sprite_rows(rng, 20, 20, [4, 5, 6], holes=0.0), -10, -16),
        translucent,
        [[1, 0]],
        ["background", "frames"],
        warnings=[r"step 0 draws a partly transparent pixel at \(\d+, \d+\) over another layer's"],
        blends_differ=True,
    )
    cases["partly transparent colours over nothing"] = Case(
        [over, sprites[0]],
        None,
        translucent,
        [[0], [1]],
        ["frames"],
    )
    return cases


CASES = make_cases()


@dataclass
class Exported:
    case: Case
    path: Path  # the .aseprite
    sprite: ase.Sprite
    placed: list[np.ndarray]
    warnings: list[str]
    animation: object


def export_case(root: Path, name: str, case: Case) -> Exported:
    stem = re.sub(r"[^a-z0-9]+", "_", name.lower()).strip("_")[:40]
    folder = root / stem
    (folder / "pal").mkdir(parents=True)
    (folder / "pal" / "p.pal").write_bytes(palette_bytes(case.palette))
    kiv = folder / f"{stem}.kiv"
    kiv.write_bytes(animation_bytes(case.frames, "pal/p.pal", 9, case.background))
    animation = load_animation(kiv)
    options = export.Options(forms=["aseprite", "placed"], **case.options)
    warnings: list[str] = []
    (folder / "out").mkdir()
    written = export.export(animation, folder / "out", options, warnings=warnings)
    path = folder / "out" / f"{stem}.aseprite"
    assert path in written
    placed = [np.asarray(Image.open(p).convert("RGBA")) for p in written if p.suffix == ".png"]
    return Exported(case, path, decode(path.read_bytes(), str(path)), placed, warnings, animation)


@pytest.fixture(scope="module")
def exported(tmp_path_factory) -> dict[str, Exported]:
    root = tmp_path_factory.mktemp("exported")
    return {name: export_case(root, name, case) for name, case in CASES.items()}


def canvas_corner(case: Case) -> tuple[int, int]:
    drawn = [f for f in case.frames + ([case.background] if case.background else []) if f.width and f.height]
    return min(f.x_offset for f in drawn), min(f.y_offset for f in drawn)


def all_frames(case: Case) -> list[Frame]:
    return case.frames + ([case.background] if case.background else [])


def kind_of(case: Case, index: int) -> str:
    return {"frames": "frame"}.get(layer_of(case, index), layer_of(case, index))


def layer_of(case: Case, index: int) -> str:
    if case.background is not None and index == len(case.frames):
        return "background"
    return "shadow" if all_frames(case)[index].shadow else "frames"


# --------------------------------------------------------------------------
# Export


@pytest.mark.parametrize("name", list(CASES))
def test_each_step_is_a_frame_whose_cels_are_the_frames_boxes(exported, name):
    got = exported[name]
    case, sprite = got.case, got.sprite
    left, top = canvas_corner(case)
    assert (sprite.height, sprite.width) == got.placed[0].shape[:2]
    assert [layer.name for layer in sprite.layers] == case.layers
    assert all(layer.visible and not layer.is_background and layer.opacity == 255 for layer in sprite.layers)
    assert len(sprite.frames) == len(case.steps) == len(got.placed)
    first_step: dict[int, int] = {}
    for number, (frame, indices) in enumerate(zip(sprite.frames, case.steps)):
        drawn = [i for i in indices if all_frames(case)[i].width and all_frames(case)[i].height]
        assert [sprite.layers[cel.layer].name for cel in frame.cels] == [layer_of(case, i) for i in drawn]
        for cel, index in zip(frame.cels, drawn):
            source = all_frames(case)[index]
            assert (cel.x, cel.y, cel.opacity) == (source.x_offset - left, source.y_offset - top, 255)
            if index in first_step:  # shown again: linked to the step that holds it
                assert cel.link == first_step[index]
                continue
            first_step[index] = number
            assert (cel.link, cel.width, cel.height) == (None, source.width, source.height)
            box = {"frame": index, "x_offset": source.x_offset, "y_offset": source.y_offset}
            box.update(width=source.width, height=source.height)
            assert json.loads(cel.user_data.text) == {"kivtool": box}


@pytest.mark.parametrize("name", list(CASES))
def test_composited_by_asepritess_rules_each_step_is_the_placed_step(exported, name):
    got = exported[name]
    if got.case.blends_differ:
        pytest.skip("Aseprite's blend rounds otherwise; the warning says so")
    for number, placed in enumerate(got.placed):
        assert np.array_equal(seen(composite(got.sprite, number)), seen(placed)), f"step {number}"


@pytest.mark.parametrize("name", list(CASES))
def test_indexed_wherever_the_indexed_export_could_be_else_rgba_with_one_warning(exported, name):
    got = exported[name]
    case, sprite = got.case, got.sprite
    assert len(got.warnings) == len(case.warnings)
    for line, pattern in zip(got.warnings, case.warnings):
        assert line.startswith(f"{got.path}: ") and re.search(pattern, line), line
    assert sprite.palette == [tuple(color) for color in got.animation.palette()]
    if not case.indexed:
        assert sprite.depth == ase.RGBA
        return
    assert sprite.depth == ase.INDEXED
    transparent = case.options.get("transparent_index")
    painted = {i for f in all_frames(case) if not f.shadow for row in f.rows for i in row if i is not None}
    if transparent is None:
        transparent = min(set(range(256)) - painted)
    assert sprite.transparent_index == transparent
    # Every cel holds exactly the indices its runs paint; shadows the
    # lowest opaque black entry other than the transparent one.
    shadow_index = min(i for i, c in enumerate(case.palette) if c == BLACK and i != transparent)
    for frame in sprite.frames:
        for cel in frame.cels:
            if cel.link is not None:
                continue
            source = all_frames(case)[json.loads(cel.user_data.text)["kivtool"]["frame"]]
            values = np.frombuffer(cel.pixels, dtype=np.uint8).reshape(cel.height, cel.width)
            expected = [
                [transparent if i is None else (shadow_index if source.shadow else i) for i in row]
                for row in source.rows
            ]
            assert values.tolist() == expected


@pytest.mark.parametrize("name", list(CASES))
def test_durations_tags_slice_and_user_data(exported, name):
    got = exported[name]
    case, sprite = got.case, got.sprite
    fps = case.options.get("fps", 10.0)
    steps = len(case.steps)
    durations = [frame.duration for frame in sprite.frames]
    # Each step ends where the clock says the next begins.
    assert [sum(durations[:i]) for i in range(steps + 1)] == [int(1000 * i / fps + 0.5) for i in range(steps + 1)]
    stem = got.path.stem
    assert [(t.name, t.first, t.last) for t in sprite.tags] == [(stem, 0, steps - 1)] + case.run_tags
    left, top = canvas_corner(case)
    assert [(s.name, s.keys) for s in sprite.slices] == [
        ("anchor", [ase.SliceKey(0, 0, 0, sprite.width, sprite.height, pivot=(-left, -top))])
    ]
    values = json.loads(sprite.user_data.text)["kivtool"]
    empty = [
        {"frame": i, "kind": kind_of(case, i)}
        for i, f in enumerate(all_frames(case))
        if not (f.width and f.height)
    ]
    for entry in empty:
        source = all_frames(case)[entry["frame"]]
        entry.update(x_offset=source.x_offset, y_offset=source.y_offset)
    assert values == ({"speed": 9, "empty_frames": empty} if empty else {"speed": 9})


def test_export_from_the_command_line_in_a_batch_and_with_the_indexed_options(tmp_path, capsys):
    got = export_case(tmp_path, "every index painted", CASES["every index painted: RGBA"])
    kiv = got.path.parent.parent / f"{got.path.stem}.kiv"
    status = main(["export", str(kiv), "-o", str(tmp_path / "cli"), "--as", "aseprite"])
    _, err = capsys.readouterr()
    assert status == 0
    assert len(err.splitlines()) == 1 and "written in RGBA colour mode, not indexed" in err
    assert (tmp_path / "cli" / f"{kiv.stem}.aseprite").read_bytes() == got.path.read_bytes()

    sample = export_case(tmp_path, "sample", CASES["the bundled sample: one shadow under every frame"])
    kiv = sample.path.parent.parent / f"{sample.path.stem}.kiv"
    for extra in (["--indexed"], ["--transparent-index", "200"], ["--indexed", "--transparent-index", "200"]):
        status = main(["export", str(kiv), "-o", str(tmp_path / "opts"), "--as", "aseprite", *extra])
        out, err = capsys.readouterr()
        assert (status, err) == (0, ""), extra
        written = decode((tmp_path / "opts" / f"{kiv.stem}.aseprite").read_bytes(), "x")
        assert written.transparent_index == (200 if "200" in extra else 0)

    status = main(["batch", str(kiv.parent), "-o", str(tmp_path / "batch"), "--as", "aseprite", "--jobs", "1"])
    capsys.readouterr()
    assert status == 0
    assert (tmp_path / "batch" / f"{kiv.stem}.aseprite").read_bytes() == sample.path.read_bytes()

    status = main(["export", str(kiv), "-o", str(tmp_path / "slow"), "--as", "aseprite", "--fps", "0.01"])
    _, err = capsys.readouterr()
    assert status != 0 and "aseprite stores at most 65,535 ms a step" in err
