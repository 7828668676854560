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
    assert sprite.speed == durations[0]  # the header's, as Aseprite writes it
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
        {"frame": i, "kind": kind_of(case, i)} for i, f in enumerate(all_frames(case)) if not (f.width and f.height)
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


# --------------------------------------------------------------------------
# The format: sprites built in code, through the writer and the reader


def noise(rng: random.Random, count: int) -> bytes:
    return bytes(rng.randrange(256) for _ in range(count))


def make_models() -> dict[str, ase.Sprite]:
    rng = random.Random(2005)
    models: dict[str, ase.Sprite] = {}

    palette = [
        (rng.randrange(256), rng.randrange(256), rng.randrange(256), rng.choice([255, 255, 90, 0])) for _ in range(40)
    ]
    indexed = ase.Sprite(24, 16, ase.INDEXED, transparent_index=3, palette=palette)
    indexed.layers = [
        ase.Layer("back"),
        ase.Layer("group", kind=ase.GROUP_LAYER, user_data=ase.UserData("a group")),
        ase.Layer("inside", child_level=1, opacity=128),
        ase.Layer("hidden inside", flags=ase.EDITABLE, child_level=1),
        ase.Layer("hidden group", flags=ase.EDITABLE, kind=ase.GROUP_LAYER),
        ase.Layer("in a hidden group", child_level=1),
        ase.Layer("top ✓", opacity=200, user_data=ase.UserData("layer text", (1, 2, 3, 4))),
    ]

    def image_cel(layer: int, x: int, y: int, width: int, height: int, **more) -> ase.Cel:
        values = bytes(rng.choice([3, 3] + list(range(40))) for _ in range(width * height))
        return ase.Cel(layer, x, y, width=width, height=height, pixels=values, **more)

    indexed.frames = [
        ase.Frame(
            100,
            [
                image_cel(0, 0, 0, 24, 16, user_data=ase.UserData('{"kivtool":{"frame":0}}')),
                image_cel(2, -3, 5, 10, 14, opacity=180),
                image_cel(3, 4, 4, 5, 5),
                image_cel(5, 1, 1, 6, 6),
                image_cel(6, 20, -2, 9, 7, user_data=ase.UserData(color=(9, 8, 7, 255))),
            ],
        ),
        ase.Frame(
            70,
            [ase.Cel(0, 0, 0, link=0), image_cel(2, 2, 3, 4, 4, z_index=1, extra=bytes(36))],
            palette=palette[:20] + [(1, 1, 1, 255)] * 20,
        ),
        ase.Frame(1, [ase.Cel(0, 0, 0, link=1), ase.Cel(2, 2, 3, link=1), image_cel(6, 0, 0, 1, 1)]),
    ]
    indexed.tags = [
        ase.Tag(
            "walk", 0, 2, direction=2, repeat=3, color=(10, 20, 30), user_data=ase.UserData(color=(10, 20, 30, 255))
        ),
        ase.Tag("héllo", 1, 1, user_data=ase.UserData("tag text")),
    ]
    indexed.slices = [
        ase.Slice(
            "patch",
            [
                ase.SliceKey(0, 1, 2, 10, 8, center=(2, 2, 6, 4), pivot=(5, 8)),
                ase.SliceKey(2, -4, 0, 30, 20, center=(1, 1, 1, 1), pivot=(-1, 40)),
            ],
            ase.UserData("slice", (0, 0, 255, 255)),
        ),
        ase.Slice("plain", [ase.SliceKey(0, 0, 0, 3, 3)]),
    ]
    # Properties maps: their size (this field and the count), no map.
    indexed.user_data = ase.UserData("sprite text", (4, 5, 6, 7), struct.pack("<II", 8, 0))
    models["indexed: groups, hidden layers, opacities, linked cels, a palette change"] = indexed

    rgba = ase.Sprite(
        9, 7, ase.RGBA, palette=[(1, 2, 3, 4)] * 300, color_profile=ase.ColorProfile(ase.ICC_PROFILE, 0, 0, b"icc")
    )
    rgba.layers = [ase.Layer("a"), ase.Layer("b", opacity=99), ase.Layer("c", blend_mode=1)]
    rgba.frames = [
        ase.Frame(
            40,
            [
                ase.Cel(0, 0, 0, width=9, height=7, pixels=noise(rng, 9 * 7 * 4)),
                ase.Cel(1, -2, -2, opacity=77, width=6, height=5, pixels=noise(rng, 6 * 5 * 4), stored_raw=True),
            ],
        ),
        ase.Frame(40, [ase.Cel(1, 3, 1, width=8, height=8, pixels=noise(rng, 8 * 8 * 4))]),
    ]
    models["RGBA: a raw cel, opacities, an ICC profile, 300 palette entries"] = rgba

    unflagged = replace(rgba, flags=0, color_profile=None, layers=[replace(layer) for layer in rgba.layers])
    models["RGBA without the header's layer opacity flag"] = unflagged

    grey = ase.Sprite(5, 5, ase.GRAYSCALE, palette=[(i, i, i, 255) for i in range(256)])
    grey.layers = [
        ase.Layer("Background", flags=ase.VISIBLE | ase.BACKGROUND_LAYER, opacity=10),
        ase.Layer("over", opacity=140),
    ]
    grey.frames = [
        ase.Frame(
            250,
            [
                ase.Cel(0, 0, 0, width=5, height=5, pixels=bytes(v for i in range(25) for v in (i * 10, 255))),
                ase.Cel(1, 1, 1, opacity=200, width=3, height=3, pixels=noise(rng, 18)),
            ],
        )
    ]
    models["greyscale with a Background layer"] = grey

    tiles = ase.Sprite(8, 8, ase.RGBA, palette=[(0, 0, 0, 0)])
    tiles.layers = [ase.Layer("map", kind=ase.TILEMAP_LAYER, tileset=0)]
    tileset = ase.RawChunk(ase.TILESET_CHUNK, noise(rng, 40), [ase.UserData("tileset"), ase.UserData("tile 0")])
    tilemap = ase.Tilemap(2, 2, 32, (0x1FFFFFFF, 1 << 29, 1 << 30, 1 << 31), zlib.compress(bytes(16)))
    tiles.frames = [ase.Frame(100, [ase.Cel(0, tilemap=tilemap)], others=[tileset])]
    models["a tilemap layer and a tileset, kept as stored"] = tiles
    return models


