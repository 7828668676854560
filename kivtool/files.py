"""Output files that are whole or absent, also when the tool is stopped.

The core's file replacement does the writing (`kivtool._core.FileReplacement`,
the same as `KivF.save`): the new contents go to a file beside the target
and are renamed over it only once complete, a link stays a link and the file
it names gets the contents, the permission bits stay. An interrupt (Ctrl-C,
SIGTERM, a full disk) before the rename leaves the target as it was, the old
file or none, and the prepared file is removed.

How long a write waits for the disk depends on what is written. A file the
user made (an imported animation, a palette) is synced before and after its
rename, so that a power cut leaves the old file or the new one. Outputs that
can be made again from their sources (what export, batch, demo and palette
export write) are written inside `regenerable()`: each is still renamed into
place whole, but none is synced on its own; the scope syncs them all once,
when it ends. A power cut during such a command can leave some of its
outputs empty or missing; running it again makes them.

Two programs that write one file at once must not lose each other's work:
every writer takes the lock of the target's folder (`folder_lock`) for the
two moments of a write that touch the folder, making its file beside the
target and its last checks with the rename, never while it encodes,
verifies or waits for anything else. A writer whose new contents were made
from the file as it was (the viewer's save, `recolour a.kiv -o a.kiv`)
checks under that lock that the file still holds what it read, so no other
kivtool writer can land between that check and the rename.

What a command's output may replace at all (not an input of another kind,
not a file of another kind) is `kivtool.overwrite`'s: every command writes
its outputs through `overwrite.replace_file`, which checks that first and
then replaces the file here. The viewer's saves, beneath its root, come
here directly (`replace_file` with `root`).
"""

from __future__ import annotations

import errno
import os
import stat
import sys
from contextlib import contextmanager

from kivtool import _core

# `kivtool info` reads through here: what is imported for typing alone
# (pathlib, typing) would cost it more than its own work.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from pathlib import Path
    from typing import Callable, Iterator, List, Optional, Union

# Opened without waiting: a pipe opened for reading would wait for a writer
# before fstat could tell what it is.
_READ_FLAGS = os.O_RDONLY | getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_BINARY", 0)


# The outputs written inside the current `regenerable()` scope, or None
# outside any: then every replacement is synced on its own.
_unsynced: Optional[List[Union[str, bytes]]] = None


@contextmanager
def regenerable(sync: bool = True) -> Iterator[List[Union[str, bytes]]]:
    """A scope whose replacements are not synced one by one: the list it
    yields gathers the paths written (more may be added, such as those a
    worker process wrote), and all are synced together when the scope ends
    (`sync_written`), unless `sync` is false (a worker hands them to the
    process that syncs). Inside an enclosing scope, that one gathers and
    syncs. A failed sync at the end raises NotSynced, unless the scope is
    left by an exception already."""
    global _unsynced
    if _unsynced is not None:
        yield _unsynced
        return
    written: List[Union[str, bytes]] = []
    _unsynced = written
    try:
        yield written
    except BaseException:
        _unsynced = None
        if sync:
            try:
                sync_written(written)
            except NotSynced:
                pass  # what ended the scope is the error to report
        raise
    _unsynced = None
    if sync:
        sync_written(written)


def sync_written(paths: List[Union[str, bytes]]) -> None:
    """Brings the files at `paths`, written without a sync, to the disk:
    one sync of each file system they are on (Linux), or of each file and
    folder. Raises NotSynced naming the file that could not be synced."""
    if not paths:
        return
    try:
        _core.sync_written(paths)
    except OSError as error:
        name = os.fsdecode(error.filename) if error.filename is not None else "the outputs"
        raise NotSynced(f"{name}: written, but {error.strerror or error}") from None


class NotSynced(Exception):
    """Outputs written in place but not brought to the disk; the text names
    the file and the cause."""


# What a NotReadable is about.
MISSING = "missing"  # nothing by that name
FOLDER = "folder"
SPECIAL = "special"  # a pipe, a device, a socket
TOO_LARGE = "too large"
UNREADABLE = "unreadable"  # cannot be opened or read, or a name the system cannot take


