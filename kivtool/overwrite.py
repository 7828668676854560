"""What an output may be written over, and the writer of every command's
outputs (`replace_file`), which checks it.

Every write of a kivtool command (`replace_file` here) is refused, before
anything is written, when its target

- is the same file (the same device and inode, whatever link or other name
  leads to it) as a file the command reads as an input of another kind than
  it writes: the palette an animation is made with, the images or the sheet's
  description an import reads, its --offsets;
- exists and is recognisably of another kind than what is written: an image
  (by the signature its format starts with), a palette kivtool reads (by its
  header, a game palette by its size), an animation (one the core walks to
  its last frame: most animation files have no prefix that tells them).

A file of no known kind (empty, text, damaged) is replaced, as any output
is: what decides is the content, never the name. An animation written over
itself (`recolour a.kiv -o a.kiv`) is allowed; the file is then looked at
again under the folder's lock right before the rename (`check_unchanged`),
and a file that changed since the command read it is not replaced: another
program's save would otherwise be lost without a word.
"""

from __future__ import annotations

import errno
import os
import stat
from contextlib import contextmanager
from dataclasses import dataclass

# Every command that writes imports this module: what is imported for typing
# alone is not imported at run time, nor what only some writes need.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from pathlib import Path
    from typing import BinaryIO, Callable, Dict, Iterable, Iterator, List, Optional, Union

    PathLike = Union[str, bytes, Path]

IMAGE = "an image"
PALETTE = "a palette"
ANIMATION = "an animation"
# The order in which a file's kinds are named.
KINDS = (IMAGE, PALETTE, ANIMATION)

# Image files by their first bytes: (offset, bytes, format). These are the
# signatures the formats' own readers test before anything else.
IMAGE_SIGNATURES = [
    (0, b"\x89PNG\r\n\x1a\n", "PNG"),
    (0, b"GIF87a", "GIF"),
    (0, b"GIF89a", "GIF"),
    (0, b"\xff\xd8\xff", "JPEG"),
    (0, b"II*\x00", "TIFF"),
    (0, b"MM\x00*", "TIFF"),
    (0, b"qoif", "QOI"),
    (0, b"8BPS", "Photoshop"),
]
# A BMP file starts with "BM"; so does text. The size of the header that
# follows the file header tells a bitmap: one of the versions Windows wrote.
BMP_INFO_SIZES = {12, 16, 40, 52, 56, 64, 108, 124}
# An Aseprite file: the magic number of its header at 4, and that of its
# first frame at 4 bytes into the frame, after the 128 bytes of the header.
ASEPRITE_MAGIC = b"\xe0\xa5"
ASEPRITE_FRAME_MAGIC = b"\xfa\xf1"
ASEPRITE_HEADER = 128
# A palette swatch `kivtool palette export --as png` writes: a PNG whose
# text chunk (before its pixels) gives its colour count.
SWATCH_TEXT = b"tEXtkivtool:colors\x00"
# What is read of a file before its kind is known: enough for every
# signature above and a swatch's text chunk.
HEAD_BYTES = 4096
# An animation's records are read up to this much to tell one; a file whose
# records go on beyond it is not told (and is replaced as a file of no known
# kind).
ANIMATION_READ_LIMIT = 256 << 20


class OutputRefused(OSError):
    """A write refused for what it would replace; the text (strerror) says
    what the file is, as the end of a line that names it."""

    def __init__(self, reason: str, path: Optional[PathLike] = None) -> None:
        super().__init__(errno.EEXIST, reason, os.fspath(path) if path is not None else None)


@dataclass
class Input:
    """A file a command reads: `kind` is what it reads it as (IMAGE,
    PALETTE, ANIMATION, or None for what kivtool never writes, such as a
    sheet's JSON), `role` names it in a refusal ("the palette"). `digest`,
    for an animation the output may replace (recolour over its own input),
    is the SHA-256 of its records as read (`_core.Animation.digest` of
    `read_animation_file`'s bytes): the file is not replaced when they
    changed since."""

    path: Optional[PathLike]
    kind: Optional[str]
    role: str
    digest: Optional[str] = None


@dataclass
class _Read:
    given: Input
    device: int
    inode: int
    real_path: Union[str, bytes]


# The inputs of the command running, as `reading` declared them.
_inputs: List[_Read] = []