MODELS = make_models()


@pytest.mark.parametrize("name", list(MODELS))
def test_a_sprite_written_and_read_comes_back_equal_and_writes_the_same_bytes(name):
    sprite = MODELS[name]
    data = encode(sprite)
    again = decode(data, "x.aseprite")
    assert again == sprite
    assert encode(again) == data


def test_the_writer_writes_chunks_as_aseprite_orders_them():
    sprite = MODELS["indexed: groups, hidden layers, opacities, linked cels, a palette change"]
    data = encode(sprite)
    size, magic, frames, width, height, depth, flags, speed, _, _, transparent, colors, *_ = ase.HEADER.unpack_from(
        data
    )
    assert (size, magic, frames, width, height, depth, flags) == (len(data), 0xA5E0, 3, 24, 16, 8, 1)
    assert (speed, transparent, colors) == (100, 3, 40)
    kinds = []
    at = 128 + 16
    end = 128 + struct.unpack_from("<I", data, 128)[0]
    while at < end:
        length, kind = struct.unpack_from("<IH", data, at)
        kinds.append(kind)
        at += length
    first_cel = kinds.index(ase.CEL_CHUNK)
    assert kinds[:first_cel] == [
        ase.COLOR_PROFILE_CHUNK,
        ase.PALETTE_CHUNK,
        ase.OLD_PALETTE_CHUNK,
        ase.USER_DATA_CHUNK,  # the sprite's
        ase.TAGS_CHUNK,
        ase.USER_DATA_CHUNK,  # one for each tag
        ase.USER_DATA_CHUNK,
        ase.LAYER_CHUNK,
        ase.LAYER_CHUNK,
        ase.USER_DATA_CHUNK,
        ase.LAYER_CHUNK,
        ase.LAYER_CHUNK,
        ase.LAYER_CHUNK,
        ase.LAYER_CHUNK,
        ase.LAYER_CHUNK,
        ase.USER_DATA_CHUNK,
        ase.SLICE_CHUNK,
        ase.USER_DATA_CHUNK,
        ase.SLICE_CHUNK,
    ]


