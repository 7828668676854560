"""Reads .aseprite files with two readers written elsewhere, for the tests
in test_aseprite.py, which run this script under a CPython that has them
(3.12 or later: PyPI's `aseprite` and `aseprite-reader`).

    python aseprite_readers.py FOLDER

For every FOLDER/NAME.aseprite it writes FOLDER/NAME.json: what each reader
read (`null` for a reader that failed, with its error), and beside it the
pixels as raw files: NAME.flat.F (frame F composited by `aseprite`, RGBA),
NAME.cel.F.L (the decompressed pixels of the cel of layer L in frame F as
`aseprite-reader` gives them); and NAME.resaved.aseprite, the file as
`aseprite` writes it again after reading it.
"""

from __future__ import annotations

import json
import sys
import traceback
import zlib
from pathlib import Path


def user_text(data):
    return None if data is None else data.text


def by_aseprite(path: Path, out: Path) -> dict:
    import aseprite

    sprite = aseprite.Sprite.open(path)
    layers = list(sprite.layers)
    report = {
        "size": [sprite.width, sprite.height],
        "mode": int(sprite.color_mode),
        "transparent_index": sprite.transparent_index,
        "palette": [[c.r, c.g, c.b, c.a] for c in sprite.palette.colors],
        "layers": [
            {
                "name": layer.name,
                "visible": layer.visible,
                "opacity": layer.opacity,
                "child_level": layer.child_level,
                "background": layer.background,
            }
            for layer in layers
        ],
        "durations": [frame.duration_ms for frame in sprite.frames],
        "tags": [[tag.name, tag.from_frame, tag.to_frame] for tag in sprite.tags],
        "slices": [
            [s.name, [[k.frame, k.x, k.y, k.width, k.height, list(k.pivot) if k.pivot else None] for k in s.keys]]
            for s in sprite.slices
        ],
        "user_data": user_text(sprite.user_data),
        "cels": [],
    }
    for number, frame in enumerate(sprite.frames):
        for layer in layers:
            cel = frame.cel(layer)
            if cel is not None:
                report["cels"].append(
                    [number, layer.index, cel.x, cel.y, cel.opacity, cel.link, user_text(cel.user_data)]
                )
        (out / f"{path.stem}.flat.{number}").write_bytes(sprite.flatten(number))
    sprite.save(out / f"{path.stem}.resaved.aseprite")
    return report


def by_aseprite_reader(path: Path, out: Path) -> dict:
    from aseprite_reader import AsepriteFile

    file = AsepriteFile(path)
    header = file.header
    report = {
        "size": [header.width, header.height],
        "depth": header._color_depth,
        "transparent_index": header.transparent_color_index,
        "layers": [[layer.layer_name, layer.visible, layer.opacity] for layer in file.layers],
        "durations": [frame.duration for frame in file.frames],
        "tags": [[tag.name, tag.from_frame, tag.to_frame] for tag in file.tags],
        "cels": [],
    }
    for number, frame in enumerate(file.frames):
        for cel in frame.cels:
            report["cels"].append(
                [number, cel.layer_index, cel.x_position, cel.y_position, cel.cel_type, cel.linked_frame_position]
            )
            if cel.compressed_image_data is not None:
                pixels = zlib.decompress(cel.compressed_image_data)
                (out / f"{path.stem}.cel.{number}.{cel.layer_index}").write_bytes(pixels)
    return report


def main() -> None:
    folder = Path(sys.argv[1])
    for path in sorted(folder.glob("*.aseprite")):
        if path.name.endswith(".resaved.aseprite"):
            continue
        report = {}
        for name, read in (("aseprite", by_aseprite), ("aseprite_reader", by_aseprite_reader)):
            try:
                report[name] = read(path, folder)
            except Exception:
                report[name] = None
                report[name + "_error"] = traceback.format_exc()
        (folder / f"{path.stem}.json").write_text(json.dumps(report))


if __name__ == "__main__":
    main()
