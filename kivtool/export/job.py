"""What a form module declares (`Form`) and what its writers are given
(`Job`): the animation, where and how to write it, and what the forms are
written from, each made once, for the first form that needs it."""

from __future__ import annotations

from dataclasses import dataclass, field
from pathlib import Path
from typing import TYPE_CHECKING, Callable, List, Optional, Tuple

from kivtool.animation import Animation
from kivtool.export import canvas, indexed
from kivtool.export.canvas import Step
from kivtool.export.common import Options, Timings

if TYPE_CHECKING:
    from PIL import Image

# What a form is written from: the frames as rendered, their images, the
# steps of the animation composed on the common canvas, or (an indexed
# variant) the frames' index planes.
FROM_FRAMES = "frames"
FROM_IMAGES = "images"
FROM_STEPS = "steps"
FROM_PLANES = "planes"


@dataclass
class Job:
    """What the writers of the forms are given; images, steps, pictures and
    planes only when a chosen form is written from them."""

    animation: Animation
    directory: Path
    options: Options
    timings: Timings
    warnings: List[str]  # what the user should know of a file still written, one line each
    images: Optional[List[Optional[Image.Image]]] = None
    steps: List[Step] = field(default_factory=list)
    pictures: Optional[List[Image.Image]] = None
    planes: Optional[indexed.Planes] = None


Writer = Callable[[Job], List[Path]]


@dataclass(frozen=True)
class Form:
    """One form `export --as` writes, as its module declares it."""

    name: str
    # Its entry in `export --help`: the lines after the name.
    help: str
    # What it is written from (FROM_FRAMES, FROM_IMAGES, FROM_STEPS) and its
    # writer, which returns the files written, in order.
    source: str
    write: Writer
    # Heavy libraries the writer imports, which a batch worker imports
    # before its memory limit is set.
    needs: Tuple[str, ...] = ()
    # For a form that times its steps: the longest step it can store, in ms.
    longest_step_ms: Optional[int] = None
    # Its indexed variant (`--indexed`), written from FROM_PLANES, and what
    # that imports.
    write_indexed: Optional[Writer] = None
    indexed_needs: Tuple[str, ...] = ()


def prepare(job: Job, source: str) -> None:
    """Makes what a form written from `source` needs, unless an earlier
    form had it made."""
    animation = job.animation
    if source == FROM_PLANES:
        if job.planes is None:
            job.planes = indexed.planes_of(animation, job.options)
        return
    # The frames are written from the rendered pixels as they are.
    if source == FROM_FRAMES:
        return
    if job.images is None:
        job.images = [animation.image(frame.index) for frame in animation.frames]
    if source == FROM_STEPS and job.pictures is None:
        job.steps, job.pictures = canvas.composed_steps(animation, job.images, job.options, job.timings)