@contextmanager
def reading(*inputs: Input) -> Iterator[None]:
    """A scope in which every write is checked against `inputs` (those
    without a path, or without a file, are left out): a write over one of
    them is refused unless it writes that input's kind. Each file is known
    by its device and inode as they are when the scope starts."""
    added = []
    for given in inputs:
        if given.path is None:
            continue
        try:
            status = os.stat(given.path)
            real = os.path.realpath(os.fspath(given.path))
        except (OSError, ValueError):
            continue
        added.append(_Read(given, status.st_dev, status.st_ino, real))
    _inputs.extend(added)
    try:
        yield
    finally:
        for read in added:
            _inputs.remove(read)


# --------------------------------------------------------------------------
# What a file is


def image_format(head: bytes) -> Optional[str]:
    """The image format `head`, a file's first bytes, starts like; None."""
    for offset, signature, name in IMAGE_SIGNATURES:
        if head[offset : offset + len(signature)] == signature:
            return name
    if head[:4] == b"RIFF" and head[8:12] == b"WEBP":
        return "WebP"
    if head[:2] == b"BM" and int.from_bytes(head[14:18], "little") in BMP_INFO_SIZES:
        return "BMP"
    frame = ASEPRITE_HEADER + 4
    if head[4:6] == ASEPRITE_MAGIC and head[frame : frame + 2] == ASEPRITE_FRAME_MAGIC:
        return "Aseprite"
    return None


def palette_format(data: bytes) -> Optional[str]:
    """The palette format of `data`, a whole file, when kivtool reads it as
    one by its content and it holds colours; None otherwise
    (`kivtool.formats.palettes.kind_of`)."""
    from kivtool.formats.palettes import kind_of

    return kind_of(data)


def animation_frames(data: Union[bytes, bytearray, memoryview]) -> int:
    """The number of frames of `data` when the core reads it as an
    animation file to its last frame record (0 when it does not)."""
    from kivtool import _core

    try:
        loaded = _core.Animation("", data, keep_trailing=False)
    except (MemoryError, ValueError, RuntimeError):
        return 0
    return 0 if loaded.cut_short else len(loaded.frames)


def kinds_of(data: Union[bytes, bytearray], whole: bool = True) -> Dict[str, str]:
    """What `data` is, each kind with the word that details it ("PNG", "a
    GIMP palette", "6 frames"); empty for content of no known kind. A file
    may be of more than one (a palette swatch is an image too). `whole` is
    false when `data` is only the start of a file."""
    kinds: Dict[str, str] = {}
    head = bytes(data[:HEAD_BYTES])
    image = image_format(head)
    if image is not None:
        kinds[IMAGE] = image
        if image == "PNG" and SWATCH_TEXT in head:
            kinds[PALETTE] = "a palette swatch"
        return kinds
    if whole:
        found = palette_format(bytes(data))
        if found is not None:
            kinds[PALETTE] = found
    frames = animation_frames(data)
    if frames:
        kinds[ANIMATION] = f"{frames} frame" + ("s" if frames != 1 else "")
    return kinds


def kinds_of_file(path: PathLike) -> Dict[str, str]:
    """What the file at `path` is (see kinds_of); empty as well for a path
    that names no regular file that can be read: the write itself refuses
    or makes it."""
    from kivtool import _core
    from kivtool.files import NotReadable, open_regular
    from kivtool.formats.palettes import MAX_TEXT_BYTES

    try:
        descriptor = open_regular(os.fsdecode(path), "a file")
    except NotReadable:
        return {}
    try:
        with os.fdopen(descriptor, "rb") as file:
            data = bytearray(file.read(HEAD_BYTES))
            if image_format(bytes(data)) is not None:
                return kinds_of(data, whole=False)
            # Enough for a palette whole, and to tell one from a larger file.
            wanted = MAX_TEXT_BYTES + 1
            if len(data) == HEAD_BYTES:
                data += file.read(wanted - len(data))
            # An animation's records are read to their end, four times as
            # much each time, as the tool's own reads do.
            while len(data) == wanted and _core.Animation.records_end(data) >= len(data):
                if wanted >= ANIMATION_READ_LIMIT:
                    return {}
                wanted = min(4 * wanted, ANIMATION_READ_LIMIT)
                data += file.read(wanted - len(data))
            whole = len(data) < wanted or not file.read(1)
    except OSError:
        return {}
    return kinds_of(data, whole)


