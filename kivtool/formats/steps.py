"""The steps of an animated image (GIF, APNG, WebP), each drawn over what
the steps before it left, as the image's format says."""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, Iterator, Tuple

if TYPE_CHECKING:
    import numpy as np
    import numpy.typing as npt


def animation_steps(image: Any) -> Iterator[Tuple[int, npt.NDArray[np.uint8]]]:
    """Each step of the open image's animation in turn, as its number, from
    0 (a still image has one), and its pixels as RGBA: each frame drawn
    over what the frames before it left, as the image's format says. An
    APNG is drawn here (`apng_steps`); Pillow draws the steps of other
    formats."""
    import numpy as np

    frames = getattr(image, "n_frames", 1)
    if image.format == "PNG" and frames > 1:
        yield from apng_steps(image)
        return
    for number in range(frames):
        image.seek(number)
        yield number, np.asarray(image.convert("RGBA"))


def apng_steps(image: Any) -> Iterator[Tuple[int, npt.NDArray[np.uint8]]]:
    """The steps of an APNG drawn as the format defines them: on a canvas
    of transparent black, each frame's region replaced by the frame
    (APNG_BLEND_OP_SOURCE) or composited onto it with Porter-Duff "over"
    of straight (not premultiplied) RGBA (APNG_BLEND_OP_OVER); after its
    step, the region cleared to transparent black
    (APNG_DISPOSE_OP_BACKGROUND), put back as it was before the frame
    (APNG_DISPOSE_OP_PREVIOUS) or left (APNG_DISPOSE_OP_NONE).

    Pillow only decodes each frame. Its own drawing pastes a frame through
    its alpha, which weighs a translucent pixel's alpha twice over a canvas
    that is not opaque, and clears a region of a palette image to index 0;
    and it draws the first frame over a default image that is not one of
    the frames (Pillow marks it `info['default_image']` and counts it in
    `n_frames`), which only readers knowing no animation show. Told to
    replace, Pillow leaves each frame's pixels as stored in the frame's
    region of its canvas, where they are taken from."""
    import numpy as np
    from PIL import Image, PngImagePlugin

    Blend, Disposal = PngImagePlugin.Blend, PngImagePlugin.Disposal
    canvas = Image.new("RGBA", image.size, (0, 0, 0, 0))
    first = 1 if image.info.get("default_image") else 0
    for number in range(first, image.n_frames):
        image.seek(number)
        dispose, blend = image.dispose_op, image.blend_op
        left, top, right, bottom = (int(v) for v in image.dispose_extent)
        # Pillow's canvas is only where frames are decoded: nothing of it
        # outside the region is taken, so it need not be disposed of.
        image.blend_op = Blend.OP_SOURCE
        image.dispose_op = Disposal.OP_NONE
        frame = image.crop((left, top, right, bottom)).convert("RGBA")
        # Only the region is kept to be put back, and only when it will be.
        before = canvas.crop((left, top, right, bottom)) if dispose == Disposal.OP_PREVIOUS else None
        if blend == Blend.OP_OVER:
            # Exact where the frame is opaque or clear, or the canvas clear;
            # elsewhere rounded to within 1 of the exact value.
            canvas.alpha_composite(frame, (left, top))
        else:
            canvas.paste(frame, (left, top))
        del frame
        yield number - first, np.asarray(canvas)
        if dispose == Disposal.OP_BACKGROUND:
            canvas.paste((0, 0, 0, 0), (left, top, right, bottom))
        elif before is not None:
            canvas.paste(before, (left, top))
