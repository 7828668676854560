"""The viewer's web server: the application (kivtool.view.routes) served
by uvicorn on 127.0.0.1 until Ctrl-C, its address printed and opened in a
browser. The checks of every request are kivtool.view.guard's."""

from __future__ import annotations

import logging
import os
import socket
import subprocess
import sys
import threading
from typing import Any, Dict, Optional

from kivtool.view.loads import SAVING
from kivtool.view.paths import Settings, ViewError, shown
from kivtool.view.routes import make_app

# The server library's messages go to standard error, warnings and worse
# only: standard output carries the address line alone.
LOGGING: Dict[str, Any] = {
    "version": 1,
    "disable_existing_loggers": False,
    "formatters": {"plain": {"format": "kivtool view: %(message)s"}},
    "handlers": {"stderr": {"class": "logging.StreamHandler", "formatter": "plain", "stream": "ext://sys.stderr"}},
    "loggers": {
        name: {"handlers": ["stderr"], "level": "WARNING", "propagate": False}
        for name in ("uvicorn", "uvicorn.error", "uvicorn.access")
    },
}


# Seconds a connection may take to send a whole request (its head and its
# body), counted from its opening or from the end of the previous answer.
# The page's requests are small and come from this machine at once; a
# client that sends a byte at a time (holding the server's connections
# open, as a slow-request attack does) is dropped. uvicorn has no such
# limit: its keep-alive timeout ends a connection that sends nothing, not
# one that sends slowly.
REQUEST_TIMEOUT = 5.0


def request_timed_protocol() -> Any:
    """uvicorn's HTTP protocol (h11's parser, which uvicorn always brings)
    with REQUEST_TIMEOUT on each request."""
    import h11
    from uvicorn.protocols.http.h11_impl import H11Protocol

    class RequestTimedProtocol(H11Protocol):  # type: ignore[misc,unused-ignore]
        request_timer: Any = None

        def connection_made(self, transport: Any) -> None:
            super().connection_made(transport)
            self.start_request_timer()

        def data_received(self, data: bytes) -> None:
            super().data_received(data)
            self.stop_request_timer_if_received()

        def on_response_complete(self) -> None:
            super().on_response_complete()
            if not self.transport.is_closing():  # kept alive for another request
                self.start_request_timer()
                self.stop_request_timer_if_received()  # one that came with the last

        def connection_lost(self, exc: Optional[Exception]) -> None:
            self.stop_request_timer()
            super().connection_lost(exc)

        def start_request_timer(self) -> None:
            self.stop_request_timer()
            self.request_timer = self.loop.call_later(REQUEST_TIMEOUT, self.request_too_slow)

        def stop_request_timer(self) -> None:
            if self.request_timer is not None:
                self.request_timer.cancel()
                self.request_timer = None

        def stop_request_timer_if_received(self) -> None:
            # IDLE: the request's head is not all there; SEND_BODY: its
            # body is not. Any other state: received whole, or the
            # connection is ending.
            if self.conn.their_state not in (h11.IDLE, h11.SEND_BODY):
                self.stop_request_timer()

        def request_too_slow(self) -> None:
            self.request_timer = None
            if not self.transport.is_closing():
                self.transport.close()

    return RequestTimedProtocol


def listen(port: int) -> socket.socket:
    # Made as TCP by name: the event loop sets TCP_NODELAY on the
    # connections of a socket whose protocol is IPPROTO_TCP only, and
    # without it every keep-alive request waits for delayed ACKs.
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM, socket.IPPROTO_TCP)
    try:
        sock.bind(("127.0.0.1", port))
        # Listening before the address is printed: a browser that comes
        # at once waits in the queue instead of being turned away.
        sock.listen(128)
    except OSError as error:
        sock.close()
        raise ViewError(f"port {port}: cannot listen on 127.0.0.1: {error.strerror or error}") from None
    return sock


def open_browser(url: str) -> bool:
    """Opens `url` in a graphical browser; False when there is none to open
    (no display). Never a browser that would take over the terminal."""
    if sys.platform == "win32":
        os.startfile(url)  # type: ignore[attr-defined,unused-ignore]
        return True
    if sys.platform == "darwin":
        commands = [["open", url]]
    else:
        if not (os.environ.get("DISPLAY") or os.environ.get("WAYLAND_DISPLAY")):
            return False
        commands = [
            [name, url]
            for name in ("xdg-open", "x-www-browser", "firefox", "chromium", "chromium-browser", "google-chrome")
        ]
    for command in commands:
        try:
            subprocess.Popen(
                command,
                stdin=subprocess.DEVNULL,
                stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL,
                start_new_session=True,
            )
            return True
        except OSError:
            continue
    return False


def serve(settings: Settings, port: int, browser: bool) -> int:
    """Serves until interrupted; returns the exit status."""
    import uvicorn

    sock = listen(port)
    settings.port = sock.getsockname()[1]
    config = uvicorn.Config(
        make_app(settings),
        http=request_timed_protocol(),
        log_config=LOGGING,
        log_level="warning",
        access_log=False,
        lifespan="off",
        server_header=False,
        timeout_graceful_shutdown=1,
    )
    server = uvicorn.Server(config)
    # Requests cut short by Ctrl-C are cancelled; that is no error to report.
    logging.getLogger("uvicorn.error").addFilter(lambda record: not server.should_exit)
    print(f"kivtool view: {settings.url} (root folder: {shown(settings.root)})", flush=True)
    if browser and not open_browser(settings.url):
        print("kivtool view: no graphical display; open the address above in a browser", file=sys.stderr)
    try:
        server.run(sockets=[sock])
    except KeyboardInterrupt:
        pass
    finally:
        sock.close()
    # A load still running in a worker thread cannot be stopped, and the
    # interpreter would wait for it at exit. Saves are waited for (a save
    # replaces its file in one step, so it is never left half written);
    # then the process ends without waiting for the rest.
    if SAVING.acquire(timeout=10):
        SAVING.release()
    main = threading.main_thread()
    if any(thread.is_alive() and not thread.daemon and thread is not main for thread in threading.enumerate()):
        sys.stdout.flush()
        sys.stderr.flush()
        os._exit(0)
    return 0