# --------------------------------------------------------------------------
# The format: files made byte by byte


def string(text: str) -> bytes:
    data = text.encode()
    return struct.pack("<H", len(data)) + data


def chunk(kind: int, data: bytes, length: Optional[int] = None) -> bytes:
    return struct.pack("<IH", 6 + len(data) if length is None else length, kind) + data


def frame_bytes(
    chunks: list[bytes], duration: int = 0, old_count: Optional[int] = None, count: Optional[int] = None
) -> bytes:
    body = b"".join(chunks)
    old = len(chunks) if old_count is None else old_count
    new = len(chunks) if count is None else count
    return struct.pack("<IHHH2xI", 16 + len(body), 0xF1FA, old, duration, new) + body


def file_bytes(frames: list[bytes], width=4, height=3, depth=8, speed=100, colors=4, flags=1, transparent=0) -> bytes:
    body = b"".join(frames)
    header = ase.HEADER.pack(
        128 + len(body),
        0xA5E0,
        len(frames),
        width,
        height,
        depth,
        flags,
        speed,
        0,
        0,
        transparent,
        colors,
        1,
        1,
        0,
        0,
        16,
        16,
    )
    return header + body


def layer_chunk(name: str, flags=3, kind=0, level=0, opacity=255) -> bytes:
    return chunk(ase.LAYER_CHUNK, struct.pack("<HHHHHHB3x", flags, kind, level, 0, 0, 0, opacity) + string(name))


def cel_chunk(layer: int, pixels: bytes, width: int, height: int, x=0, y=0, kind=2, opacity=255, packed=None) -> bytes:
    head = struct.pack("<HhhBHh5x", layer, x, y, opacity, kind, 0)
    if kind == 1:
        return chunk(ase.CEL_CHUNK, head + struct.pack("<H", width))
    data = pixels if kind == 0 else (zlib.compress(pixels) if packed is None else packed)
    return chunk(ase.CEL_CHUNK, head + struct.pack("<HH", width, height) + data)


def user_data_chunk(text: str) -> bytes:
    return chunk(ase.USER_DATA_CHUNK, struct.pack("<I", 1) + string(text))


def old_palette(kind: int, packets: list[tuple[int, list[tuple[int, int, int]]]]) -> bytes:
    data = struct.pack("<H", len(packets))
    for skip, colors in packets:
        data += bytes([skip, len(colors) & 0xFF]) + bytes(c for color in colors for c in color)
    return chunk(kind, data)


def new_palette(size: int, first: int, colors: list[tuple[int, int, int, int]]) -> bytes:
    data = struct.pack("<III8x", size, first, first + len(colors) - 1)
    return chunk(ase.PALETTE_CHUNK, data + b"".join(struct.pack("<HBBBB", 0, *c) for c in colors))


