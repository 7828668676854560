"""`kivtool view`: a local web page that plays animations and lets their
placement (frame offsets, speed) be changed and saved.

`serve` is the one entry: it starts the viewer for a path and serves until
Ctrl-C. Inside, `paths` holds ROOT and the rules of what may be reached
under it, `source` is the one door to the native load and the safe writer,
`loads` keeps the loads and makes the saves, `guard` checks every request,
`routes` answers them, `server` runs uvicorn; `static/` holds the page
itself, plain HTML, CSS and JavaScript modules with nothing to build.
"""

from __future__ import annotations

from pathlib import Path
from typing import Optional

from kivtool.view.paths import ViewError


def serve(path: Path, root: Optional[Path], palette: Optional[Path], port: int, browser: bool) -> int:
    """Serves PATH (an animation, or a folder shown as a gallery) under ROOT
    on 127.0.0.1:`port` (0 for a free one), opening it in a browser when
    `browser`, until interrupted; returns the exit status. Raises ViewError,
    naming the cause, when the viewer cannot start."""
    from kivtool.view import paths, server

    return server.serve(paths.prepare(path, root, palette), port, browser)


__all__ = ["ViewError", "serve"]
