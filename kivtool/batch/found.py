"""The animation files under a folder, and those left out with the reason:
entries that look like animations but are not regular files, folders that
cannot be read, files whose outputs would overwrite each other's."""

from __future__ import annotations

import os
import stat
from dataclasses import dataclass
from pathlib import Path
from typing import Dict, List, Tuple

SUFFIX = ".kiv"


@dataclass
class Found:
    """What a walk of the source folder found: the animation files, and
    what it had to leave out, each with the reason (paths under the source
    folder)."""

    files: List[Path]
    skipped: List[Tuple[Path, str]]


def find_animations(source: Path) -> Found:
    """Every animation file under `source`, in a stable order, and every
    entry left out that may have been meant as one. Links to folders are not
    followed, so a link loop cannot make the walk endless; only regular
    files are taken, so a pipe named like an animation cannot make a worker
    wait for a writer."""
    files: List[Path] = []
    skipped: List[Tuple[Path, str]] = []

    def unreadable(error: OSError) -> None:
        path = Path(error.filename) if error.filename else source
        skipped.append((path, f"cannot read the folder: {error.strerror or error}"))

    for folder, subfolders, names in os.walk(source, onerror=unreadable):
        subfolders.sort()
        for name in subfolders:
            if name.lower().endswith(SUFFIX):
                skipped.append((Path(folder) / name, "is a folder, not an animation file"))
        for name in sorted(names):
            if not name.lower().endswith(SUFFIX):
                continue
            path = Path(folder) / name
            try:
                status = path.stat()
            except FileNotFoundError:
                skipped.append((path, "is a symbolic link to nothing"))
                continue
            except OSError as error:
                skipped.append((path, f"cannot be examined: {error.strerror or error}"))
                continue
            if stat.S_ISREG(status.st_mode):
                files.append(path)
            elif stat.S_ISDIR(status.st_mode):
                skipped.append((path, "is a link to a folder, not an animation file"))
            else:
                skipped.append((path, "is not a regular file (a pipe or a device)"))
    return Found(files, skipped)


def output_key(source: Path, path: Path) -> Tuple[str, str]:
    """What names the outputs of `path`: its folder under the source and its
    stem, compared without case as Windows compares names."""
    relative = path.relative_to(source)
    return (relative.parent.as_posix().casefold(), relative.stem.casefold())


def output_collisions(source: Path, files: List[Path]) -> List[Tuple[Path, str]]:
    """The files whose outputs would have the same names as another's (names
    compared without case), each with the one it collides with. All of them
    are left out: which of the two was meant is not known."""
    by_key: Dict[Tuple[str, str], List[Path]] = {}
    for path in files:
        by_key.setdefault(output_key(source, path), []).append(path)
    collisions = []
    for paths in by_key.values():
        if len(paths) > 1:
            for path in paths:
                others = ", ".join(str(other) for other in paths if other != path)
                collisions.append(
                    (
                        path,
                        f"its output files would have the same names as those of {others} "
                        "(names compared without case, as Windows does); neither is written",
                    )
                )
    return collisions