HAND_MADE = {
    "an old palette chunk in packets, each skipping from the last": (
        file_bytes(
            [frame_bytes([old_palette(ase.OLD_PALETTE_CHUNK, [(1, [(1, 2, 3)]), (2, [(4, 5, 6), (7, 8, 9)])])])]
        ),
        lambda s: s.palette == [BLACK, (1, 2, 3, 255), BLACK, BLACK, (4, 5, 6, 255), (7, 8, 9, 255)],
    ),
    "an old 6-bit palette chunk, widened": (
        file_bytes([frame_bytes([old_palette(ase.OLD_PALETTE_6BIT_CHUNK, [(0, [(63, 32, 1)])])])], colors=1),
        lambda s: s.palette == [(255, 130, 4, 255)],
    ),
    "an old palette chunk after the new one is not read": (
        file_bytes(
            [frame_bytes([new_palette(2, 0, [(9, 9, 9, 9), (8, 8, 8, 8)]), old_palette(4, [(0, [(1, 1, 1)])])])]
        ),
        lambda s: s.palette == [(9, 9, 9, 9), (8, 8, 8, 8)],
    ),
    "a new palette chunk changes what an old one before it set": (
        file_bytes(
            [frame_bytes([old_palette(4, [(0, [(1, 1, 1), (2, 2, 2)])]), new_palette(0, 1, [(5, 5, 5, 5)])])], colors=2
        ),
        lambda s: s.palette == [(1, 1, 1, 255), (5, 5, 5, 5)],
    ),
    "a colour count of 0 is 256 colours": (file_bytes([frame_bytes([])], colors=0), lambda s: len(s.palette) == 256),
    "a raw cel": (
        file_bytes([frame_bytes([layer_chunk("a"), cel_chunk(0, bytes(range(6)), 3, 2, kind=0)])]),
        lambda s: (s.frames[0].cels[0].pixels, s.frames[0].cels[0].stored_raw) == (bytes(range(6)), True),
    ),
    "a frame of duration 0 lasts the header's speed": (
        file_bytes([frame_bytes([], duration=0), frame_bytes([], duration=30)], speed=77),
        lambda s: [f.duration for f in s.frames] == [77, 30],
    ),
    "the chunk count in the frame header's old field": (
        file_bytes([frame_bytes([layer_chunk("a"), layer_chunk("b")], count=0)]),
        lambda s: [layer.name for layer in s.layers] == ["a", "b"],
    ),
    "user data before any layer is the sprite's, after the tags each tag's": (
        file_bytes(
            [
                frame_bytes(
                    [
                        user_data_chunk("sprite"),
                        chunk(
                            ase.TAGS_CHUNK,
                            struct.pack("<H8x", 2)
                            + b"".join(struct.pack("<HHBH6x3Bx", 0, 0, 0, 0, 1, 2, 3) + string(n) for n in "ab"),
                        ),
                        user_data_chunk("tag a"),
                        user_data_chunk("tag b"),
                        user_data_chunk("nobody's"),
                        layer_chunk("l"),
                        user_data_chunk("layer"),
                    ]
                )
            ]
        ),
        lambda s: (
            (s.user_data.text, [t.user_data.text for t in s.tags], s.layers[0].user_data.text)
            == ("sprite", ["tag a", "tag b"], "layer")
        ),
    ),
    "a layer's opacity without the header's flag is full": (
        file_bytes([frame_bytes([layer_chunk("a", opacity=9)])], flags=0),
        lambda s: (s.layers[0].opacity, s.layer_opacity(0)) == (9, 255),
    ),
    "a linked cel to a frame without a cel is left out, with a note": (
        file_bytes([frame_bytes([layer_chunk("a")]), frame_bytes([cel_chunk(0, b"", 0, 0, kind=1)])]),
        lambda s: (
            s.frames[1].cels == []
            and s.notes == ["frame 1, layer 'a': a linked cel shows frame 0, which has no cel there; left out"]
        ),
    ),
    "a cel on a group is left out, with a note": (
        file_bytes([frame_bytes([layer_chunk("g", kind=1), cel_chunk(0, b"\x01", 1, 1)])]),
        lambda s: s.frames[0].cels == [] and len(s.notes) == 1,
    ),
    "an RGBA file's transparent index is 0": (
        file_bytes([frame_bytes([])], depth=32, transparent=5),
        lambda s: s.transparent_index == 0,
    ),
}


