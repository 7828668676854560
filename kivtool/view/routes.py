"""The viewer's web application: its routes (the page, its files, and the
API the page calls) over what kivtool.view.loads loads and saves, each
request checked first by kivtool.view.guard."""

from __future__ import annotations

import json
import os
from pathlib import Path
from typing import Any, Awaitable, Callable, Dict, List, Optional, Tuple

from kivtool import _core
from kivtool.animation import Animation
from kivtool.view import reasons, source
from kivtool.view.guard import MAX_BODY, Guard
from kivtool.view.loads import Changed, Loads, describe, save_placement
from kivtool.view.paths import (
    PALETTE_SUFFIX,
    Refused,
    Settings,
    encoded_rel,
    list_animations,
    list_palettes,
    request_rel,
    resolve,
)
from kivtool.view.reasons import Reason

STATIC = Path(__file__).parent / "static"
# The page's files, each served with its type: the entry module (main.js)
# imports the others.
SCRIPTS = (
    "main.js",
    "api.js",
    "animation.js",
    "gallery.js",
    "player.js",
    "stage.js",
    "panels.js",
    "editing.js",
    "page.js",
)
STATIC_FILES = {"view.css": "text/css", **{name: "text/javascript" for name in SCRIPTS}}
STATUS_BATCH = 200


def limits() -> Dict[str, List[int]]:
    """The ranges of the values an edit changes, as the format holds them:
    the page keeps its edits within these."""
    return {"speed": [0, _core.SPEED_MAX], "offset": [_core.OFFSET_MIN, _core.OFFSET_MAX]}


def parse_placement(body: bytes) -> Tuple[str, int, List[Tuple[int, int]], Optional[str]]:
    try:
        request = json.loads(body)
        digest = request["digest"]
        speed = request["speed"]
        offsets = [(pair[0], pair[1]) for pair in request["offsets"]]
        target = request.get("target")
    # RecursionError: arrays nested deeper than the parser goes.
    except (ValueError, KeyError, TypeError, IndexError, RecursionError):
        raise Refused(400, "not a placement: digest, speed and offsets expected") from None
    numbers = [speed] + [value for pair in offsets for value in pair]
    if not isinstance(digest, str) or any(type(value) is not int for value in numbers):
        raise Refused(400, "speed and offsets must be whole numbers")
    if not 0 <= speed <= _core.SPEED_MAX:
        raise Refused(400, f"speed {speed} does not fit (0 to {_core.SPEED_MAX})")
    low, high = _core.OFFSET_MIN, _core.OFFSET_MAX
    if any(not low <= value <= high for value in numbers[1:]):
        raise Refused(400, f"an offset does not fit ({low} to {high})")
    if target is not None and not isinstance(target, str):
        raise Refused(400, "target must be a path")
    return digest, speed, offsets, target


