"""What is wrong with animation files, as the game would read them: one
sentence per problem, and notes about what the game does not read."""

from __future__ import annotations

import os
from pathlib import Path
from typing import Dict, List, Optional, Union

from kivtool import _core
from kivtool.animation import Animation, LoadError, open_animation, read_animation_file


class Checked:
    __slots__ = ("path", "problems", "notes")

    def __init__(self, path: Path, problems: List[str], notes: Optional[List[str]] = None) -> None:
        self.path = path
        self.problems = problems  # sentences without the file name
        self.notes = notes if notes is not None else []

    def as_json(self) -> Dict[str, Union[str, List[str]]]:
        return {"file": str(self.path), "problems": self.problems, "notes": self.notes}


def check_file(path: Path, palette: Optional[Path] = None) -> Checked:
    """The problems of one animation file, and the notes about it."""
    try:
        data = read_animation_file(path)
        loaded = open_animation(path, palette, bytes(data))
    except LoadError as error:
        # Problems are told without the animation's name (the palette given names itself).
        return Checked(path, [error.reason])
    animation = Animation(path, loaded)
    problems = animation.errors + animation.warnings
    notes = []
    end = _core.Animation.records_end(data)
    try:
        size = os.stat(path).st_size
    except OSError:
        size = len(data)
    if not animation.cut_short and size > end:
        notes.append(f"{size - end} bytes after the last frame, which the game does not read")
    return Checked(path, problems, notes)


def files_of(path: Path) -> List[Union[Path, Checked]]:
    """The animation files `path` names: itself, or every one under it,
    with what the walk had to leave out as problems."""
    if not os.path.isdir(path):
        return [path]
    # The batch's walk, imported only for a folder: it brings the export.
    from kivtool.batch.found import find_animations

    found = find_animations(path)
    items: List[Union[Path, Checked]] = list(found.files)
    items += [Checked(skipped, [reason]) for skipped, reason in found.skipped]
    return sorted(items, key=lambda item: str(item.path if isinstance(item, Checked) else item))