@pytest.mark.parametrize("name", list(HAND_MADE))
def test_files_made_by_hand(name):
    data, holds = HAND_MADE[name]
    assert holds(decode(data, "hand.aseprite"))


# --------------------------------------------------------------------------
# Hostile files: refused in one line naming the file, before anything is
# inflated


def base_file() -> bytes:
    return encode(MODELS["indexed: groups, hidden layers, opacities, linked cels, a palette change"])


def patched(data: bytes, offset: int, layout: str, value: int) -> bytes:
    out = bytearray(data)
    struct.pack_into(layout, out, offset, value)
    return bytes(out)


def first_chunk_of_kind(data: bytes, kind: int) -> int:
    at = 128 + 16
    while True:
        length, found = struct.unpack_from("<IH", data, at)
        if found == kind:
            return at
        at += length


def one_cel(packed: bytes, width: int = 2, height: int = 2) -> bytes:
    return file_bytes([frame_bytes([layer_chunk("a"), cel_chunk(0, b"", width, height, packed=packed)])])


HOSTILE = {
    "not an Aseprite file": (b"\x89PNG\r\n\x1a\n" + bytes(200), r"not an Aseprite file"),
    "an empty file": (b"", r"cut short: 0 bytes"),
    "cut in the header": (base_file()[:100], r"cut short: 100 bytes, less than the 128-byte header"),
    "cut after the header": (base_file()[:500], r"cut short: the header gives [\d,]+ bytes, the file has 500"),
    "a frame past the end of the file": (
        patched(base_file()[:500], 0, "<I", 500),
        r"cut short: frame 0 runs [\d,]+ bytes past the end of the file",
    ),
    "65,535 frames in a file of a few bytes": (
        patched(patched(base_file()[:300], 0, "<I", 300), 6, "<H", 65535),
        r"cut short: 65,535 frames take more than the file's 300 bytes",
    ),
    "a colour depth of 24": (patched(base_file(), 12, "<H", 24), r"colour depth 24 is none of Aseprite's"),
    "a canvas of 65535 × 65535": (
        patched(patched(base_file(), 8, "<H", 65535), 10, "<H", 65535),
        r"the canvas is 65535 × 65535, 4,294,836,225 pixels, more than the 64,000,000 allowed for one image \(--max-pixels\)",
    ),
    "a cel of 65535 × 65535 in a few bytes": (
        one_cel(zlib.compress(bytes(1000)), 65535, 65535),
        r"frame 0, layer 'a': the cel is 65535 × 65535, .* \(--max-pixels\)",
    ),
    "a damaged zlib stream": (
        one_cel(b"\x78\x9c\xff\xff\xff\xff" + bytes(20)),
        r"frame 0, layer 'a': the cel's compressed pixels are damaged",
    ),
    "a zlib stream that fails its checksum": (
        one_cel(zlib.compress(bytes(4))[:-1] + b"\x00"),
        r"the cel's compressed pixels are damaged \(.*check",
    ),
    "a zlib stream longer than the cel": (
        one_cel(zlib.compress(bytes(5))),
        r"the cel's compressed pixels go on past its 4 bytes",
    ),
    "a zlib stream shorter than the cel": (
        one_cel(zlib.compress(bytes(3))),
        r"the cel's compressed pixels end after 3 of 4 bytes",
    ),
    "a zlib stream without its end": (
        one_cel(zlib.compress(bytes(4))[:-4]),
        r"the cel's compressed pixels end before their stream does",
    ),
    "a chunk past the end of its frame": (
        patched(base_file(), 128 + 16, "<I", 1 << 20),
        r"frame 0: a chunk of type 0x2007 gives its size as 1,048,576 bytes, past the end of its frame",
    ),
    "a chunk shorter than its header": (
        patched(base_file(), 128 + 16, "<I", 3),
        r"gives its size as 3 bytes, less than its header",
    ),
    "a frame of more chunks than its bytes hold": (
        patched(base_file(), 128 + 12, "<I", 0xFFFFFFFF),
        r"frame 0 declares 4,294,967,295 chunks, more than its [\d,]+ bytes can hold",
    ),
    "a frame without its magic number": (
        patched(base_file(), 128 + 4, "<H", 0x1234),
        r"frame 0 does not start with a frame header",
    ),
    "a count of tags past its chunk": (
        patched(base_file(), first_chunk_of_kind(base_file(), ase.TAGS_CHUNK) + 6, "<H", 60000),
        r"frame 0: a chunk of type 0x2018 ends before its fields do",
    ),
    "a name longer than its chunk": (
        patched(base_file(), first_chunk_of_kind(base_file(), ase.LAYER_CHUNK) + 6 + 16, "<H", 60000),
        r"a chunk of type 0x2004 ends before its fields do",
    ),
    "a palette of 2**32 - 1 entries": (
        patched(base_file(), first_chunk_of_kind(base_file(), ase.PALETTE_CHUNK) + 6, "<I", 0xFFFFFFFF),
        r"a palette of 4,294,967,295 entries, more than the 65,536 allowed",
    ),
    "an old palette past 65,536 entries": (
        file_bytes([frame_bytes([old_palette(4, [(255, [(1, 1, 1)])] * 300)])]),
        r"an old palette chunk sets entries past 65,536",
    ),
    "properties past their chunk": (
        file_bytes([frame_bytes([chunk(ase.USER_DATA_CHUNK, struct.pack("<III", 4, 1 << 30, 0))])]),
        r"a chunk of type 0x2020 ends before its fields do",
    ),
}


