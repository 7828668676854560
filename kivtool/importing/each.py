"""`import --each`: the animation each input makes, named after it, in one
folder; inputs whose outputs would share a name are refused."""

from __future__ import annotations

from pathlib import Path
from typing import Dict, List, Union

from kivtool.batch.found import SUFFIX
from kivtool.formats import frames_list


def output_stem(path: Path) -> str:
    """The animation's name for an input: a frames list's animation (the
    STEM of STEM_frames.json), else the input's own stem."""
    name = path.name
    if name.lower().endswith(frames_list.SUFFIX) and len(name) > len(frames_list.SUFFIX):
        return name[: -len(frames_list.SUFFIX)]
    return path.stem


def planned_outputs(inputs: List[Path], folder: Path) -> Dict[Path, Union[Path, str]]:
    """Each input's output file, or the reason it has none: inputs whose
    outputs would have the same name (compared without case, as Windows
    does) are all refused, since which was meant is not known."""
    by_name: Dict[str, List[Path]] = {}
    for path in inputs:
        by_name.setdefault(output_stem(path).casefold(), []).append(path)
    planned: Dict[Path, Union[Path, str]] = {}
    for path in inputs:
        same = by_name[output_stem(path).casefold()]
        if len(same) > 1:
            others = ", ".join(str(other) for other in same if other != path)
            planned[path] = f"{path}: its output would have the same name as that of {others}; neither is written"
        else:
            planned[path] = folder / f"{output_stem(path)}{SUFFIX}"
    return planned