class NotReadable(Exception):
    """A path that names no regular file that can be read: `path` as given,
    `reason`, what it is instead or why it cannot be read, and `cause`,
    which of the causes above it is, for a caller that words it otherwise.
    The text names the file and the cause."""

    def __init__(self, path: Union[str, bytes, Path], reason: str, cause: str = UNREADABLE) -> None:
        super().__init__(path, reason, cause)
        self.path = path
        self.reason = reason
        self.cause = cause

    @property
    def detail(self) -> str:
        """The system's words for a file that cannot be opened or read; ""
        for the other causes."""
        return self.reason if self.cause == UNREADABLE else ""

    def __str__(self) -> str:
        return f"{os.fsdecode(self.path)}: {self.reason}"


def open_regular(path: Union[str, Path], what: str, limit: Optional[int] = None) -> int:
    """A descriptor open for reading on `path`, refused unless the file it
    opened is a regular file (of at most `limit` bytes, when given): what it
    is is learnt from the opened file, so a name swapped between a check and
    the open cannot make the tool read a pipe (which waits for a writer) or
    a device (which can be endless). `what` names what the file should be
    ("an image"). Raises NotReadable."""
    try:
        descriptor = os.open(path, _READ_FLAGS)
    except FileNotFoundError:
        raise NotReadable(path, "no such file", MISSING) from None
    except OSError as error:
        if os.path.isdir(path):  # Windows refuses to open a folder at all
            raise NotReadable(path, f"is a folder, not {what}", FOLDER) from None
        raise NotReadable(path, f"cannot open: {error.strerror or error}") from None
    except (TypeError, ValueError):  # a NUL in the name
        raise NotReadable(path, "the file name is not valid text") from None
    try:
        status = os.fstat(descriptor)
        if stat.S_ISDIR(status.st_mode):
            raise NotReadable(path, f"is a folder, not {what}", FOLDER)
        if not stat.S_ISREG(status.st_mode):
            raise NotReadable(
                path, f"is not a regular file (a pipe or a device); {what} is read from files only", SPECIAL
            )
        if limit is not None and status.st_size > limit:
            raise NotReadable(
                path, f"is {status.st_size:,} bytes, more than the {limit:,} that {what} may have", TOO_LARGE
            )
    except BaseException:
        os.close(descriptor)
        raise
    return descriptor


def check_regular(path: Union[str, Path], what: str) -> None:
    """Refuses `path` (NotReadable) unless it names a regular file that can
    be opened, before a library that takes a path opens it."""
    os.close(open_regular(path, what))


def read_regular(path: Union[str, Path], what: str, limit: Optional[int] = None) -> bytes:
    """The contents of the regular file `path` (see open_regular). A file
    that grows past `limit` while it is read is refused too."""
    descriptor = open_regular(path, what, limit)
    try:
        with os.fdopen(descriptor, "rb", closefd=False) as file:
            data = file.read() if limit is None else file.read(limit + 1)
    except OSError as error:
        raise NotReadable(path, f"cannot read: {error.strerror or error}") from None
    finally:
        os.close(descriptor)
    if limit is not None and len(data) > limit:
        raise NotReadable(path, f"is more than the {limit:,} bytes that {what} may have", TOO_LARGE)
    return data


def replace_file(
    path: Union[str, bytes, Path],
    contents: bytes,
    check: Optional[Callable[[str], object]] = None,
    root: Union[str, bytes, Path] = "",
    before_rename: Optional[Callable[[], object]] = None,
) -> None:
    """Puts `contents` in place of `path` as a whole or not at all: they are
    written beside it, handed to `check` (as the name of a file holding
    them) when one is given, and renamed over `path` only once `check` has
    returned. `before_rename`, when given, runs under the folder's lock
    right before the rename (a check that the file is still the one the
    contents were made from); what it raises stops the write. With a `root`
    (the viewer's folder), `path` is taken relative to it and resolved
    beneath it: a link that leads out of it is not followed and a file with
    other hard links is refused. What `path` may replace is not checked here
    (a command's outputs come through `kivtool.overwrite.replace_file`).
    Raises OSError naming the cause, or what `check` or `before_rename`
    raises; `path` is then as it was, and a full or read-only disk is named
    as such where the core's reason is a guess. Inside `regenerable()`
    nothing is synced until the scope ends."""
    unsynced = _unsynced
    target = os.path.join(os.fsencode(root), os.fsencode(path)) if root else os.fspath(path)
    try:
        _replace(path, root, target, contents, check, before_rename, unsynced is None)
    except OSError as error:
        from kivtool.write_failure import explained

        raise explained(error, target, len(contents)) from None
    if unsynced is not None:
        # Absolute: the scope may end in another current folder.
        unsynced.append(os.path.abspath(target))


