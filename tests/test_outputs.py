"""What a kivtool command may write over: never a file it reads as another
kind of input, never an existing file of another kind (told by its content,
not its name); and the lock every writer takes, so that two programs
writing one file lose nothing and leave nothing behind."""

from __future__ import annotations

import io
import os
import re
import subprocess
import sys
import time
from pathlib import Path

import kivmodel
import numpy as np
import pytest
from PIL import Image

from kivtool import files
from kivtool.cli import main
from kivtool.export import FORMS

COLORS = [(0, 0, 0, 0), (200, 0, 0, 255), (0, 200, 0, 255), (0, 0, 200, 255), (9, 9, 9, 255)]
LOCATION = b"pal/p.pal\0"
PIXELS = [[COLORS[1], COLORS[2]], [COLORS[3], COLORS[0]]]


def animation(speed: int = 7, prefix: bool = False) -> bytes:
    """A small animation file: two frames of 2 x 1 pixels, with the "KVIF"
    prefix only when asked (most files have none)."""
    rows = [[(0, 2, [1, 2])]]
    frames = [kivmodel.frame_record(9, 1, 2, -i, 0, 0, 1, rows, False) for i in range(2)]
    return kivmodel.animation_file(speed, LOCATION, frames, prefix=prefix)


def image_bytes(form: str) -> bytes:
    buffer = io.BytesIO()
    picture = Image.fromarray(np.array(PIXELS, dtype=np.uint8))
    (picture if form in ("PNG", "GIF", "WEBP", "TIFF") else picture.convert("RGB")).save(buffer, format=form)
    return buffer.getvalue()


def kivtool(capsys, *arguments) -> tuple[int, list[str], list[str]]:
    status = main([str(argument) for argument in arguments])
    out, err = capsys.readouterr()
    return status, out.splitlines(), err.splitlines()


@pytest.fixture
def game(tmp_path) -> Path:
    """A game folder: pal/p.pal, anim/a.kiv (no prefix), anim/b.kiv (with
    one), the images img/f.png and img/g.png, off.json, one.hex; and
    out/b.png and out/b.json, the sheet `export --as sheet` makes of b.kiv."""
    root = tmp_path / "game"
    for folder in ("pal", "anim", "img", "out"):
        (root / folder).mkdir(parents=True)
    (root / "pal" / "p.pal").write_bytes(kivmodel.palette_file(COLORS))
    (root / "anim" / "a.kiv").write_bytes(animation())
    (root / "anim" / "b.kiv").write_bytes(animation(9, prefix=True))
    (root / "img" / "f.png").write_bytes(image_bytes("PNG"))
    (root / "img" / "g.png").write_bytes(image_bytes("PNG"))
    (root / "off.json").write_text("[[0, 0]]")
    (root / "one.hex").write_text("ff0000\n00ff00\n")
    status = main(["export", str(root / "anim" / "b.kiv"), "-o", str(root / "out"), "--as", "sheet"])
    assert status == 0
    return root


def tree(root: Path) -> dict[str, bytes]:
    """Every file under `root`, by its path relative to it, with its bytes
    (a link: where it leads)."""
    found = {}
    for path in sorted(root.rglob("*")):
        if path.is_symlink():
            found[str(path.relative_to(root))] = os.readlink(path).encode()
        elif path.is_file():
            found[str(path.relative_to(root))] = path.read_bytes()
    return found


def import_to(out: str, *inputs: str) -> list[str]:
    return ["import", *(inputs or ["img/f.png"]), "-o", out, "--palette", "pal/p.pal", "--project-root", "."]


def recolour_to(out: str, palette: str = "pal/p.pal") -> list[str]:
    return ["recolour", "anim/a.kiv", "-o", out, "--palette", palette, "--project-root", "."]


def link(target: str, name: str):
    def make(root: Path) -> None:
        os.symlink(os.path.relpath(root / target, (root / name).parent), root / name)

    return make


def hard_link(target: str, name: str):
    return lambda root: os.link(root / target, root / name)


