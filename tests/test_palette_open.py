"""Every palette file the tool is given is opened one way
(`kivtool.palette_file`): the same fields for the same file, and the same
line from every command that takes one."""

from __future__ import annotations

import os
from pathlib import Path

import kivmodel
import pytest
from PIL import Image

from kivtool.cli import main
from kivtool.palette_file import MAX_FILE_BYTES, PaletteOutcome, open_palette, refusal
from kivtool.sample import Frame, animation_bytes
from kivtool.view import paths, source

COLORS = [(10, 20, 30, 255), (40, 50, 60, 0), (70, 80, 90, 128)]
LOCATION = "pal/p.pal"


def make_fifo(path: Path) -> None:
    if not hasattr(os, "mkfifo"):
        pytest.skip("no named pipes on this system")
    os.mkfifo(path)


def write(contents: bytes):
    return lambda path: path.write_bytes(contents)


# (how the file is made; what opening it gives: outcome, colour count,
# the file's own colours, whether it is exactly as the game writes one,
# what it is instead of a file; and beneath a root folder, when otherwise)
OPENINGS = {
    "missing": (lambda path: None, (PaletteOutcome.missing, 0, [], False, ""), None),
    "folder": (lambda path: path.mkdir(), (PaletteOutcome.not_a_file, 0, [], False, "a folder"), None),
    "fifo": (make_fifo, (PaletteOutcome.not_a_file, 0, [], False, "a FIFO"), None),
    "count-0": (write(kivmodel.palette_file([])), (PaletteOutcome.invalid_count, 0, [], False, ""), None),
    "empty": (write(b""), (PaletteOutcome.invalid_count, 0, [], False, ""), None),
    "count-257": (
        write(kivmodel.palette_file([], count=257)),
        (PaletteOutcome.invalid_count, 257, [], False, ""),
        None,
    ),
    "three-colours": (write(kivmodel.palette_file(COLORS)), (PaletteOutcome.loaded, 3, COLORS, True, ""), None),
    "a-byte-too-many": (
        write(kivmodel.palette_file(COLORS) + b"\0"),
        (PaletteOutcome.loaded, 3, COLORS, False, ""),
        None,
    ),
    # The core reads a cut entry over the bytes of the one before it, as
    # the game does: the file loads, but is not one the game's writer made.
    "cut-short": (
        write(kivmodel.palette_file(COLORS)[:-2]),
        (PaletteOutcome.loaded, 3, COLORS[:2] + [(70, 80, 60, 0)], False, ""),
        None,
    ),
    # Only the bytes the game reads are read; beneath a root folder (the
    # viewer), a larger file is refused unread.
    "larger-than-any-palette": (
        write(kivmodel.palette_file(COLORS) + bytes(MAX_FILE_BYTES)),
        (PaletteOutcome.loaded, 3, COLORS, False, ""),
        (PaletteOutcome.too_large, 0, [], False, ""),
    ),
}


@pytest.mark.parametrize("beneath_root", [False, True], ids=["path", "beneath-root"])
@pytest.mark.parametrize("make, expected, expected_beneath", OPENINGS.values(), ids=OPENINGS.keys())
def test_opening_a_palette_file_gives_how_it_ended_and_what_it_found(
    tmp_path, make, expected, expected_beneath, beneath_root
):
    path = tmp_path / "p.pal"
    make(path)
    opened = open_palette(path, str(tmp_path) if beneath_root else None)
    if beneath_root and expected_beneath is not None:
        expected = expected_beneath
    assert (opened.outcome, opened.count, opened.own_colors, opened.exact, opened.kind) == expected
    assert opened.usable == (opened.outcome is PaletteOutcome.loaded)
    if opened.usable:
        assert len(opened.colors) == 256 and opened.size == path.stat().st_size
        assert opened.head == path.read_bytes()[:MAX_FILE_BYTES]


def scene(root: Path) -> Path:
    """root/anim/a.kiv, whose palette is root/pal/p.pal."""
    animation = root / "anim" / "a.kiv"
    animation.parent.mkdir(parents=True)
    animation.write_bytes(animation_bytes([Frame([[1, 2], [0, None]], 0, 0)], LOCATION, 50, None))
    (root / "pal").mkdir()
    (root / LOCATION).write_bytes(kivmodel.palette_file(COLORS))
    Image.new("RGBA", (1, 1), COLORS[0]).save(root / "a.png")
    return animation


