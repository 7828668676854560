"""The table of export forms, and what `export --as`, its help, `batch` and
`demo` read from it.

Each form is a module of this package that declares a `FORM` (its name,
help, what it is written from, its writers, its limits and the heavy
libraries it needs; see `kivtool.export.job.Form`); a form is added by
writing its module and naming it in FORM_TABLE.
"""

from __future__ import annotations

import math
from typing import List, Optional, Sequence

from kivtool.export import apng, aseprite, frames, gif, placed, sheet, webp
from kivtool.export.common import Options
from kivtool.export.job import Form

# The forms, in the order `--as` lists them and an export writes them.
FORM_TABLE: List[Form] = [
    frames.FORM,
    sheet.FORM,
    gif.FORM,
    apng.FORM,
    webp.FORM,
    placed.FORM,
    aseprite.FORM,
]
FORMS = [form.name for form in FORM_TABLE]
# The forms that have an indexed variant (`--indexed`); of those, the ones
# whose variant is palette PNGs, and the ones whose one writer writes
# indices wherever it can, with or without --indexed.
INDEXED_FORMS = [form.name for form in FORM_TABLE if form.write_indexed is not None]
PALETTE_PNG_FORMS = [form.name for form in FORM_TABLE if form.write_indexed not in (None, form.write)]
ALWAYS_INDEXED_FORMS = [form.name for form in FORM_TABLE if form.write_indexed is form.write]
# The longest step each timed form can store, in ms.
LONGEST_STEP_MS = {form.name: form.longest_step_ms for form in FORM_TABLE if form.longest_step_ms is not None}
FPS_MAX = 1000.0


def listed(names: Sequence[str]) -> str:
    """Names as a sentence lists them: "a, b and c"."""
    return " and ".join([", ".join(names[:-1]), names[-1]]) if len(names) > 1 else "".join(names)


def chosen_forms(options: Options) -> List[Form]:
    """The forms of `options`, in the order of the table."""
    return [form for form in FORM_TABLE if form.name in options.forms]


def modules_for(options: Options) -> List[str]:
    """What an export with `options` imports as it goes, beyond this
    package's own imports: what the chosen forms' writers need (nothing for
    the frames alone: the core writes their PNG files)."""
    needed = [
        module for form in chosen_forms(options) for module in (form.indexed_needs if options.indexed else form.needs)
    ]
    return list(dict.fromkeys(needed))


FORMS_HELP = (
    """\
Writes each ANIMATION in one or more forms (--as, repeatable) into DIR, named
after the animation's file name without its extension (<stem>):

"""
    + "\n".join(f"  {form.name:<8} " + form.help.replace("\n", "\n" + " " * 11) for form in FORM_TABLE)
    + f"""

In the animated forms and placed, the background frame (when the file has
one) is drawn under every step and is not a step of its own; every other
frame is one step, in file order, 1000/fps ms long. Shadow frames are drawn
under the other frames when they pair with them (one shadow for each other
frame, the i-th under the i-th, or a single shadow under every frame);
otherwise, or with --shadows-as-steps, each is a step of its own. GIF stores
whole hundredths of a second and players slow steps shorter than 2 of them,
so its steps are at least 2/100 s (a warning says when --fps asked for less).

With --indexed, {listed(PALETTE_PNG_FORMS)} are palette PNGs (colour type 3) for
editors working in indexed mode: the animation's 256 palette entries, each
painted pixel the index its run paints, pixels no run paints the transparent
index (the lowest index no frame paints, or --transparent-index), shadow
pixels the shadow index (the lowest other entry that is opaque black, or
--shadow-index). The transparent index is written into every image as the
text "kivtool:transparent-index" and into the sheet's meta as
transparentIndex (and shadowIndex); `kivtool import` reads such images back
by index. {listed(ALWAYS_INDEXED_FORMS)} is indexed wherever it can be, with or without
--indexed, its indices chosen the same way by the same options."""
)


def slowest_fps(form: str) -> float:
    """The least --fps whose steps `form` can store, rounded up to 2 digits."""
    lowest = 1000 / LONGEST_STEP_MS[form]
    digits = 10.0 ** (math.floor(math.log10(lowest)) - 1)
    return float(math.ceil(lowest / digits) * digits)


def fps_refusal(forms: Sequence[str], fps: float) -> Optional[str]:
    """Why steps of 1000/fps ms cannot be written in one of `forms`, or None."""
    for form in forms:
        if form in LONGEST_STEP_MS and 1000 / fps > LONGEST_STEP_MS[form]:
            return (
                f"--fps {fps:g} makes steps of {1000 / fps:,.0f} ms; {form} stores at most "
                f"{LONGEST_STEP_MS[form]:,} ms a step (--fps {slowest_fps(form):g} or more)"
            )
    return None
