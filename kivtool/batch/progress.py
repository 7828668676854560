"""What a batch shows as files are done."""

from __future__ import annotations

import sys
from typing import Any

from kivtool.batch.worker import FileResult
from kivtool.text import printable


class Progress:
    """A progress bar (count, rate, time left) on a terminal, one plain line
    per file otherwise; called with each file's result as it is done."""

    def __init__(self, total: int, stream_is_terminal: bool) -> None:
        self.bar: Any = None
        if stream_is_terminal:
            from tqdm import tqdm  # type: ignore[import-untyped,unused-ignore]

            self.bar = tqdm(total=total, unit="file", file=sys.stderr, dynamic_ncols=True)

    def __call__(self, result: FileResult, done: int, total: int) -> None:
        if self.bar is None:
            status = "ok" if result.error is None else f"failed: {result.error}"
            print(printable(f"[{done}/{total}] {result.source}: {status}"), flush=True)
            return
        if result.error is not None:
            self.bar.write(printable(f"failed: {result.error}"), file=sys.stderr)
        self.bar.update(1)

    def close(self) -> None:
        """Ends the bar, also when the batch stopped before its end, so that
        the summary starts on a line of its own."""
        if self.bar is not None:
            self.bar.close()