# Each command given --palette (or reading a palette file), and where it
# writes: what the refusal must leave unmade.
COMMANDS = {
    "info": ["info", "{animation}", "--palette", "{palette}"],
    "export": ["export", "{animation}", "-o", "{out}", "--palette", "{palette}"],
    "batch": ["batch", "{root}/anim", "-o", "{out}", "--palette", "{palette}", "--jobs", "1"],
    "import": ["import", "{root}/a.png", "-o", "{out}/b.kiv", "--palette", "{palette}", "--project-root", "{root}"],
    "recolour": ["recolour", "{animation}", "-o", "{out}/b.kiv", "--palette", "{palette}", "--project-root", "{root}"],
    "palette export": ["palette", "export", "{palette}", "-o", "{out}/p.gpl"],
}

UNUSABLE = {
    "missing": (lambda path: None, "no such palette file"),
    "folder": (lambda path: path.mkdir(), "is a folder, not a palette file"),
    "count-0": (write(kivmodel.palette_file([])), "not a usable palette file (colour count 0, must be 1 to 256)"),
    "count-300": (
        write(kivmodel.palette_file(COLORS * 100)),
        "not a usable palette file (colour count 300, must be 1 to 256)",
    ),
}


@pytest.mark.parametrize("make, words", UNUSABLE.values(), ids=UNUSABLE.keys())
@pytest.mark.parametrize("argv", COMMANDS.values(), ids=COMMANDS.keys())
def test_every_command_refuses_an_unusable_palette_in_the_same_line(tmp_path, capsys, argv, make, words):
    root = tmp_path / "game"
    animation = scene(root)
    palette = tmp_path / "other.pal"
    make(palette)
    out = root / "out"
    values = {"animation": animation, "palette": palette, "root": root, "out": out}
    status = main([arg.format(**values) for arg in argv])
    captured = capsys.readouterr()
    assert (status, captured.out, captured.err) == (1, "", f"kivtool: {palette}: {words}\n")
    assert refusal(open_palette(palette)) == f"{palette}: {words}"
    assert not out.exists() or not any(out.iterdir())


@pytest.mark.parametrize("make, words", UNUSABLE.values(), ids=UNUSABLE.keys())
def test_check_and_the_viewer_refuse_an_unusable_palette_in_the_same_words(tmp_path, capsys, make, words):
    animation = scene(tmp_path)
    palette = tmp_path / "other.pal"
    make(palette)
    status = main(["check", str(animation), "--palette", str(palette)])
    assert (status, capsys.readouterr().out) == (1, f"{animation}: {palette}: {words}\n")
    with pytest.raises(paths.ViewError) as refused:
        paths.prepare(animation, None, palette)
    assert str(refused.value) == f"{palette}: {words}"


# How the palette the stored location leads to is spoilt; what the command
# line and the page say after the animation's name and the palette's path.
STORED = {
    "folder": (lambda path: path.mkdir(), "cannot open palette file {palette}: is a folder", None),
    "fifo": (make_fifo, "cannot open palette file {palette}: is a FIFO", None),
    "count-0": (
        write(kivmodel.palette_file([])),
        "palette file {palette} is not usable (colour count 0, must be 1 to 256)",
        "palette file {palette} is not usable (not a palette the game can use)",
    ),
}


@pytest.mark.parametrize("spoil, said, page", STORED.values(), ids=STORED.keys())
def test_a_stored_palette_that_cannot_be_used_is_named_with_why(tmp_path, capsys, spoil, said, page):
    animation = scene(tmp_path)
    palette = tmp_path / LOCATION
    palette.unlink()
    spoil(palette)
    status = main(["info", str(animation)])
    reason = said.format(palette=palette)
    assert (status, capsys.readouterr().err) == (
        1,
        f"kivtool: {animation}: {reason}" + (" (use --palette)\n" if page is None else "\n"),
    )
    # The page words the same fields its own way: no command-line option.
    shown = source.decode(str(animation), animation.read_bytes()).reason
    if page is None:
        assert shown == f"{reason} (put the palette file where its palette location leads)"
    else:
        assert shown == page.format(palette=palette)