def named(kinds: Dict[str, str], detailed: bool = True) -> str:
    """The first of `kinds` in words ("an image (PNG)")."""
    for kind in KINDS:
        if kind in kinds:
            return f"{kind} ({kinds[kind]})" if detailed else kind
    return "another kind of file"


# --------------------------------------------------------------------------
# The checks


def _identity(path: PathLike) -> Optional[os.stat_result]:
    """The status of the regular file `path` leads to; None for none."""
    try:
        status = os.stat(path)
    except (OSError, ValueError):
        return None
    return status if stat.S_ISREG(status.st_mode) else None


def check_output(path: PathLike, contents: Optional[bytes] = None, kinds: Iterable[str] = ()) -> None:
    """Refuses (OutputRefused) to write `contents`, or content of `kinds`,
    over `path` when it is an input of the command of another kind, or a
    file recognisably of another kind. Nothing there is no refusal."""
    status = _identity(path)
    if status is None:
        return
    known: Optional[Dict[str, str]] = None if contents is not None else dict.fromkeys(kinds, "")

    def written() -> Dict[str, str]:
        nonlocal known
        if known is None:
            known = kinds_of(contents or b"")
        return known

    for read in _inputs:
        if (read.device, read.inode) == (status.st_dev, status.st_ino) and read.given.kind not in written():
            shown = os.fsdecode(read.given.path) if read.given.path is not None else ""
            raise OutputRefused(
                f"is the same file as {shown}, {read.given.role} this command reads; name another file to write",
                path,
            )
    existing = kinds_of_file(path)
    if existing and not existing.keys() & written().keys():
        raise OutputRefused(
            f"holds {named(existing)}; this command would write {named(written(), detailed=False)} over it: "
            "name another file, or remove this one first",
            path,
        )


def records_digest(path: PathLike) -> Optional[str]:
    """The digest of the animation file `path` as an input's was taken (see
    Input.digest); None when it cannot be read."""
    from kivtool import _core
    from kivtool.animation import LoadError, read_animation_file

    try:
        data = read_animation_file(os.fsdecode(path))
    except LoadError:
        return None
    return _core.digest(memoryview(data)[: _core.Animation.records_end(data)])


def check_unchanged(path: PathLike) -> None:
    """Refuses (OutputRefused) to replace `path` when it is an input whose
    digest was taken and it no longer holds what was read: made under the
    folder's lock, right before the rename, so that no other kivtool writer
    lands in between. A file removed since is no loss and is written."""
    if not _inputs:
        return
    status = _identity(path)
    if status is None:
        return
    real = os.path.realpath(os.fspath(path))
    for read in _inputs:
        if read.given.digest is None:
            continue
        same = (read.device, read.inode) == (status.st_dev, status.st_ino) or read.real_path == real
        if same and records_digest(path) != read.given.digest:
            raise OutputRefused(
                "changed on disk since this command read it (another program saved it meanwhile); "
                "not replaced: run the command again to work from what it holds now",
                path,
            )


# --------------------------------------------------------------------------
# The writer


def replace_file(path: PathLike, contents: bytes, check: Optional[Callable[[str], object]] = None) -> None:
    """Puts `contents` in place of `path` as a whole or not at all
    (`kivtool.files.replace_file`, which hands them to `check` first when
    it is given), once what `path` may replace is checked: before anything
    is written (`check_output`), and again right before the rename
    (`check_unchanged`). Raises OSError naming the cause (OutputRefused for
    a refusal) or what `check` raises; `path` is then as it was."""
    from kivtool import files

    check_output(path, contents)
    files.replace_file(path, contents, check, before_rename=lambda: check_unchanged(path))


def write_whole(path: Path, write: Callable[[BinaryIO], None], check: Optional[Callable[[str], object]] = None) -> None:
    """Puts what `write` writes to the file object it is given in place of
    `path` (as replace_file does), once `write` (and `check`, given a file
    holding the new contents) has returned. Raises OSError naming the
    cause."""
    import io

    buffer = io.BytesIO()
    write(buffer)
    contents = buffer.getvalue()
    buffer.close()
    replace_file(path, contents, check)
