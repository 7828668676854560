"""The guard of every request the viewer's server answers, and the
headers every answer carries.

Any web page the user opens can make their browser send requests to
127.0.0.1, so every request is checked before it reaches a handler:

- the `Host` header must name this server (127.0.0.1:PORT or localhost:PORT),
  so that a page of another site cannot reach it under a name of its own
  that resolves to 127.0.0.1;
- the request carries the secret token printed at start, in the URL the
  first time, then in an HttpOnly, SameSite=Strict cookie set by that
  answer (named after the port: cookies are shared by every port of a host);
- changes go by POST only, and a POST must come from this server's own page
  (its `Origin` header); request bodies are bounded;
- a path with encoded separators is refused (the rest of the path rules are
  kivtool.view.paths's);
- every answer tells the browser to take it as the type it is sent as and
  to show it in no other site's frame, and what the page may load.
"""

from __future__ import annotations

import hmac
from typing import Any, Awaitable, Callable, Dict, List, Optional, Tuple
from urllib.parse import parse_qs

from kivtool.view.paths import WINDOWS, Refused, Settings

MAX_BODY = 4 << 20  # a save names two numbers per frame; this holds hundreds of thousands


Scope = Dict[str, Any]
Receive = Callable[[], Awaitable[Dict[str, Any]]]
Send = Callable[[Dict[str, Any]], Awaitable[None]]


class Guard:
    """Checks every request (host, token, method and origin, path encoding,
    body size) before the application sees it."""

    def __init__(self, app: Any, settings: Settings) -> None:
        self.app = app
        self.settings = settings

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if scope["type"] != "http":
            if scope["type"] == "websocket":
                await send({"type": "websocket.close", "code": 1008})
                return
            await self.app(scope, receive, send)
            return
        headers = {name.decode("latin-1").lower(): value.decode("latin-1") for name, value in scope["headers"]}
        refusal = self.check(scope, headers)
        if refusal is not None:
            await plain(secured(send, []), refusal.status, refusal.reason)
            return
        extra: List[Tuple[bytes, bytes]] = []
        if query_token(scope) is not None:
            cookie = f"{self.settings.cookie}={self.settings.token}; HttpOnly; SameSite=Strict; Path=/"
            extra.append((b"set-cookie", cookie.encode("latin-1")))
        await self.app(scope, receive, secured(send, extra))

    def check(self, scope: Scope, headers: Dict[str, str]) -> Optional[Refused]:
        settings = self.settings
        if headers.get("host") not in (f"127.0.0.1:{settings.port}", f"localhost:{settings.port}"):
            return Refused(403, "forbidden: this server answers to 127.0.0.1 and localhost only")
        if not self.has_token(scope, headers):
            return Refused(403, "forbidden: open the address kivtool view printed, with its token")
        method = scope["method"]
        if method not in ("GET", "HEAD", "POST"):
            return Refused(405, "method not allowed")
        if method == "POST" and headers.get("origin") not in settings.origins:
            return Refused(403, "forbidden: changes are accepted from this server's own page only")
        raw = scope.get("raw_path") or scope["path"].encode("utf-8")
        lowered = raw.lower()
        # A backslash is a character of a name on POSIX, a separator on Windows.
        if b"%2f" in lowered or b"%00" in lowered or (WINDOWS and (b"%5c" in lowered or b"\\" in raw)):
            return Refused(403, "forbidden: encoded separators in a path")
        length = headers.get("content-length")
        if length is not None and (not length.isdigit() or int(length) > MAX_BODY):
            return Refused(413, "request body too large")
        return None

    def has_token(self, scope: Scope, headers: Dict[str, str]) -> bool:
        expected = self.settings.token.encode()
        token = query_token(scope)
        if token is not None:
            return hmac.compare_digest(token.encode(), expected)
        for part in headers.get("cookie", "").split(";"):
            name, _, value = part.strip().partition("=")
            if name == self.settings.cookie:
                return hmac.compare_digest(value.encode("latin-1"), expected)
        return False


# What every answer says to the browser: take it as the type it is sent as
# (a body is never guessed into a script or a page), and show it in no
# other site's frame (no page can overlay the editor to steer clicks). The
# page may reach this server only, for its own scripts, styles and API
# calls (the icon is an empty data: address); every other answer may load
# nothing at all.
PAGE_POLICY = (
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'"
)
API_POLICY = "default-src 'none'; frame-ancestors 'none'"


def security_headers(headers: List[Tuple[bytes, bytes]]) -> List[Tuple[bytes, bytes]]:
    """The headers added to an answer with `headers`: the page's policy for
    the HTML page, the API's for everything else."""
    kind = next((value for name, value in headers if name.lower() == b"content-type"), b"")
    policy = PAGE_POLICY if kind.split(b";")[0].strip() == b"text/html" else API_POLICY
    return [(b"x-content-type-options", b"nosniff"), (b"content-security-policy", policy.encode("ascii"))]


def secured(send: Send, extra: List[Tuple[bytes, bytes]]) -> Send:
    """`send` adding the security headers, and `extra`, to the answer's start."""

    async def send_secured(message: Dict[str, Any]) -> None:
        if message["type"] == "http.response.start":
            headers = list(message.get("headers", []))
            message = dict(message, headers=headers + security_headers(headers) + extra)
        await send(message)

    return send_secured


def query_token(scope: Scope) -> Optional[str]:
    values = parse_qs(scope.get("query_string", b"").decode("latin-1")).get("token")
    return values[0] if values else None


async def plain(send: Send, status: int, text: str) -> None:
    body = (text + "\n").encode("utf-8")
    await send(
        {
            "type": "http.response.start",
            "status": status,
            "headers": [(b"content-type", b"text/plain; charset=utf-8"), (b"content-length", str(len(body)).encode())],
        }
    )
    await send({"type": "http.response.body", "body": body})