def holding(name: str, contents: bytes):
    return lambda root: (root / name).write_bytes(contents)


# (what is made first, the command, its output, what the refusal line says
# besides the output's name)
SAME_FILE = {
    "recolour onto its palette": (None, recolour_to("pal/p.pal"), "pal/p.pal", "pal/p.pal, the palette"),
    "recolour onto a link to its palette": (
        link("pal/p.pal", "anim/l.kiv"),
        recolour_to("anim/l.kiv"),
        "anim/l.kiv",
        "pal/p.pal, the palette",
    ),
    "recolour onto another name of its palette": (
        hard_link("pal/p.pal", "anim/h.kiv"),
        recolour_to("anim/h.kiv"),
        "anim/h.kiv",
        "pal/p.pal, the palette",
    ),
    "import onto its image": (None, import_to("img/f.png"), "img/f.png", "img/f.png, an image"),
    "import onto its offsets": (
        None,
        import_to("off.json") + ["--offsets", "off.json"],
        "off.json",
        "off.json, the offsets",
    ),
    "import onto its background": (
        None,
        import_to("img/g.png") + ["--background", "img/g.png"],
        "img/g.png",
        "img/g.png, the background image",
    ),
    "import onto its sheet's description": (
        None,
        import_to("out/b.json", "out/b.json"),
        "out/b.json",
        "out/b.json, the description",
    ),
    "export onto its animation": (
        holding("out/c.png", animation()),
        ["export", "out/c.png", "-o", "out", "--as", "sheet"],
        "out/c.png",
        "out/c.png, the animation",
    ),
    "export onto its palette": (
        holding("out/a.png", kivmodel.palette_file(COLORS)),
        ["export", "anim/a.kiv", "-o", "out", "--as", "sheet", "--palette", "out/a.png"],
        "out/a.png",
        "out/a.png, the palette",  # as the palette search names it: absolute
    ),
}


@pytest.mark.parametrize("make, argv, out, said", SAME_FILE.values(), ids=SAME_FILE.keys())
def test_an_output_that_is_an_input_of_another_kind_is_refused(game, capsys, monkeypatch, make, argv, out, said):
    monkeypatch.chdir(game)
    if make is not None:
        make(game)
    before = tree(game)
    status, _, err = kivtool(capsys, *argv)
    assert status == 1
    assert len(err) == 1 and err[0].startswith(f"kivtool: {out}: "), err
    assert re.search(f"is the same file as ({re.escape(str(game))}/)?{re.escape(said)} this command reads", err[0])
    assert tree(game) == before


def images():
    forms = {"PNG": "PNG", "GIF": "GIF", "JPEG": "JPEG", "WEBP": "WebP", "BMP": "BMP", "TIFF": "TIFF"}
    return {f"import onto a {name} file named .kiv": (form, name) for form, name in forms.items()}


@pytest.mark.parametrize("form, name", images().values(), ids=images().keys())
def test_an_image_is_told_by_its_signature_and_not_replaced_by_an_animation(game, capsys, monkeypatch, form, name):
    monkeypatch.chdir(game)
    (game / "anim" / "out.kiv").write_bytes(image_bytes(form))
    before = tree(game)
    status, _, err = kivtool(capsys, *import_to("anim/out.kiv"))
    assert status == 1
    assert err == [
        f"kivtool: anim/out.kiv: holds an image ({name}); this command would write an animation over it: "
        "name another file, or remove this one first"
    ]
    assert tree(game) == before


def palettes() -> dict[str, tuple[bytes, str]]:
    from kivtool.formats import palettes as formats

    return {
        form: (formats.encode(COLORS, form, "p"), said)
        for form, said in (("gpl", "a GIMP palette"), ("jasc", "a JASC palette"), ("hex", "a hex palette"))
    } | {
        "game": (kivmodel.palette_file(COLORS), "a game palette"),
        "riff": (
            b"RIFF"
            + (4 + 8 + 4 + 4 * 2).to_bytes(4, "little")
            + b"PAL data"
            + (4 + 4 * 2).to_bytes(4, "little")
            + b"\x00\x03\x02\x00"
            + bytes([1, 2, 3, 0, 4, 5, 6, 0]),
            "a RIFF palette",
        ),
    }


