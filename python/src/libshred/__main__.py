# SPDX-License-Identifier: MIT
"""python -m libshred: the shredder tool's common options, for an install
that has the Python package only.

Exit statuses as shredder's: 0 when everything named is gone (for
--dry-run: would be), 1 when anything failed or stayed, 2 for a bad
command line; stopped by a signal (Ctrl-C), 128 + its number. Every name
printed is quoted as shredder and coreutils quote names: in single
quotes, a name with a quote and nothing a shell reads in double quotes
in those, and a byte that is not a printable character as a $'\\ooo'
escape, so that no byte reaches the terminal raw and the text pastes
back into a shell as the same name.
"""

from __future__ import annotations

import argparse
import errno
import os
import signal
import sys
from typing import List, Optional, Sequence

from . import (
    EventKind,
    Reason,
    ShredError,
    __version__,
    shred,
    version,
    wipe_free_space,
)
from ._api import Event

PROGRAM = "python -m libshred"
EXIT_OK, EXIT_FAILED, EXIT_USAGE = 0, 1, 2
METHODS = ("quick", "dod3", "dod7", "gutmann", "custom")
_NAMED_ESCAPES = "abtnvfr"  # \a (7) to \r (13)


def _printable_runs(name: bytes) -> List[tuple[bool, bytes]]:
    """name cut into runs of printable characters and of other bytes."""
    runs: List[tuple[bool, bytes]] = []
    i = 0
    while i < len(name):
        length = _printable_at(name, i)
        printable = length > 0
        step = length if printable else 1
        if runs and runs[-1][0] == printable:
            runs[-1] = (printable, runs[-1][1] + name[i:i + step])
        else:
            runs.append((printable, name[i:i + step]))
        i += step
    return runs


def _printable_at(name: bytes, i: int) -> int:
    byte = name[i]
    if 0x20 <= byte < 0x7F:
        return 1
    if byte < 0x80:
        return 0
    for length in (2, 3, 4):
        try:
            character = name[i:i + length].decode("utf-8")
        except UnicodeDecodeError:
            continue
        if len(character) == 1 and ord(character) >= 0xA0 and character.isprintable():
            return length
        return 0
    return 0


def _single_quoted(text: bytes) -> bytes:
    return b"'" + text.replace(b"'", b"'\\''") + b"'"


def quote(name: "str | bytes") -> str:
    """name as shredder quotes it (see the module's doc)."""
    raw = os.fsencode(name)
    runs = _printable_runs(raw)
    if all(printable for printable, _ in runs):
        if b"'" in raw and not any(c in raw for c in b'$`\\"!'):
            return '"' + raw.decode("utf-8") + '"'
        return _single_quoted(raw).decode("utf-8")
    out = b"" if runs and runs[0][0] else b"''"
    for printable, text in runs:
        if printable:
            out += _single_quoted(text)
            continue
        out += b"$'"
        for byte in text:
            out += (b"\\" + _NAMED_ESCAPES[byte - 7].encode()) if 7 <= byte <= 13 else b"\\%03o" % byte
        out += b"'"
    return out.decode("utf-8")


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROGRAM,
        description="Overwrite each FILE in place, pass after pass, forcing every pass to the "
        "device, then truncate it, rename it to a random name and remove it.",
        epilog="A symbolic link named as FILE is refused, never followed. Exit status: 0 when "
        "everything named is gone, 1 when anything failed or stayed, 2 for a bad command line.",
    )
    parser.add_argument("-m", "--method", choices=METHODS, default=None, help="how to overwrite (default quick)")
    parser.add_argument("-n", "--passes", type=int, metavar="N", help="custom method (implied) with N passes, 1 to 100")
    parser.add_argument("-z", "--zero", action="store_true", help="add a final pass of zeros")
    parser.add_argument("-r", "-R", "--recursive", action="store_true",
                        help="shred directories and everything in them; links, FIFOs, sockets and "
                        "device nodes inside are removed (never what they point to)")
    parser.add_argument("--allow-hard-links", action="store_true", help="also shred files that have other hard links")
    parser.add_argument("-f", "--force", action="store_true", help="ignore nonexistent files")
    parser.add_argument("--dry-run", action="store_true", help="list what would be destroyed; change nothing")
    parser.add_argument("--require-in-place", action="store_true",
                        help="fail for every file not proven overwritten in place")
    parser.add_argument("--free-space", metavar="DIR", help="overwrite the free space of DIR's file system")
    parser.add_argument("-j", "--jobs", type=int, metavar="N", default=0,
                        help="threads for each operand's files (default: the library's choice)")
    parser.add_argument("-v", "--verbose", action="store_true", help="print a line for every file and directory removed")
    parser.add_argument("-q", "--quiet", action="store_true", help="no notes on standard error")
    parser.add_argument("--version", action="version", version=f"{PROGRAM} {__version__} (libshred {version()})")
    parser.add_argument("files", nargs="*", metavar="FILE")
    return parser


