"""The kivtool command line: parses the words it is given and runs the verb
they name.

Each verb lives in its own module under `kivtool.commands` (the table
`commands_dict` names them); this module builds the parser, hands the chosen
verb's module its part of it, and turns what a verb raises into one line
and an exit status.
"""

from __future__ import annotations

import sys

import kivtool
from kivtool.commands import commands_dict

# This module is the program's entry point, and Ctrl-C can come while it
# starts as well as at any later moment. Everything the tool imports beyond
# the two tiny modules above (argparse, the verbs' modules, the workers'
# fork server) is imported inside main(), where the interrupt is met by the
# handler that prints one line; imported here, an interrupt in the first
# tenth of a second would end the program with a traceback.
#
# Every start of the tool imports this module: what is imported for typing
# alone would cost `kivtool info` a tenth of its time.
TYPE_CHECKING = False
if TYPE_CHECKING:
    import argparse
    from typing import Any, List, Optional, Sequence

# Modules the tool needs beyond the standard library, with the package that brings each.
REQUIRED_MODULES = [
    ("pykiv", "pykiv"),
    ("PIL", "Pillow"),
    ("png", "pypng"),
    ("numpy", "numpy"),
    ("tqdm", "tqdm"),
    ("pebble", "pebble"),
]


DESCRIPTION = (
    "Look at Harbek animation files (.kiv), export them as PNG frames, sprite "
    "sheets or animated images, and convert whole game folders."
)


class Terminated(KeyboardInterrupt):
    """SIGTERM, raised wherever the tool is, so that it stops the way it
    stops on Ctrl-C: output files whole or absent, workers ended."""


# Exit statuses of a program stopped by SIGINT and SIGTERM, as shells
# report them (128 + the signal's number, the same on every system).
INTERRUPTED_STATUS = 128 + 2


TERMINATED_STATUS = 128 + 15


def raise_terminated(signum: int, frame: object) -> None:
    raise Terminated()


def missing_modules() -> List[str]:
    """The packages of REQUIRED_MODULES that cannot be imported; found
    without importing them, which would slow every start."""
    from importlib.util import find_spec

    missing = []
    for module, package in REQUIRED_MODULES:
        try:
            found = sys.modules.get(module, True) is not None and find_spec(module) is not None
        except (ImportError, ValueError):
            found = False
        if not found:
            missing.append(package)
    return missing


def chosen_verb(argv: Optional[Sequence[str]] = None) -> Optional[str]:
    """The verb `argv` names, if any: before it come only the options that
    take no value."""
    words = list(sys.argv[1:] if argv is None else argv)
    return next((word for word in words if not word.startswith("-")), None)


def build_parser(argv: Optional[Sequence[str]] = None) -> argparse.ArgumentParser:
    """The parser for `argv`. Only the verb that `argv` names gets its
    options: declaring a verb's options imports the modules it works with,
    which would slow every other verb's start. Every verb is listed."""
    from importlib import import_module

    from kivtool.commands.base import PROG, Parser

    parser = Parser(prog=PROG, description=DESCRIPTION)

    parser.add_argument("--version", action="version", version=f"{PROG} {kivtool.__version__}")
    # Naming the program spares argparse working it out with a help
    # formatter, which would import shutil to measure the terminal.
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=Parser, prog=PROG)
    commands.required = True
    chosen = chosen_verb(argv)
    for name, command in commands_dict.items():
        verb = commands.add_parser(name, help=command.summary)
        if name == chosen:
            import_module(command.module_path).add_command(verb)
    return parser


def stopped(message: str) -> None:
    """The line of a command stopped by a signal: written without the
    modules of the tool's other messages, which may not be imported yet."""
    try:
        sys.stderr.write(f"kivtool: {message}\n")
        sys.stderr.flush()
    except (OSError, ValueError, RuntimeError):  # no standard error, or a write of it interrupted
        pass