# (what the output holds, None for a palette swatch; the command; what the
# refusal says it holds)
OTHER_KIND = {
    **{
        f"import onto {said.split(' ', 1)[1]}": (contents, import_to("anim/out.kiv"), f"a palette ({said})")
        for contents, said in palettes().values()
    },
    "recolour onto a swatch": (None, recolour_to("out/swatch.png"), "an image (PNG)"),
    "palette import onto an animation": (
        animation(),
        ["palette", "import", "one.hex", "-o", "anim/out.kiv"],
        "an animation (2 frames)",
    ),
    "palette import onto an animation named .pal": (
        animation(prefix=True),
        ["palette", "import", "one.hex", "-o", "pal/out.pal"],
        "an animation (2 frames)",
    ),
    "palette import onto an image": (
        image_bytes("GIF"),
        ["palette", "import", "one.hex", "-o", "pal/out.pal"],
        "an image (GIF)",
    ),
    "palette export onto an animation": (
        animation(),
        ["palette", "export", "pal/p.pal", "-o", "anim/out.gpl", "--as", "gpl"],
        "an animation (2 frames)",
    ),
}


@pytest.mark.parametrize("contents, argv, held", OTHER_KIND.values(), ids=OTHER_KIND.keys())
def test_a_file_of_another_kind_is_not_replaced(game, capsys, monkeypatch, contents, argv, held):
    monkeypatch.chdir(game)
    out = argv[argv.index("-o") + 1]
    if contents is not None:
        (game / out).write_bytes(contents)
    else:
        assert main(["palette", "export", "pal/p.pal", "-o", out]) == 0
    capsys.readouterr()
    before = tree(game)
    status, _, err = kivtool(capsys, *argv)
    assert status == 1
    assert len(err) == 1 and err[0].startswith(f"kivtool: {out}: "), err
    assert f"holds {held}; this command would write" in err[0]
    assert tree(game) == before


# Outputs named by the command itself: export's, batch's and demo's.
def test_exports_batches_and_the_demo_do_not_write_over_another_kind(game, capsys, monkeypatch):
    monkeypatch.chdir(game)
    (game / "out" / "a_000.png").write_bytes(animation())
    (game / "out" / "a_001.png").write_bytes(kivmodel.palette_file(COLORS))
    before = tree(game)
    status, out, err = kivtool(capsys, "export", "anim/a.kiv", "-o", "out")
    assert status == 1
    assert err == [
        "kivtool: out/a_000.png: cannot write: holds an animation (2 frames); this command would write an image "
        "over it: name another file, or remove this one first"
    ]
    assert tree(game) == before

    status, out, err = kivtool(capsys, "batch", "anim", "-o", "out", "--jobs", "1")
    assert status == 1
    assert any("out/a_000.png: cannot write: holds an animation (2 frames)" in line for line in err), err
    assert (game / "out" / "a_000.png").read_bytes() == animation()

    (game / "demo" / "anim").mkdir(parents=True)
    (game / "demo" / "anim" / "sample.kiv").write_bytes(image_bytes("JPEG"))
    status, out, err = kivtool(capsys, "demo", "demo")
    assert status == 1
    assert err == [
        "kivtool: demo/anim/sample.kiv: cannot write the sample: holds an image (JPEG); this command would write "
        "an animation over it: name another file, or remove this one first"
    ]
    assert (game / "demo" / "anim" / "sample.kiv").read_bytes() == image_bytes("JPEG")


