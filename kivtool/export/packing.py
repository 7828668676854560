"""Packing the frames of a sprite sheet: rectangles placed without overlap
in as small an image as the packer finds."""

from __future__ import annotations

import bisect
import heapq
from typing import Dict, List, Optional, Tuple


def pack(sizes: List[Tuple[int, int]]) -> Tuple[Tuple[int, int], List[Tuple[int, int]]]:
    """Places rectangles of `sizes` (all non-empty) without overlap in as
    small a sheet as the packer finds; returns the sheet size and each
    rectangle's top-left corner, in the order given."""
    area = sum(w * h for w, h in sizes)
    widest = max(w for w, _ in sizes)
    # Sheets of a few widths around the square root of the area are filled;
    # the smallest is kept, of equal areas the squarer one.
    side = area**0.5
    best: Optional[Tuple[Tuple[int, int], Tuple[int, int], List[Tuple[int, int]]]] = None
    for width in sorted({max(widest, round(side * factor)) for factor in (1.0, 1.1, 1.25, 1.5, 2.0)}):
        size, places = fill_width(sizes, width)
        score = (size[0] * size[1], abs(size[0] - size[1]))
        if best is None or score < best[0]:
            best = (score, size, places)
    assert best is not None
    return best[1], best[2]


def fill_width(sizes: List[Tuple[int, int]], width: int) -> Tuple[Tuple[int, int], List[Tuple[int, int]]]:
    """Places every rectangle in a sheet `width` wide (at least the widest
    rectangle) and as tall as it takes; returns the size used and the
    corners.

    The packer is best fit on a skyline: the top edge of what has been
    placed is a row of level segments, and the lowest segment (the leftmost
    of equal ones) gets the widest rectangle left that fits in it, the
    tallest of equal widths, at its left end. A segment that no rectangle
    fits is raised to the lower of its neighbours and joins it. Each step
    takes time that grows with the logarithm of the number of rectangles, so
    the whole grows little faster than their number."""
    # The rectangles left, by width: the widths in order, and for each the
    # rectangles of that width, the tallest last.
    by_width: Dict[int, List[Tuple[int, int]]] = {}
    for rectangle, (w, h) in enumerate(sizes):
        by_width.setdefault(w, []).append((h, rectangle))
    for group in by_width.values():
        group.sort()
    widths = sorted(by_width)
    # The skyline: segment starts left to right, each one's level and width;
    # and a heap of (level, start) that holds every segment, among entries
    # of segments since changed, which are passed over.
    starts = [0]
    level = {0: 0}
    span = {0: width}
    lowest = [(0, 0)]
    places = [(0, 0)] * len(sizes)
    left = len(sizes)
    while left:
        y, x = heapq.heappop(lowest)
        if level.get(x) != y:
            continue
        gap = span[x]
        i = bisect.bisect_left(starts, x)
        k = bisect.bisect_right(widths, gap) - 1
        if k < 0:
            before = starts[i - 1] if i > 0 else None
            after = starts[i + 1] if i + 1 < len(starts) else None
            if after is None or (before is not None and level[before] <= level[after]):
                assert before is not None  # one segment spans the width, which fits every rectangle
                span[before] += gap
                del starts[i], level[x], span[x]
            else:
                level[x] = level[after]
                span[x] += span[after]
                del starts[i + 1], level[after], span[after]
                heapq.heappush(lowest, (level[x], x))
            continue
        w = widths[k]
        group = by_width[w]
        h, rectangle = group.pop()
        if not group:
            del widths[k]
        left -= 1
        places[rectangle] = (x, y)
        top = y + h
        if w < gap:
            rest = x + w
            starts.insert(i + 1, rest)
            level[rest], span[rest] = y, gap - w
            heapq.heappush(lowest, (y, rest))
        level[x], span[x] = top, w
        if i + 1 < len(starts) and level[starts[i + 1]] == top:
            after = starts[i + 1]
            span[x] += span[after]
            del starts[i + 1], level[after], span[after]
        if i > 0 and level[starts[i - 1]] == top:
            span[starts[i - 1]] += span[x]
            del starts[i], level[x], span[x]
        else:
            heapq.heappush(lowest, (top, x))
    used_width = max(x + w for (x, _), (w, _) in zip(places, sizes))
    used_height = max(y + h for (_, y), (_, h) in zip(places, sizes))
    return (used_width, used_height), places
