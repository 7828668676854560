"""`kivtool check`: what is wrong with animation files, one line per problem,
for files and every animation under folders."""

from __future__ import annotations

import argparse
import os
from typing import List

from kivtool.check import Checked, check_file, files_of
from kivtool.commands.base import ToolError, set_text
from kivtool.commands.options import add_palette_option, path_argument
from kivtool.text import printable

CHECK_DESCRIPTION = """\
Reads each animation file named, and every *.kiv file under each folder
named, as the game would, and prints one line per problem: a file cut short
(the game shows what is missing as empty frames), a frame table that cannot
be read, frames painting indices beyond the palette's colours, a palette that
cannot be found or read, a file that cannot be read at all. Bytes after the
last frame are shown as a note: the game does not read them. The exit status
is 1 when any problem was found, else 0."""


def add_command(parser: argparse.ArgumentParser) -> None:
    set_text(
        parser,
        description=CHECK_DESCRIPTION,
        formatter_class=argparse.RawDescriptionHelpFormatter,
        epilog="example: kivtool check game/anim",
    )
    parser.add_argument("paths", metavar="PATH", type=path_argument, nargs="+", help="animation files or folders")
    add_palette_option(parser)
    parser.add_argument("--json", action="store_true", help="print one JSON list, an object per file")
    parser.set_defaults(run=run)


def run(args: argparse.Namespace) -> int:
    results: List[Checked] = []
    for path in args.paths:
        if not os.path.lexists(path):
            raise ToolError(f"{path}: no such file or folder")
        for item in files_of(path):
            results.append(item if isinstance(item, Checked) else check_file(item, args.palette))
    if args.json:
        import json

        print(json.dumps([result.as_json() for result in results], indent=2))
    else:
        for result in results:
            for problem in result.problems:
                print(printable(f"{result.path}: {problem}"))
            for note in result.notes:
                print(printable(f"{result.path}: note: {note}"))
    return 1 if any(result.problems for result in results) else 0
