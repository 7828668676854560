"""A progress bar for long work over many items (the frames of an import),
on a terminal only."""

from __future__ import annotations

import sys
import time
from typing import Any, Optional

# Seconds the work must take before its bar appears: short work shows none.
SHOWN_AFTER = 1.0


class ProgressBar:
    """A bar on standard error, counting `total` items, when standard error
    is a terminal; it appears once the work has taken SHOWN_AFTER seconds
    and is removed when closed, so that what the command prints stays as
    it is. Elsewhere (a pipe, a file, the tests) it does nothing."""

    def __init__(self, total: int, description: str, unit: str = "frame") -> None:
        self.bar: Any = None
        self.started = time.monotonic()
        try:
            terminal = sys.stderr is not None and sys.stderr.isatty()
        except (AttributeError, ValueError):  # replaced, or closed
            terminal = False
        if terminal:
            from tqdm import tqdm  # type: ignore[import-untyped,unused-ignore]

            self.bar = tqdm(
                total=total,
                desc=description,
                unit=unit,
                file=sys.stderr,
                delay=SHOWN_AFTER,
                leave=False,
                dynamic_ncols=True,
            )

    def update(self, done: int = 1) -> None:
        if self.bar is not None:
            self.bar.update(done)

    def stage(self, description: str) -> None:
        """Names the work that follows the counted items, for work that
        cannot be counted (one call into the core)."""
        if self.bar is not None:
            # Shown at once if the bar is, else when it appears.
            self.bar.set_description(description, refresh=time.monotonic() - self.started >= SHOWN_AFTER)

    def close(self) -> None:
        if self.bar is not None:
            self.bar.close()
            self.bar = None

    def __enter__(self) -> ProgressBar:
        return self

    def __exit__(self, *exc_info: Optional[object]) -> None:
        self.close()