@pytest.mark.parametrize("name", list(HOSTILE))
def test_hostile_files_are_refused_in_one_line_naming_the_file(name):
    data, pattern = HOSTILE[name]
    with pytest.raises(ImportRefused) as refused:
        decode(data, "bad.aseprite")
    message = str(refused.value)
    assert message.startswith("bad.aseprite: ") and "\n" not in message
    assert re.search(pattern, message), message


def test_cels_beyond_the_memory_this_process_may_use_are_refused_before_inflating(monkeypatch):
    data = one_cel(zlib.compress(bytes(1000 * 1000)), 1000, 1000)
    monkeypatch.setattr(read, "memory_budget", lambda: 500_000)
    inflated = []
    monkeypatch.setattr(read.zlib, "decompressobj", lambda: inflated.append(1))
    with pytest.raises(ImportRefused, match=r"^x: refused: its cels would take 1 MiB decoded, more than the 0 MiB"):
        decode(data, "x")
    assert not inflated


def test_a_file_cut_anywhere_is_refused_naming_it():
    data = base_file()
    for end in range(0, len(data), 7):
        for cut in (data[:end], patched(data[:end], 0, "<I", end) if end >= 128 else data[:end]):
            with pytest.raises(ImportRefused, match=r"^cut\.aseprite: "):
                decode(cut, "cut.aseprite")


def test_damaged_files_are_read_or_refused_never_anything_else():
    rng = random.Random(4)
    data = base_file()
    for _ in range(600):
        damaged = bytearray(data)
        for _ in range(rng.randint(1, 6)):
            damaged[rng.randrange(len(damaged))] = rng.randrange(256)
        try:
            decode(bytes(damaged), "x", max_pixels=1 << 16)
        except ImportRefused as error:
            assert str(error).startswith("x: ") and "\n" not in str(error)


def test_read_file_names_a_missing_or_unreadable_file(tmp_path):
    with pytest.raises(ImportRefused, match=re.escape(str(tmp_path / "none.aseprite"))):
        read.read_file(tmp_path / "none.aseprite")
    with pytest.raises(ImportRefused, match=re.escape(str(tmp_path))):
        read.read_file(tmp_path)
    (tmp_path / "a.aseprite").write_bytes(base_file())
    assert read.read_file(tmp_path / "a.aseprite") == decode(base_file(), "a")


