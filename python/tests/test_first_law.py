# SPDX-License-Identifier: MIT
"""The first law through every Python entry point: what was named goes, and
nothing else; a failure is never a success. One table of scenarios, each
run through each entry point it applies to, judged by what is left."""

import os

import pytest

import libshred


def _shred(paths, recursive):
    for path in paths:
        libshred.shred(path, recursive=recursive)


def _shred_at_elsewhere(paths, recursive):
    # A lookup base that is neither the working directory nor above it:
    # absolute paths ignore it, and it is never what is guarded.
    base = os.open("/", os.O_RDONLY | os.O_DIRECTORY)
    try:
        for path in paths:
            libshred.shred(path, recursive=recursive, dir_fd=base)
    finally:
        os.close(base)


def _shred_many(paths, recursive):
    # Each path is a call of its own, up to `threads` of them at once.
    libshred.shred_many(list(paths), recursive=recursive)


def _shred_many_as_completed(paths, recursive):
    for _ in libshred.shred_many(list(paths), recursive=recursive, as_completed=True):
        pass


def _job(paths, recursive):
    for path in paths:
        libshred.Job.start(path, recursive=recursive).result(timeout=60)


def _executor(paths, recursive):
    # One at a time, as the table's scenarios assume an order.
    with libshred.ShredExecutor(max_workers=1) as executor:
        list(executor.map(list(paths), recursive=recursive, timeout=60))


def _shred_async(paths, recursive):
    import asyncio

    async def run():
        for path in paths:
            await libshred.shred_async(path, recursive=recursive)

    asyncio.run(run())


ENTRY_POINTS = {
    "shred": _shred,
    "shred dir_fd elsewhere": _shred_at_elsewhere,
    "shred_many": _shred_many,
    "shred_many as_completed": _shred_many_as_completed,
    "Job.start": _job,
    "ShredExecutor.map": _executor,
    "shred_async": _shred_async,
}


def _ancestor_of_cwd(top):
    os.makedirs(top / "X" / "a" / "b")
    (top / "X" / "a" / "sibling").write_text("SIBLING")
    (top / "X" / "a" / "b" / "inner").write_text("INNER")
    os.chdir(top / "X" / "a" / "b")

    def judge():
        assert (top / "X" / "a" / "sibling").read_text() == "SIBLING"
        assert (top / "X" / "a" / "b" / "inner").read_text() == "INNER"

    return [str(top / "X" / "a")], True, False, judge


def _link_to_outside(top):
    os.makedirs(top / "outside")
    (top / "outside" / "canary").write_text("CANARY")
    os.makedirs(top / "tree")
    (top / "tree" / "f").write_text("F")
    os.symlink(top / "outside", top / "tree" / "link")

    def judge():
        assert (top / "outside" / "canary").read_text() == "CANARY"
        assert not (top / "tree" / "f").exists()

    return [str(top / "tree")], True, True, judge


def _fifo_named(top):
    os.mkfifo(top / "fifo")

    def judge():
        assert (top / "fifo").exists()

    return [str(top / "fifo")], False, False, judge


def _name_outside_the_tree(top):
    os.makedirs(top / "tree")
    (top / "tree" / "linked").write_text("LINKED")
    os.link(top / "tree" / "linked", top / "outside")

    def judge():
        assert (top / "outside").read_text() == "LINKED"

    return [str(top / "tree")], True, False, judge


def _two_names_both_named(top):
    # Each name is named in a call of its own, which cannot see the other:
    # each is refused, and the data stays whole under both.
    (top / "a").write_text("A")
    os.link(top / "a", top / "b")

    def judge():
        assert (top / "a").read_text() == "A" and (top / "b").read_text() == "A"

    return [str(top / "a"), str(top / "b")], False, False, judge


def _overlapping(top):
    # The tree goes first; its file, named again in a call of its own, is
    # gone by then, which that call reports: never a success it cannot know.
    os.makedirs(top / "ov")
    (top / "ov" / "b").write_text("B")
    (top / "keep").write_text("KEEP")

    def judge():
        assert not (top / "ov").exists()
        assert (top / "keep").read_text() == "KEEP"

    return [str(top / "ov"), str(top / "ov" / "b")], True, False, judge


SCENARIOS = {
    "an ancestor of the working directory": _ancestor_of_cwd,
    "a link inside the tree to data outside": _link_to_outside,
    "a FIFO where a file was named": _fifo_named,
    "a file with a name outside the tree": _name_outside_the_tree,
    "two names of one file, both named": _two_names_both_named,
    "overlapping paths": _overlapping,
}


@pytest.mark.parametrize("entry", ENTRY_POINTS)
@pytest.mark.parametrize("scenario", SCENARIOS)
def test_every_entry_point_destroys_what_was_named_and_nothing_else(tmp_path, monkeypatch, entry, scenario):
    run = ENTRY_POINTS[entry]
    monkeypatch.chdir(tmp_path)
    paths, recursive, succeeds, judge = SCENARIOS[scenario](tmp_path)
    if succeeds:
        run(paths, recursive)
    else:
        with pytest.raises(OSError):
            run(paths, recursive)
    judge()