def interruption(error: BaseException) -> Optional[KeyboardInterrupt]:
    """The interrupt among the causes of `error`, if any."""
    seen: set[int] = set()
    cause: Optional[BaseException] = error
    while cause is not None and id(cause) not in seen:
        if isinstance(cause, KeyboardInterrupt):
            return cause
        seen.add(id(cause))
        cause = cause.__cause__ or cause.__context__
    return None


def report_stop(stop: KeyboardInterrupt) -> int:
    if isinstance(stop, Terminated):
        stopped("stopped by SIGTERM")
        return TERMINATED_STATUS
    stopped("interrupted")
    return INTERRUPTED_STATUS


def interrupt_main(signum: int) -> None:
    """Sends `signum` to the main thread, which it wakes from a wait."""
    import signal
    import threading

    if hasattr(signal, "pthread_kill"):
        signal.pthread_kill(threading.main_thread().ident, signum)  # type: ignore[arg-type]
        return
    import _thread

    try:
        _thread.interrupt_main(signal.Signals(signum))
    except TypeError:  # Python 3.9: SIGINT alone
        _thread.interrupt_main()


def interrupts_kept(hook: Any) -> Any:
    """sys.unraisablehook `hook`, except for an interrupt: Python reports
    one that comes while it runs code whose exceptions cannot be raised (a
    weak reference's callback as a module is imported, a finalizer) as
    "Exception ignored", with a traceback, and goes on as if the key had
    not been pressed. The signal comes again instead, a moment later (the
    hook's own code would be interrupted by it at once), for its handler to
    stop the command where exceptions can be raised."""

    def unraisable(info: Any) -> None:
        if not isinstance(info.exc_value, KeyboardInterrupt):
            hook(info)
            return
        import threading

        signum = 15 if isinstance(info.exc_value, Terminated) else 2  # SIGTERM, SIGINT
        again = threading.Timer(0.01, interrupt_main, (signum,))
        again.daemon = True
        again.start()

    return unraisable


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Runs one kivtool command; returns the exit status."""
    previous = None
    hook = sys.unraisablehook
    try:
        sys.unraisablehook = interrupts_kept(hook)
        # SIGTERM stops the command as Ctrl-C does from its start on.
        import signal

        if hasattr(signal, "SIGTERM"):
            try:
                previous = signal.signal(signal.SIGTERM, raise_terminated)
            except ValueError:  # not the main thread: SIGTERM keeps its meaning
                pass
        return run(argv)
    except KeyboardInterrupt as stop:
        return report_stop(stop)
    except Exception as error:
        # Python 3.11 wraps an interrupt that comes while a class is made
        # (as a module is imported) in a RuntimeError.
        wrapped = interruption(error)
        if wrapped is None:
            raise
        return report_stop(wrapped)
    finally:
        sys.unraisablehook = hook
        if previous is not None:
            signal.signal(signal.SIGTERM, previous)


def run(argv: Optional[Sequence[str]]) -> int:
    """main()'s work, every import included; a signal that stops it is
    reported by main()."""
    from importlib import import_module

    from kivtool.commands.base import INSTALL_HINT, ToolError, fail

    command = commands_dict.get(chosen_verb(argv) or "")
    if command is not None and command.start_path:
        import_module(command.start_path).start_early()
    missing = missing_modules()
    if missing:
        fail(f"needs {', '.join(missing)}, which are not installed; install them with: {INSTALL_HINT}")
        return 1
    parser = build_parser(argv)
    try:
        args = parser.parse_args(argv)
    except SystemExit as stop:  # --help, --version and usage errors
        return stop.code if isinstance(stop.code, int) else 1
    try:
        status: int = args.run(args)
        return status
    except ToolError as error:
        fail(str(error))
        return 1
    except MemoryError:
        fail("stopped: not enough memory (a limit set on this process, or the machine's)")
        return 1
    except BrokenPipeError:  # the reader of our output went away (`kivtool info x | head`)
        import os

        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return 1