@pytest.mark.parametrize("form", FORMS)
def test_every_export_form_leaves_a_file_of_another_kind_as_it_is(game, capsys, monkeypatch, form):
    # Each form's writer goes through the check of what an output may
    # replace: its first file, made to hold an animation, is not written over.
    monkeypatch.chdir(game)
    status, written, _ = kivtool(capsys, "export", "anim/a.kiv", "-o", "out", "--as", form)
    assert status == 0 and written
    first = written[0]
    (game / first).write_bytes(animation())
    before = tree(game)
    status, _, err = kivtool(capsys, "export", "anim/a.kiv", "-o", "out", "--as", form)
    assert status == 1
    assert len(err) == 1 and err[0].startswith(f"kivtool: {first}: "), err
    assert "holds an animation (2 frames); this command would write" in err[0]
    assert tree(game) == before


# (what the first output holds before, or None: as the game folder has it;
# the command; the files it writes, first the one given those contents)
REPLACED = {
    "an empty file": (b"", import_to("anim/out.kiv"), ["anim/out.kiv"]),
    "text": (b"notes about the walk\n", import_to("anim/out.kiv"), ["anim/out.kiv"]),
    "an animation cut short": (animation()[:-3], import_to("anim/out.kiv"), ["anim/out.kiv"]),
    "an animation, imported again": (animation(), import_to("anim/out.kiv"), ["anim/out.kiv"]),
    "a new file": (None, import_to("anim/out.kiv"), ["anim/out.kiv"]),
    "the animation recoloured over itself": (animation(), recolour_to("anim/a.kiv"), ["anim/a.kiv"]),
    "a game palette imported again": (
        kivmodel.palette_file(COLORS[:2]),
        ["palette", "import", "one.hex", "-o", "pal/p.pal"],
        ["pal/p.pal"],
    ),
    "a hex palette named .pal": (b"123456\n", ["palette", "import", "one.hex", "-o", "pal/q.pal"], ["pal/q.pal"]),
    "an image replaced by a swatch": (
        image_bytes("PNG"),
        ["palette", "export", "pal/p.pal", "-o", "out/b.png", "--as", "png"],
        ["out/b.png"],
    ),
    "an export made again": (None, ["export", "anim/b.kiv", "-o", "out", "--as", "sheet"], ["out/b.png", "out/b.json"]),
    "a batch over an earlier export": (
        None,
        ["batch", "anim", "-o", "out", "--as", "sheet", "--jobs", "1"],
        ["out/a.png", "out/a.json", "out/b.png", "out/b.json"],
    ),
    "the demo over text": (b"notes\n", ["demo", "out/demo"], ["out/demo/anim/sample.kiv"]),
}


@pytest.mark.parametrize("contents, argv, outputs", REPLACED.values(), ids=REPLACED.keys())
def test_content_of_no_known_kind_or_of_the_same_kind_is_replaced_and_nothing_else_is_left(
    game, capsys, monkeypatch, contents, argv, outputs
):
    # After the command the folders hold what they held and its outputs: no
    # lock file, no temporary file.
    monkeypatch.chdir(game)
    given = outputs[0]
    if contents is not None:
        (game / given).parent.mkdir(parents=True, exist_ok=True)
        (game / given).write_bytes(contents)
    before = tree(game)
    status, _, err = kivtool(capsys, *argv)
    assert (status, err) == (0, [])
    after = tree(game)
    if argv[0] == "demo":
        outputs = [name for name in after if name.startswith("out/demo/")]
        assert len(outputs) > 5
    assert sorted(after) == sorted(set(before) | set(outputs))
    assert {name: data for name, data in after.items() if name not in outputs} == {
        name: data for name, data in before.items() if name not in outputs
    }
    assert after[given] != contents


def test_a_file_changed_since_recolour_read_it_is_not_replaced_by_it(game, capsys, monkeypatch):
    # Between the read and the rename another program saves the file (the
    # viewer, say): the recoloured file, made from the older contents, would
    # silently undo that save.
    from kivtool.importing import write

    monkeypatch.chdir(game)
    saved = animation(speed=99)
    verify = write.verify

    def save_meanwhile(path, plan, palette=None):
        (game / "anim" / "a.kiv").write_bytes(saved)
        verify(path, plan, palette)

    monkeypatch.setattr(write, "verify", save_meanwhile)
    status, _, err = kivtool(capsys, *recolour_to("anim/a.kiv"))
    assert status == 1
    assert err == [
        "kivtool: anim/a.kiv: changed on disk since this command read it (another program saved it meanwhile); "
        "not replaced: run the command again to work from what it holds now"
    ]
    assert (game / "anim" / "a.kiv").read_bytes() == saved
    assert sorted(os.listdir(game / "anim")) == ["a.kiv", "b.kiv"]