# --------------------------------------------------------------------------
# Every export read by readers written elsewhere


def reader_python() -> Optional[str]:
    """A CPython 3.12 or later that has both readers: PYKIV_ASEPRITE_PYTHON,
    else the newest pyenv version that has them."""
    given = os.environ.get("PYKIV_ASEPRITE_PYTHON")
    root = os.environ.get("PYENV_ROOT", os.path.expanduser("~/.pyenv"))
    found = sorted(
        glob.glob(os.path.join(root, "versions", "3.1[2-9]*", "bin", "python")),
        key=lambda path: [int(part) for part in re.findall(r"\d+", path.split("versions")[-1])],
        reverse=True,
    )
    for python in [given] if given else found:
        checked = subprocess.run([python, "-c", "import aseprite, aseprite_reader"], capture_output=True)
        if checked.returncode == 0:
            return python
    return None


@pytest.fixture(scope="module")
def elsewhere(exported, tmp_path_factory) -> tuple[Path, dict[str, str]]:
    """The folder where the readers wrote what they read, and the name each
    export and each sprite of MODELS has there."""
    python = reader_python()
    if python is None:
        message = (
            "no CPython 3.12+ with PyPI's aseprite and aseprite-reader (python3.12 -m pip install aseprite "
            "aseprite-reader, or name one in PYKIV_ASEPRITE_PYTHON)"
        )
        if os.environ.get("CI") == "true":
            pytest.fail(message)
        pytest.skip(message)
    folder = tmp_path_factory.mktemp("elsewhere")
    names = {}
    for number, (name, got) in enumerate(exported.items()):
        names[name] = f"export{number}"
        (folder / f"export{number}.aseprite").write_bytes(got.path.read_bytes())
    for number, (name, sprite) in enumerate(MODELS.items()):
        names[name] = f"model{number}"
        (folder / f"model{number}.aseprite").write_bytes(encode(sprite))
    subprocess.run([python, str(READERS_SCRIPT), str(folder)], check=True, timeout=900)
    return folder, names


def reports(elsewhere, name: str) -> tuple[Path, str, dict]:
    folder, names = elsewhere
    report = json.loads((folder / f"{names[name]}.json").read_text())
    for reader in ("aseprite", "aseprite_reader"):
        assert report[reader] is not None, report[reader + "_error"]
    return folder, names[name], report


@pytest.mark.parametrize("name", list(CASES))
def test_aseprite_reads_every_export_and_composites_it_as_placed(exported, elsewhere, name):
    got = exported[name]
    sprite = got.sprite
    folder, key, report = reports(elsewhere, name)
    theirs = report["aseprite"]
    assert theirs["size"] == [sprite.width, sprite.height]
    assert (theirs["mode"], theirs["transparent_index"]) == (sprite.depth, sprite.transparent_index)
    assert theirs["palette"] == [list(color) for color in sprite.palette]
    assert [layer["name"] for layer in theirs["layers"]] == [layer.name for layer in sprite.layers]
    assert all(layer["visible"] and layer["opacity"] == 255 and not layer["background"] for layer in theirs["layers"])
    assert theirs["durations"] == [frame.duration for frame in sprite.frames]
    assert theirs["tags"] == [[tag.name, tag.first, tag.last] for tag in sprite.tags]
    key_fields = [[k.frame, k.x, k.y, k.width, k.height, list(k.pivot)] for k in sprite.slices[0].keys]
    assert theirs["slices"] == [["anchor", key_fields]]
    assert theirs["user_data"] == sprite.user_data.text
    mine = [
        [number, cel.layer, cel.x, cel.y, cel.opacity, cel.link, cel.user_data.text if cel.user_data else None]
        for number, frame in enumerate(sprite.frames)
        for cel in frame.cels
    ]
    assert theirs["cels"] == mine
    if got.case.blends_differ:
        return
    for number, placed in enumerate(got.placed):
        flat = np.frombuffer((folder / f"{key}.flat.{number}").read_bytes(), dtype=np.uint8)
        assert np.array_equal(seen(flat.reshape(placed.shape)), seen(placed)), f"step {number}"