class _Reporter:
    """Turns a call's events into shredder's lines."""

    def __init__(self, verbose: bool, dry_run: bool) -> None:
        self.verbose = verbose
        self.dry_run = dry_run

    def on_event(self, event: Event[str]) -> None:
        if not self.verbose:
            return
        would = "would " if self.dry_run else ""
        if event.kind == EventKind.FILE_DONE:
            print(f"{would}shred {quote(event.path)}" if would else f"shredded {quote(event.path)}")
        elif event.kind == EventKind.ENTRY_REMOVED:
            print(f"{would}remove {quote(event.path)}" if would else f"removed {quote(event.path)}")
        elif event.kind == EventKind.DIR_REMOVED:
            verb = "would remove" if would else "removed"
            print(f"{verb} directory {quote(event.path)}")
        elif event.kind == EventKind.ENTRY_LEFT and not event.error:
            why = {Reason.SPECIAL: "not a regular file", Reason.HARD_LINKS: "it has other hard links"}
            print(f"left {quote(event.path)}: {why.get(event.reason, 'left in place') if event.reason else 'left'}",
                  file=sys.stderr)


def _fail(text: str) -> None:
    print(f"{PROGRAM}: {text}", file=sys.stderr)


def _usage(text: str) -> int:
    _fail(text)
    print(f"Try '{PROGRAM} --help' for more information.", file=sys.stderr)
    return EXIT_USAGE


def _shred_one(path: str, arguments: argparse.Namespace, method: str, reporter: _Reporter) -> bool:
    """True when everything path names is gone (or, dry, would be)."""
    missing_is_gone = [False]

    def onexc(function: object, entry: str, exc: ShredError) -> None:
        if arguments.force and exc.errno == errno.ENOENT and entry == path:
            missing_is_gone[0] = True
            return
        _fail(f"cannot shred {quote(entry)}: {exc.strerror}")

    try:
        outcome = shred(
            path, method=method, passes=arguments.passes, recursive=arguments.recursive,
            threads=arguments.jobs, zero_pass=arguments.zero, allow_hard_links=arguments.allow_hard_links,
            remove_others=arguments.recursive, dry_run=arguments.dry_run,
            require_in_place=arguments.require_in_place, on_event=reporter.on_event,
            onexc=onexc,
        )
    except ShredError as exc:
        if arguments.force and exc.errno == errno.ENOENT and exc.filename == path:
            return True
        _fail(f"cannot shred {quote(exc.filename or path)}: {exc.strerror}")
        return False
    return outcome.complete or missing_is_gone[0]


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = _parser()
    try:
        arguments = parser.parse_args(argv)
    except SystemExit as exit_:
        return EXIT_USAGE if exit_.code not in (0, None) else EXIT_OK
    method = arguments.method or ("custom" if arguments.passes is not None else "quick")
    if arguments.passes is not None and not 1 <= arguments.passes <= 100:
        return _usage(f"invalid number of passes: {arguments.passes} (1 to 100)")
    if arguments.jobs < 0:
        return _usage(f"invalid number of jobs: {arguments.jobs}")
    if arguments.free_space is not None:
        if arguments.files:
            return _usage("--free-space takes no FILE operands")
        try:
            wipe_free_space(arguments.free_space, method=method, passes=arguments.passes, zero_pass=arguments.zero)
        except ShredError as exc:
            _fail(f"cannot overwrite the free space of {quote(arguments.free_space)}: {exc.strerror}")
            return EXIT_FAILED
        return EXIT_OK
    if not arguments.files:
        return EXIT_OK if arguments.force else _usage("missing operand")
    reporter = _Reporter(arguments.verbose, arguments.dry_run)
    all_gone = True
    try:
        for path in arguments.files:
            all_gone = _shred_one(path, arguments, method, reporter) and all_gone
    except KeyboardInterrupt:
        _fail("interrupted: the file being shredded stays, partly overwritten")
        return 128 + signal.SIGINT
    if not sys.stdout.closed:
        try:
            sys.stdout.flush()
        except OSError as exc:
            _fail(f"write error: {exc.strerror}")
            return EXIT_FAILED
    return EXIT_OK if all_gone else EXIT_FAILED


if __name__ == "__main__":
    sys.exit(main())
