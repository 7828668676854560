"""Writing a loaded animation in the forms that engines and editors take.

Every frame of an animation file is its own small image with an offset
around an anchor the game places (`kivtool.export.canvas`). The animated
forms and `placed` put every frame on one common canvas around that anchor;
`frames` and `sheet` keep each frame as rendered, with the offsets written
beside it.

One module per form declares it (`job.Form`) and holds its writers; the
table in `forms` lists them, and everything that offers the forms reads it.
What every writer shares is in `common`, what the writers are given in
`job`, the canvas rule in `canvas`, the indexed variants' palette and
indices in `indexed`.
"""

from __future__ import annotations

from pathlib import Path
from typing import List, Optional

from kivtool import overwrite
from kivtool.animation import Animation

# The names the callers of `export` use, from where they live.
from kivtool.export.common import DEFAULT_FORM as DEFAULT_FORM
from kivtool.export.common import SHADOWS_AS_STEPS as SHADOWS_AS_STEPS
from kivtool.export.common import SHADOWS_AUTO as SHADOWS_AUTO
from kivtool.export.common import SHADOWS_UNDER as SHADOWS_UNDER
from kivtool.export.common import ExportError as ExportError
from kivtool.export.common import Options as Options
from kivtool.export.common import Timings as Timings
from kivtool.export.forms import FORM_TABLE as FORM_TABLE
from kivtool.export.forms import FORMS as FORMS
from kivtool.export.forms import FORMS_HELP as FORMS_HELP
from kivtool.export.forms import FPS_MAX as FPS_MAX
from kivtool.export.forms import INDEXED_FORMS as INDEXED_FORMS
from kivtool.export.forms import LONGEST_STEP_MS as LONGEST_STEP_MS
from kivtool.export.forms import chosen_forms
from kivtool.export.forms import fps_refusal as fps_refusal
from kivtool.export.forms import listed as listed
from kivtool.export.forms import modules_for as modules_for
from kivtool.export.forms import slowest_fps as slowest_fps
from kivtool.export.job import FROM_PLANES, Job, prepare
from kivtool.export.job import FROM_STEPS as FROM_STEPS


def export(
    animation: Animation,
    directory: Path,
    options: Options,
    timings: Optional[Timings] = None,
    warnings: Optional[List[str]] = None,
) -> List[Path]:
    """Writes `animation` into `directory` in every form of `options`;
    returns the files written, in order. What the user should know about a
    file that was still written is added to `warnings`, one line each."""
    # No output may replace the animation or its palette, whatever the
    # names in `directory` (`kivtool.overwrite`).
    inputs = (
        overwrite.Input(animation.path, overwrite.ANIMATION, "the animation"),
        overwrite.Input(animation.palette_path, overwrite.PALETTE, "the palette"),
    )
    with overwrite.reading(*inputs):
        return _export(animation, directory, options, timings, warnings)


def _export(
    animation: Animation,
    directory: Path,
    options: Options,
    timings: Optional[Timings] = None,
    warnings: Optional[List[str]] = None,
) -> List[Path]:
    timings = timings if timings is not None else Timings()
    warnings = warnings if warnings is not None else []
    if options.indexed:
        others = [form for form in options.forms if form not in INDEXED_FORMS]
        if others:
            raise ExportError(
                f"{animation.path}: --indexed writes only {listed(INDEXED_FORMS)}, not {', '.join(others)}"
            )
    job = Job(animation, directory, options, timings, warnings)
    written: List[Path] = []
    for form in chosen_forms(options):
        # What the form is written from is made once, for the first form
        # that needs it.
        if options.indexed and form.write_indexed is not None:
            prepare(job, FROM_PLANES)
            written += form.write_indexed(job)
        else:
            prepare(job, form.source)
            written += form.write(job)
    return written