def _replace(
    path: Union[str, bytes, Path],
    root: Union[str, bytes, Path],
    target: Union[str, bytes],
    contents: bytes,
    check: Optional[Callable[[str], object]],
    before_rename: Optional[Callable[[], object]],
    synced: bool,
) -> None:
    with _core.FileReplacement(os.fspath(path), os.fspath(root), synced=synced) as replacement:
        # The file beside the target is made under the lock as well: while
        # one writer creates its temporary file and locks it, another that
        # finds that name taken may take it for one a killed writer left
        # and remove it, and the first would then go on with a name that
        # leads to someone else's file.
        with folder_lock(target):
            replacement.write(contents)
        if check is not None:
            replacement.verify(check)
        with folder_lock(target):
            if before_rename is not None:
                before_rename()
            replacement.commit()


# The lock of the folder a file is written in, held by every kivtool writer
# while it makes its file beside the target, and from its last checks
# through its rename. On POSIX systems it is
# flock on the folder itself, opened for reading: no file is made for it,
# and the system drops it with the process. Elsewhere (Windows, where a
# folder cannot be locked) it is a byte of a file in the user's temporary
# folder named after a hash of the folder's real path: outside the project,
# and one per folder written, not one per file. Where no lock can be had
# (a folder that cannot be opened for reading, a file system without locks)
# the write goes on without it: the checks before the rename still narrow
# the window to the rename itself.
if sys.platform == "win32":
    # What msvcrt.locking fails with while another holds the byte.
    _HELD = {errno.EACCES, errno.EDEADLK, getattr(errno, "EDEADLOCK", errno.EDEADLK)}

    def _take_lock(folder: Union[str, bytes]) -> Optional[int]:
        import hashlib
        import msvcrt
        import tempfile
        import time

        name = hashlib.sha256(os.fsencode(os.path.normcase(os.fsdecode(folder)))).hexdigest()[:32]
        lock_path = os.path.join(tempfile.gettempdir(), f"kivtool-{name}.lock")
        try:
            descriptor = os.open(lock_path, os.O_RDWR | os.O_CREAT | getattr(os, "O_BINARY", 0), 0o600)
        except OSError:
            return None
        try:
            while True:
                try:
                    # LK_LOCK would give up after ten seconds; tried again
                    # every few milliseconds, Ctrl-C still stops the wait.
                    msvcrt.locking(descriptor, msvcrt.LK_NBLCK, 1)  # type: ignore[attr-defined]
                    return descriptor
                except OSError as error:
                    if error.errno not in _HELD:
                        os.close(descriptor)
                        return None
                    time.sleep(0.005)
        except BaseException:
            os.close(descriptor)
            raise

    def _release_lock(descriptor: int) -> None:
        import msvcrt

        try:
            os.lseek(descriptor, 0, os.SEEK_SET)
            msvcrt.locking(descriptor, msvcrt.LK_UNLCK, 1)  # type: ignore[attr-defined]
        except OSError:
            pass  # the lock goes with the descriptor
        finally:
            os.close(descriptor)

else:

    def _take_lock(folder: Union[str, bytes]) -> Optional[int]:
        import fcntl

        try:
            descriptor = os.open(folder, os.O_RDONLY | getattr(os, "O_DIRECTORY", 0))
        except OSError:
            return None
        try:
            fcntl.flock(descriptor, fcntl.LOCK_EX)
        except OSError:  # a file system without locks
            os.close(descriptor)
            return None
        except BaseException:  # Ctrl-C while waiting
            os.close(descriptor)
            raise
        return descriptor

    def _release_lock(descriptor: int) -> None:
        os.close(descriptor)  # the last descriptor of the open folder: the lock goes


@contextmanager
def folder_lock(target: Union[str, bytes, Path]) -> Iterator[None]:
    """Holds the lock of the folder `target` is written in (the folder of
    the file it names once links are followed, where a replacement renames
    its new contents), waiting while another writer holds it. Another
    thread or process taking it waits too; taking it twice in one thread
    waits for ever: hold it for one step of one write only."""
    folder = os.path.dirname(os.path.realpath(os.fspath(target))) or os.curdir
    descriptor = _take_lock(folder)
    try:
        yield
    finally:
        if descriptor is not None:
            _release_lock(descriptor)
