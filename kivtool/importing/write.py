"""The animation written: the palette's location as the file stores it,
the frames encoded by the core, the file written beside OUT, loaded back
and compared (`kivtool.importing.verify`), and only then renamed over OUT.

The file stores the palette's place relative to the project root, as the
game finds it from the animation's folder upwards, so OUT must lie under
the root and the stored location must find that very palette from there.
"""

from __future__ import annotations

import os
from pathlib import Path, PurePath
from typing import Optional, Sequence

from kivtool import _core, overwrite
from kivtool.formats import ImportRefused
from kivtool.formats.images import SourceFrame
from kivtool.importing.mapping import Plan, plan_import
from kivtool.importing.verify import verify
from kivtool.overwrite import replace_file
from kivtool.palette_file import open_palette, refusal
from kivtool.palette_index import PaletteIndex
from kivtool.progress import ProgressBar


def location_to_store(out: Path, root: Path, palette: Path) -> str:
    """The palette's location as the file stores it: relative to the project
    root, both with links resolved, in forward slashes. Refuses an OUT from
    which a reader would not find that palette."""
    if not os.path.isdir(root):
        raise ImportRefused(f"{root}: the project root is not a folder")
    real_root = Path(os.path.realpath(root))
    real_palette = Path(os.path.realpath(palette))
    real_folder = Path(os.path.realpath(out.absolute().parent))
    if real_folder != real_root and real_root not in real_folder.parents:
        raise ImportRefused(
            f"{out}: lies outside the project root {root}; the palette is found from an "
            "animation's folder upwards, so animations belong under the root"
        )
    try:
        relative = os.path.relpath(real_palette, real_root)
    except ValueError:  # another drive
        raise ImportRefused(f"{palette}: cannot be reached from the project root {root}") from None
    location = PurePath(relative).as_posix()
    check_text(out)
    check_text(Path(location))
    found = _core.find_palette(str(out.absolute()), location)
    if not found or not os.path.samefile(found, real_palette):
        raise ImportRefused(
            f"{out}: the stored palette location {location!r} would find {found or 'no file'} from there, not {palette}"
        )
    return location


def check_text(path: Path) -> None:
    """The module takes paths as UTF-8 text; a name that has none (bytes
    that are not UTF-8, kept by the system as they are) cannot be handed
    over."""
    try:
        str(path.absolute()).encode("utf-8")
    except UnicodeEncodeError:
        raise ImportRefused(f"{path}: the file name is not valid text") from None


def load_palette(path: Path) -> PaletteIndex:
    """The palette file `path`, opened for finding indices. Its name must
    be text: the animation written stores where it is, and is loaded again
    with it to be verified."""
    opened = open_palette(path)
    if not opened.usable:
        raise ImportRefused(refusal(opened))
    check_text(path)
    return PaletteIndex(opened.colors, opened.count)


def import_animation(
    sources: Sequence[SourceFrame],
    out: Path,
    palette_path: Path,
    root: Path,
    *,
    speed: int,
    quantize: bool,
    transparent_index: Optional[int] = None,
) -> Plan:
    """Writes `sources` as the animation `out`, verified. Raises
    ImportRefused for input that cannot be stored (nothing is written) and
    VerificationFailed when the written file does not read back as meant
    (`out` is left as it was)."""
    palette = load_palette(palette_path)
    if os.path.isdir(out):
        raise ImportRefused(f"{out}: is a folder; name the animation file to write")
    if os.path.exists(out) and os.path.samefile(out, palette_path):
        raise ImportRefused(f"{out}: is the palette file; the animation needs a file of its own")
    refuse_output(out)
    location = location_to_store(out, root, palette_path)
    with ProgressBar(len(sources), "mapping frames") as progress:
        try:
            plan = plan_import(
                sources, palette, speed=speed, quantize=quantize, transparent_index=transparent_index, progress=progress
            )
            progress.stage("encoding and verifying")
            contents = _core.encode(
                plan.frames, speed=speed, location=location, has_background=plan.has_background, names=plan.names
            )
        except ValueError as error:
            raise ImportRefused(f"{out}: cannot store {error}") from None
        write_verified(out, contents, plan, palette_path)
    return plan


def refuse_output(out: Path) -> None:
    """Refuses, before any work, an OUT that the animation may not replace:
    an input of the command, or a file of another kind (`kivtool.overwrite`;
    the write checks again)."""
    try:
        overwrite.check_output(out, kinds=[overwrite.ANIMATION])
    except overwrite.OutputRefused as refusal:
        raise ImportRefused(f"{out}: {refusal.strerror}") from None


def write_verified(out: Path, contents: bytes, plan: Plan, palette_path: Path) -> None:
    """Replaces `out` with `contents`, the encoded `plan`, once the file
    written beside it loads back as the plan (VerificationFailed if not,
    `out` left as it was; ImportRefused when it cannot be written)."""
    # Only the pixels as they must render are needed from here on; the
    # masks and indices go before the file is loaded back.
    plan.frames = []
    try:
        out.parent.mkdir(parents=True, exist_ok=True)
    except OSError as error:
        raise ImportRefused(f"{out}: cannot create its folder: {error.strerror or error}") from None
    # The file is loaded back from where it is written. When OUT links to a
    # file in another folder, or no temporary file can be made beside it,
    # the palette search from there is not the game's (which starts from
    # OUT's folder and was checked above), so the palette is then named.
    folder = os.path.realpath(out.absolute().parent)

    def check(written: str) -> None:
        same_folder = os.path.realpath(os.path.dirname(os.path.abspath(written))) == folder
        verify(Path(written), plan, None if same_folder else palette_path)

    # The new file is written beside OUT (beside the file it links to), checked,
    # and only then put in place: OUT is either what it was or the whole new
    # file, with its permission bits, and a read-only OUT is not replaced.
    try:
        replace_file(out, contents, check)
    except OSError as error:
        raise ImportRefused(f"{out}: {error.strerror or error}") from None
