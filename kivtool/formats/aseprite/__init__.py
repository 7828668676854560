"""Aseprite's own file (.aseprite, .ase), both ways.

The format is public (`docs/ase-file-specs.md` in Aseprite's repository): a
128-byte header (canvas, colour depth, frame count, transparent index),
then the frames, each a 16-byte header (its duration) and chunks: layers,
cels (a layer's image in that frame at a place on the canvas, zlib
compressed, or linked to another frame's), the palette, tags (named runs of
frames), slices (named rectangles with a pivot), and user data (text, a
colour, properties) attached to the chunk before it.

`model` holds the sprite as both directions see it, `write` encodes one,
`read` decodes one, refusing damaged and hostile files before anything is
inflated, with `chunks` reading the fields of the chunks that hold no
pixels.
"""

from kivtool.formats.aseprite.model import Sprite as Sprite
from kivtool.formats.aseprite.read import decode as decode
from kivtool.formats.aseprite.read import read_file as read_file
from kivtool.formats.aseprite.write import encode as encode
