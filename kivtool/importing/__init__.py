"""Images to an animation file, checked pixel for pixel before it replaces
anything.

The road of one import, a module for each step:

1. `inputs`: the frames, from images with offsets from a JSON list, a
   sheet description or frames list, strips and grids cut into cells, or
   animated images; each a `SourceFrame` with its offsets and its kind
   (frame, shadow, background), read only when its pixels are needed.
2. `mapping`: every frame's pixels mapped to palette indices (`Plan`).
3. `write`: the palette's location as the file stores it, the frames
   encoded by the core (refusing what the format cannot hold before a byte
   is written), the file written beside OUT;
4. `verify`: that file loaded as the game would (the palette found through
   the stored location) and compared with what was meant. Only a file that
   matches is renamed over OUT; otherwise OUT stays as it was.

`import_files` does all of it for one OUT; `each` makes one animation of
each of several inputs. `settings` holds the options.
"""

from __future__ import annotations

from pathlib import Path
from typing import List, Tuple

from kivtool import overwrite
from kivtool.importing.inputs import source_frames
from kivtool.importing.mapping import Plan
from kivtool.importing.settings import Settings
from kivtool.importing.write import import_animation


def import_files(inputs: List[Path], output: Path, settings: Settings) -> Tuple[Plan, int]:
    """One animation made from `inputs`, written to `output` once verified;
    returns what it holds and its speed. Raises ImportRefused naming the
    input or the output and the cause, VerificationFailed when the written
    file does not read back as meant. The output may replace none of the
    files read (`kivtool.overwrite`)."""
    with overwrite.reading(*inputs_read(inputs, settings)):
        sources, sheet_speed = source_frames(inputs, settings)
        speed = settings.speed if settings.speed is not None else (sheet_speed or 0)
        plan = import_animation(
            sources,
            output,
            settings.palette,
            settings.project_root,
            speed=speed,
            quantize=settings.quantize,
            transparent_index=settings.transparent_index,
        )
        return plan, speed


def inputs_read(inputs: List[Path], settings: Settings) -> List[overwrite.Input]:
    """The files an import reads as they are named (the images a sheet
    names are refused as outputs by their content)."""
    named = [
        overwrite.Input(path, None, "the description")
        if path.suffix.lower() == ".json"
        else overwrite.Input(path, overwrite.IMAGE, "an image")
        for path in inputs
    ]
    return named + [
        overwrite.Input(settings.offsets, None, "the offsets"),
        overwrite.Input(settings.background, overwrite.IMAGE, "the background image"),
        overwrite.Input(settings.palette, overwrite.PALETTE, "the palette"),
    ]