@pytest.mark.parametrize("name", list(CASES))
def test_aseprite_reader_reads_every_export_chunk_for_chunk(exported, elsewhere, name):
    sprite = exported[name].sprite
    folder, key, report = reports(elsewhere, name)
    theirs = report["aseprite_reader"]
    assert theirs["size"] == [sprite.width, sprite.height]
    assert (theirs["depth"], theirs["transparent_index"]) == (sprite.depth, sprite.transparent_index)
    assert theirs["layers"] == [[layer.name, True, 255] for layer in sprite.layers]
    assert theirs["durations"] == [frame.duration for frame in sprite.frames]
    assert theirs["tags"] == [[tag.name, tag.first, tag.last] for tag in sprite.tags]
    mine = [
        [number, cel.layer, cel.x, cel.y, 1 if cel.link is not None else 2, cel.link]
        for number, frame in enumerate(sprite.frames)
        for cel in frame.cels
    ]
    assert theirs["cels"] == mine
    for number, frame in enumerate(sprite.frames):
        for cel in frame.cels:
            if cel.link is None:
                assert (folder / f"{key}.cel.{number}.{cel.layer}").read_bytes() == cel.pixels


@pytest.mark.parametrize("name", list(CASES))
def test_an_export_saved_again_by_another_writer_reads_the_same(exported, elsewhere, name):
    sprite = exported[name].sprite
    folder, key, _ = reports(elsewhere, name)
    again = read.read_file(folder / f"{key}.resaved.aseprite")
    assert (again.width, again.height, again.depth, again.transparent_index) == (
        sprite.width,
        sprite.height,
        sprite.depth,
        sprite.transparent_index,
    )
    assert again.palette == sprite.palette
    assert [layer.name for layer in again.layers] == [layer.name for layer in sprite.layers]
    assert [frame.duration for frame in again.frames] == [frame.duration for frame in sprite.frames]
    assert [(t.name, t.first, t.last) for t in again.tags] == [(t.name, t.first, t.last) for t in sprite.tags]
    assert [(s.name, s.keys) for s in again.slices] == [(s.name, s.keys) for s in sprite.slices]
    assert again.user_data.text == sprite.user_data.text
    for number in range(len(sprite.frames)):
        for layer in range(len(sprite.layers)):
            mine, theirs = sprite.cel(number, layer), again.cel(number, layer)
            assert (mine is None) == (theirs is None)
            if mine is not None:
                assert (theirs.x, theirs.y, theirs.width, theirs.height, theirs.pixels) == (
                    mine.x,
                    mine.y,
                    mine.width,
                    mine.height,
                    mine.pixels,
                )
                assert theirs.user_data.text == mine.user_data.text
        assert np.array_equal(composite(again, number), composite(sprite, number))


@pytest.mark.parametrize(
    "name",
    [
        name
        for name, sprite in MODELS.items()
        if sprite.depth != ase.INDEXED and all(layer.kind != ase.TILEMAP_LAYER for layer in sprite.layers)
    ],
)
def test_the_model_of_asepritess_compositing_agrees_with_aseprites_reader(elsewhere, name):
    # Indexed sprites are composed index for index there, where only opaque
    # colours agree with the editor's own blending; the tileset of MODELS is
    # bytes kept as stored, not one to draw.
    sprite = MODELS[name]
    folder, key, report = reports(elsewhere, name)
    for number in range(len(sprite.frames)):
        flat = np.frombuffer((folder / f"{key}.flat.{number}").read_bytes(), dtype=np.uint8)
        assert np.array_equal(flat.reshape(sprite.height, sprite.width, 4), composite(sprite, number)), number