def make_app(settings: Settings) -> Any:
    from starlette.applications import Starlette
    from starlette.concurrency import run_in_threadpool
    from starlette.convertors import Convertor, register_url_convertor
    from starlette.requests import ClientDisconnect, Request
    from starlette.responses import FileResponse, JSONResponse, Response, StreamingResponse
    from starlette.routing import Route

    class AnyPath(Convertor[str]):
        # Any decoded path, newlines included; the handlers take the name
        # itself from the raw path (see request_rel).
        regex = r"[\s\S]*"

        def convert(self, value: str) -> str:
            return value

        def to_string(self, value: str) -> str:
            return value

    register_url_convertor("anypath", AnyPath())

    class Json(JSONResponse):
        # Names that are not UTF-8 hold lone surrogates: written as \u
        # escapes, which the page reads back into the same code units.
        def render(self, content: Any) -> bytes:
            return json.dumps(content, ensure_ascii=True, allow_nan=False, separators=(",", ":")).encode("ascii")

    loads = Loads(settings)
    no_store = {"cache-control": "no-store"}

    def refused(refusal: Refused) -> Response:
        answer: Dict[str, Any] = refusal.answer()
        if isinstance(refusal, Changed):
            answer["conflict"] = True  # the page offers to reload or to save under another name
        return Json(answer, status_code=refusal.status, headers=no_store)

    def guarded(handler: Callable[[Request], Response]) -> Callable[[Request], Awaitable[Response]]:
        # Loads and saves do file and native work: off the event loop.
        async def endpoint(request: Request) -> Response:
            try:
                return await run_in_threadpool(handler, request)
            except Refused as refusal:
                return refused(refusal)

        return endpoint

    def rel_of(request: Request) -> str:
        kind = request.url.path.split("/")[2]
        return request_rel(request.scope, f"/api/{kind}/")

    async def page(request: Request) -> Response:
        return FileResponse(STATIC / "index.html", media_type="text/html", headers=no_store)

    async def static(request: Request) -> Response:
        name = request.path_params["name"]
        if name not in STATIC_FILES:
            return refused(Refused(404, "no such file"))
        return FileResponse(STATIC / name, media_type=STATIC_FILES[name], headers=no_store)

    def session(request: Request) -> Response:
        return Json(
            {
                "root": settings.root,
                "start": settings.start,
                "folder": settings.start_is_folder,
                "palette": settings.palette,
                "limits": limits(),
            },
            headers=no_store,
        )

    def listing(request: Request) -> Response:
        rel = rel_of(request)
        folder = resolve(settings, rel, folder=True)
        return Json({"folder": rel, "files": list_animations(settings, folder)}, headers=no_store)

    def statuses(request: Request) -> Response:
        """Why each file of a stretch of a folder's listing cannot be shown."""
        rel = rel_of(request)
        folder = resolve(settings, rel, folder=True)
        try:
            start = int(request.query_params.get("start", "0"))
            count = min(STATUS_BATCH, int(request.query_params.get("count", str(STATUS_BATCH))))
        except ValueError:
            raise Refused(400, "start and count must be whole numbers") from None
        files = list_animations(settings, folder)[max(0, start) : max(0, start) + max(0, count)]
        for entry in files:
            if "reason" not in entry:
                entry["reason"] = loads.reason(os.path.join(settings.root, *entry["path"].split("/")))
        return Json({"files": files}, headers=no_store)

    def chosen_palette(request: Request) -> str:
        """The palette the page previews with (`palette=`, a path under
        ROOT written as the page writes paths): canonical, and a game
        palette by its content; "" for the animation's own."""
        value = request.query_params.get("palette", "")
        if not value:
            return ""
        rel = encoded_rel(value.encode("utf-8", "surrogateescape"))
        path = resolve(settings, rel, suffix=PALETTE_SUFFIX)
        reason = source.palette_reason(settings.root, path)
        if reason is not None:
            raise Refused(422, Reason(reasons.OF_FILE, path=rel, because=reason))
        return path

    def palettes(request: Request) -> Response:
        return Json({"palettes": list_palettes(settings)}, headers=no_store)

    def animation(request: Request) -> Response:
        rel = rel_of(request)
        outcome = loads.load(resolve(settings, rel), chosen_palette(request))
        return Json(describe(settings, rel, outcome), headers=no_store)

    def exact_load(request: Request) -> Animation:
        rel = rel_of(request)
        digest = request.query_params.get("digest", "")
        return loads.exact(rel, resolve(settings, rel), digest, chosen_palette(request))

    def rgba(request: Request) -> Response:
        # Frame by frame: a request holds one frame's copy at a time.
        animation = exact_load(request)
        return StreamingResponse(source.all_rgba(animation), media_type="application/octet-stream", headers=no_store)

    def indices(request: Request) -> Response:
        animation = exact_load(request)
        return StreamingResponse(source.all_indices(animation), media_type="application/octet-stream", headers=no_store)

    async def save(request: Request) -> Response:
        body = bytearray()
        try:
            async for chunk in request.stream():
                body += chunk
                if len(body) > MAX_BODY:
                    return refused(Refused(413, "request body too large"))
        except ClientDisconnect:  # gone before its body was whole (or dropped as too slow): nothing is saved
            return refused(Refused(400, "the request ended before its body"))
        try:
            return await run_in_threadpool(write_placement, rel_of(request), bytes(body))
        except Refused as refusal:
            return refused(refusal)

    def write_placement(rel: str, body: bytes) -> Response:
        digest, speed, offsets, target = parse_placement(body)
        saved = save_placement(settings, loads, rel, digest, speed, offsets, target)
        return Json({"saved": saved.rel, "digest": saved.digest, "summary": saved.summary}, headers=no_store)

    routes = [
        Route("/", page),
        Route("/static/{name}", static),
        Route("/api/session", guarded(session)),
        Route("/api/palettes", guarded(palettes)),
        Route("/api/list/{rel:anypath}", guarded(listing)),
        Route("/api/statuses/{rel:anypath}", guarded(statuses)),
        Route("/api/animation/{rel:anypath}", guarded(animation)),
        Route("/api/rgba/{rel:anypath}", guarded(rgba)),
        Route("/api/indices/{rel:anypath}", guarded(indices)),
        Route("/api/save/{rel:anypath}", save, methods=["POST"]),
    ]
    return Guard(Starlette(routes=routes), settings)
