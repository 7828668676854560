"""What the descriptions the frames and sheet forms write beside their
images say of every frame and of the animation, in the JSON-hash layout of
Aseprite and TexturePacker (kivtool.formats.sheet describes the layout and
reads it back)."""

from __future__ import annotations

from typing import Any, Dict, List

from kivtool.animation import BACKGROUND, FRAME, SHADOW, Animation, FrameInfo


def placement(frame: FrameInfo, duration: int) -> Dict[str, Any]:
    """What an entry says of a frame besides where its pixels are: its
    duration, the anchor as pivot and anchor, its offsets and its kind."""
    w, h = frame.width, frame.height
    anchor = {"x": -frame.x_offset / w if w else 0, "y": -frame.y_offset / h if h else 0}
    return {
        "duration": duration,
        # The anchor as a fraction of the frame: where the game's point
        # of placement falls inside the frame's rectangle.
        "pivot": dict(anchor),
        # The name another common engine reads the same point by.
        "anchor": dict(anchor),
        "offset": {"x": frame.x_offset, "y": frame.y_offset},
        "kind": frame.kind,
    }


TAG_NAMES = {FRAME: "frames", SHADOW: "shadows", BACKGROUND: "background"}


def frame_tags(animation: Animation) -> List[Dict[str, object]]:
    """One tag per run of frames of the same kind, in the form sheet tools
    write, so that a generic player can play the frames alone."""
    tags: List[Dict[str, object]] = []
    for frame in animation.frames:
        name = TAG_NAMES[frame.kind]
        if tags and tags[-1]["name"] == name:
            tags[-1]["to"] = frame.index
        else:
            tags.append({"name": name, "from": frame.index, "to": frame.index, "direction": "forward"})
    return tags
