"""Why a file could not be written, as the file system tells it.

The core's file replacement reports a write cut short as "could not be
written in full" without the system's cause, and a file it cannot create on
a read-only file system as a missing folder or a read-only file. Asked once
the write has failed, the file system itself says which it was: mounted
read-only (EROFS), or out of space or of file entries (ENOSPC). Other
failures keep the core's words.
"""

from __future__ import annotations

import errno
import os
from typing import Optional, Tuple, Union

# The errors the core raises with a reason that a full or read-only file
# system also produces.
GUESSED = (errno.EIO, errno.ENOENT, errno.EACCES, errno.EPERM)


def explained(error: OSError, target: Union[str, bytes, "os.PathLike[str]"], size: int) -> OSError:
    """`error`, raised replacing the file `target` by `size` bytes, with the
    file system's cause where the core's reason is a guess; else `error`."""
    if error.errno not in GUESSED:
        return error
    folder = os.path.dirname(os.path.realpath(os.fsdecode(target)))
    cause = file_system_cause(folder, size)
    if cause is None:
        return error
    number, reason = cause
    return OSError(number, reason, error.filename)


def file_system_cause(folder: str, size: int) -> Optional[Tuple[int, str]]:
    """(errno, reason) when the file system of `folder` is read-only, or has
    less space left than `size` bytes or no file entry left; None when it
    has room (or cannot be asked)."""
    try:
        status = os.statvfs(folder) if hasattr(os, "statvfs") else None
    except OSError:
        status = None
    if status is not None and status.f_flag & getattr(os, "ST_RDONLY", 1):
        return errno.EROFS, "cannot be written: read-only file system"
    # File systems without a count of file entries report 0 of 0.
    if status is not None and status.f_files > 0 and status.f_favail == 0:
        return errno.ENOSPC, "cannot be written: no space left on device (no file entry left)"
    import shutil

    try:
        free = shutil.disk_usage(folder).free
    except OSError:
        return None
    # The blocks a file of `size` bytes takes, and those that map them.
    if free < size + size // 64 + (64 << 10):
        return errno.ENOSPC, "could not be written in full: no space left on device"
    return None