# --------------------------------------------------------------------------
# The folder's lock

# Replaces the file argv[1], saying "ready" first and "prepared" once its
# new contents wait beside it; with argv[2] "pause", it then waits for a line.
WRITER = """
import sys
from kivtool import files

def prepared(name):
    print("prepared", flush=True)
    if sys.argv[2] == "pause":
        sys.stdin.readline()

print("ready", flush=True)
files.replace_file(sys.argv[1], b"new", prepared)
print("written", flush=True)
"""


def start_writer(target: Path, pause: bool = False) -> subprocess.Popen:
    writer = subprocess.Popen(
        [sys.executable, "-c", WRITER, str(target), "pause" if pause else "go"],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        text=True,
    )
    assert writer.stdout.readline() == "ready\n"
    return writer


def test_a_write_makes_its_file_beside_the_target_only_while_it_holds_the_folders_lock(tmp_path):
    target = tmp_path / "t.kiv"
    target.write_bytes(b"old")
    with files.folder_lock(target):
        writer = start_writer(target)
        try:
            time.sleep(0.5)
            assert writer.poll() is None
            assert sorted(os.listdir(tmp_path)) == ["t.kiv"]
        except BaseException:
            writer.kill()
            writer.communicate()
            raise
    assert writer.communicate(timeout=60)[0] == "prepared\nwritten\n"
    assert target.read_bytes() == b"new"
    assert sorted(os.listdir(tmp_path)) == ["t.kiv"]


def test_a_write_renames_only_while_it_holds_the_folders_lock(tmp_path):
    target = tmp_path / "t.kiv"
    target.write_bytes(b"old")
    writer = start_writer(target, pause=True)
    try:
        assert writer.stdout.readline() == "prepared\n"
        with files.folder_lock(target):
            writer.stdin.write("\n")
            writer.stdin.flush()
            time.sleep(0.5)
            assert writer.poll() is None
            assert target.read_bytes() == b"old"
    except BaseException:
        writer.kill()
        writer.communicate()
        raise
    assert writer.communicate(timeout=60)[0] == "written\n"
    assert target.read_bytes() == b"new"
    assert sorted(os.listdir(tmp_path)) == ["t.kiv"]


# Writes the file argv[1] ROUNDS times with contents of its own, each
# checked on the file the replacement made for it; prints how many checks
# saw other contents and how many writes failed.
CONCURRENT = """
import sys
from kivtool import files

target, tag = sys.argv[1:]
wrong = failed = 0
for i in range(ROUNDS):
    contents = (tag + " " + str(i) + "\\n").encode() * 50

    def check(name):
        global wrong
        with open(name, "rb") as written:
            wrong += written.read() != contents

    try:
        with files.regenerable(sync=False):
            files.replace_file(target, contents, check)
    except OSError:
        failed += 1
print(wrong, failed)
"""


def test_writers_of_one_file_each_check_and_rename_their_own_contents(tmp_path):
    # Writers that make their files beside one target at once: none may take
    # another's file for one a killed writer left, and go on with a name
    # that leads to someone else's contents.
    target = tmp_path / "t.kiv"
    code = CONCURRENT.replace("ROUNDS", "400")
    writers = [
        subprocess.Popen([sys.executable, "-c", code, str(target), tag], stdout=subprocess.PIPE, text=True)
        for tag in "ABC"
    ]
    results = [writer.communicate(timeout=300)[0].split() for writer in writers]
    assert results == [["0", "0"]] * 3
    assert target.read_bytes() in {f"{tag} 399\n".encode() * 50 for tag in "ABC"}
    assert os.listdir(tmp_path) == ["t.kiv"]
