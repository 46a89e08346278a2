# SPDX-License-Identifier: MIT
"""shred() on files and trees: the outcome's counts, the events, the options."""

import errno
import os
from pathlib import Path

import pytest

import libshred
from libshred import EntryType, EventKind, Method, Pattern, Reason

from conftest import CHUNK, write_file


def test_version_is_at_least_1_1():
    v = libshred.version()
    assert v >= (1, 1, 0)
    assert v.major == 1
    assert str(v) == f"{v.major}.{v.minor}.{v.patch}"


def test_methods_have_the_library_names_and_counts():
    assert Method.QUICK.display_name == "Quick (1-pass)"
    assert Method.DOD_3PASS.display_name == "DOD 5220.22-M (3-pass)"
    assert [m.passes for m in Method] == [1, 3, 7, 35, 0]


def test_a_file_is_shredded_with_the_outcome_counts(tmp_path):
    victim = write_file(tmp_path / "secret.txt", 3 * CHUNK + 17)
    size = victim.stat().st_size

    outcome = libshred.shred(victim, method=Method.DOD_3PASS)

    assert not victim.exists()
    assert os.listdir(tmp_path) == []  # no temporary name left behind
    assert outcome.ok and outcome.error == 0 and outcome.message == ""
    assert outcome.path == str(victim)
    assert outcome.files_shredded == 1
    assert outcome.files_failed == 0 and outcome.files_left == 0
    assert outcome.dirs_removed == 0 and outcome.dirs_kept == 0
    assert outcome.passes_completed == 3
    assert outcome.bytes_written == 3 * size
    assert outcome.duration_ms >= 0


@pytest.mark.parametrize(
    "method, passes, expected",
    [("quick", None, 1), ("dod3", None, 3), ("dod7", None, 7), ("custom", None, 1), ("custom", 5, 5)],
)
def test_methods_by_name_write_their_passes(tmp_path, method, passes, expected):
    victim = write_file(tmp_path / "f", 1000)
    outcome = libshred.shred(str(victim), method=method, passes=passes)
    assert outcome.passes_completed == expected
    assert outcome.bytes_written == expected * 1000


def test_zero_pass_adds_one_pass(tmp_path):
    victim = write_file(tmp_path / "f", 1000)
    patterns = []
    outcome = libshred.shred(
        victim, method="dod3", zero_pass=True,
        on_event=lambda e: patterns.append(e.pattern_kind) if e.kind == EventKind.PASS_STARTED else None,
    )
    assert outcome.passes_completed == 4
    assert len(patterns) == 4
    assert patterns[-1] == Pattern.BYTE


def test_events_of_one_file_come_in_order(tmp_path):
    size = 2 * CHUNK + 100
    victim = write_file(tmp_path / "f", size)
    events = []

    libshred.shred(victim, method="dod3", on_event=events.append, progress_interval_ms=0)

    kinds = [e.kind for e in events]
    assert kinds[0] == EventKind.FILE_STARTED
    assert kinds[-1] == EventKind.FILE_DONE
    assert all(e.path == str(victim) for e in events)
    assert events[0].file_size == size
    assert events[0].link_count == 1

    passes = [e for e in events if e.kind == EventKind.PASS_STARTED]
    assert [e.pass_index for e in passes] == [0, 1, 2]
    assert {e.pass_count for e in passes} == {3}
    assert [e.pattern_kind for e in passes] == [Pattern.BYTE, Pattern.BYTE, Pattern.RANDOM]

    # Per pass: PASS_STARTED, PROGRESS after each chunk, SYNCING.
    body = kinds[1:-1]
    per_pass = [EventKind.PASS_STARTED] + [EventKind.PROGRESS] * 3 + [EventKind.SYNCING]
    assert body == per_pass * 3

    progress = [e for e in events if e.kind == EventKind.PROGRESS]
    assert progress[-1].bytes_done == progress[-1].bytes_total == 3 * size
    assert [e.bytes_done for e in progress] == sorted(e.bytes_done for e in progress)
    assert [e.pass_index for e in events if e.kind == EventKind.SYNCING] == [0, 1, 2]


def test_bytes_paths_give_bytes_in_events_and_outcome(tmp_path):
    victim = write_file(tmp_path / "f", 10)
    events = []
    outcome = libshred.shred(os.fsencode(victim), on_event=events.append)
    assert outcome.path == os.fsencode(victim)
    assert events and all(isinstance(e.path, bytes) for e in events)


def test_a_tree_is_shredded_with_the_outcome_counts(tree):
    events = []
    outcome = libshred.shred(tree, recursive=True, on_event=events.append)

    assert not tree.exists()
    assert outcome.files_shredded == 3
    assert outcome.dirs_removed == 3
    assert outcome.files_failed == outcome.files_left == outcome.dirs_kept == 0
    assert outcome.bytes_written == 1000 + 2 * CHUNK + 5
    done = sorted(e.path for e in events if e.kind == EventKind.FILE_DONE)
    assert done == sorted(str(tree / p) for p in ("a", "sub/b", "sub/deeper/c"))
    removed = [e.path for e in events if e.kind == EventKind.DIR_REMOVED]
    assert removed[-1] == str(tree)
    assert sorted(removed) == sorted([str(tree), str(tree / "sub"), str(tree / "sub" / "deeper")])


def test_a_walk_with_threads_gives_the_same_counts(tree):
    outcome = libshred.shred(tree, recursive=True, threads=4)
    assert not tree.exists()
    assert outcome.files_shredded == 3 and outcome.dirs_removed == 3


def test_a_link_in_a_walk_is_left_and_keeps_its_directory(tree):
    (tree / "sub" / "link").symlink_to(tree / "a")
    events = []
    outcome = libshred.shred(tree, recursive=True, on_event=events.append)

    assert (tree / "sub" / "link").is_symlink()
    assert outcome.files_shredded == 3
    assert outcome.symlinks_left == 1
    assert outcome.dirs_kept == 2  # sub and tree itself
    assert outcome.dirs_removed == 1  # sub/deeper
    left = [e for e in events if e.kind == EventKind.ENTRY_LEFT]
    assert [(e.path, e.entry_type, e.reason) for e in left] == [
        (str(tree / "sub" / "link"), EntryType.SYMLINK, Reason.SPECIAL)
    ]
    kept = [e for e in events if e.kind == EventKind.DIR_KEPT]
    assert {e.reason for e in kept} == {Reason.NOT_EMPTY}


def test_remove_others_unlinks_links_and_fifos(tree):
    (tree / "link").symlink_to("/etc/passwd")
    os.mkfifo(tree / "sub" / "fifo")
    events = []
    outcome = libshred.shred(tree, recursive=True, remove_others=True, on_event=events.append)

    assert not tree.exists()
    assert os.path.exists("/etc/passwd")
    assert outcome.others_removed == 2
    assert outcome.dirs_removed == 3
    removed = {e.entry_type for e in events if e.kind == EventKind.ENTRY_REMOVED}
    assert removed == {EntryType.SYMLINK, EntryType.FIFO}


def test_dry_run_touches_nothing_and_counts_what_would_go(tree):
    before = sorted(p.relative_to(tree) for p in tree.rglob("*"))
    content = (tree / "a").read_bytes()
    events = []
    outcome = libshred.shred(tree, method="dod7", recursive=True, dry_run=True, on_event=events.append)

    assert sorted(p.relative_to(tree) for p in tree.rglob("*")) == before
    assert (tree / "a").read_bytes() == content
    assert outcome.files_shredded == 3
    assert outcome.dirs_removed == 3
    assert outcome.bytes_written == 0 and outcome.passes_completed == 0
    assert sum(e.kind == EventKind.FILE_STARTED for e in events) == 3
    assert not any(e.kind == EventKind.PROGRESS for e in events)


def test_allow_hard_links_shreds_a_linked_file(tmp_path):
    victim = write_file(tmp_path / "f", 100)
    other = tmp_path / "other-name"
    os.link(victim, other)
    outcome = libshred.shred(victim, allow_hard_links=True)
    assert outcome.files_shredded == 1
    assert not victim.exists()
    assert other.stat().st_size == 0  # the data is gone from every name


def test_follow_symlinks_shreds_the_target_of_a_named_link(tmp_path):
    target = write_file(tmp_path / "target", 100)
    link = tmp_path / "link"
    link.symlink_to(target)
    outcome = libshred.shred(link, follow_symlinks=True)
    assert outcome.files_shredded == 1
    assert not target.exists()


def test_follow_links_is_a_deprecated_alias(tmp_path):
    target = write_file(tmp_path / "target", 100)
    link = tmp_path / "link"
    link.symlink_to(target)
    with pytest.warns(DeprecationWarning, match="follow_symlinks"):
        outcome = libshred.shred(link, follow_links=True)
    assert outcome.files_shredded == 1 and not target.exists()


def test_arguments_python_cannot_hand_over_are_refused(tmp_path):
    victim = write_file(tmp_path / "f", 10)
    with pytest.raises(ValueError):
        libshred.shred(victim, method="dod3", passes=5)
    with pytest.raises(ValueError):
        libshred.shred(victim, method="no-such-method")
    with pytest.raises(TypeError):
        libshred.shred(victim, method=1.5)
    with pytest.raises(TypeError):
        libshred.shred(victim, method="custom", passes=2.5)
    with pytest.raises(ValueError):  # would wrap round to 0, Quick, in C
        libshred.shred(victim, method=2**32)
    for passes in (0, 101, -3, 2**32 + 5):
        with pytest.raises(ValueError):
            libshred.shred(victim, method="custom", passes=passes)
    with pytest.raises(TypeError):
        libshred.shred(victim, "dod3")  # options are keywords
    with pytest.raises(ValueError):
        libshred.shred(victim, threads=2**31)
    assert victim.exists()


def test_a_path_with_a_null_byte_is_refused_before_the_library(tmp_path):
    victim = write_file(tmp_path / "f", 10)
    with pytest.raises(ValueError):
        libshred.shred(str(victim) + "\0ignored")
    assert victim.exists()


def test_verify_tells_text_from_overwritten(tmp_path):
    text = write_file(tmp_path / "text", 5000)
    zeros = tmp_path / "zeros"
    zeros.write_bytes(bytes(5000))
    assert libshred.verify(text) is False
    assert libshred.verify(zeros) is True
    (tmp_path / "empty").write_bytes(b"")
    assert libshred.verify(tmp_path / "empty") is True  # as its docstring says
    with pytest.raises(libshred.ShredError) as info:
        libshred.verify("")
    assert info.value.errno == errno.EINVAL


def test_verify_raises_what_os_raises_when_it_cannot_examine(tmp_path):
    with pytest.raises(FileNotFoundError) as info:
        libshred.verify(tmp_path / "missing")
    assert isinstance(info.value, libshred.ShredError)
    assert info.value.filename == str(tmp_path / "missing")
    with pytest.raises(IsADirectoryError):
        libshred.verify(tmp_path)


def test_dir_fd_takes_a_relative_path_from_an_open_directory(tree, tmp_path, monkeypatch):
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    write_file(elsewhere / "a", 10)
    monkeypatch.chdir(elsewhere)
    fd = os.open(tree, os.O_RDONLY | os.O_DIRECTORY)
    try:
        assert libshred.shred("a", dir_fd=fd).path == "a"
        assert libshred.shred(b"sub", dir_fd=fd, recursive=True).files_shredded == 2
        with pytest.raises(FileNotFoundError):
            libshred.shred("a", dir_fd=fd)
    finally:
        os.close(fd)
    assert (elsewhere / "a").exists()
    assert os.listdir(tree) == []


def test_complete_and_strict_say_whether_everything_named_is_gone(tree):
    (tree / "link").symlink_to("a")
    os.mkfifo(tree / "sub" / "fifo")
    dry = libshred.shred(tree, recursive=True, dry_run=True)
    assert dry.ok and not dry.complete
    with pytest.raises(OSError) as info:
        libshred.shred(tree, recursive=True, strict=True)
    error = info.value
    assert isinstance(error, libshred.ShredError) and error.errno == errno.ENOTEMPTY
    assert "1 symbolic link left" in error.message and "1 FIFO left" in error.message
    assert error.filename == str(tree) and error.outcome.symlinks_left == 1
    assert (tree / "link").is_symlink()
    outcome = libshred.shred(tree, recursive=True, strict=True, remove_others=True)
    assert outcome.complete and not tree.exists()


def test_shred_many_shreds_every_path_and_raises_the_first_failure(tmp_path):
    victims = [write_file(tmp_path / f"f{i}", 100 + i) for i in range(20)]
    outcomes = libshred.shred_many(victims, threads=4)
    assert [o.path for o in outcomes] == [str(v) for v in victims]
    assert all(o.files_shredded == 1 for o in outcomes)
    assert not any(v.exists() for v in victims)

    more = [write_file(tmp_path / f"g{i}", 10) for i in range(3)]
    missing = [tmp_path / "missing-1", tmp_path / "missing-2"]
    with pytest.raises(FileNotFoundError) as info:
        libshred.shred_many([more[0], missing[0], more[1], missing[1], more[2]], threads=2)
    assert info.value.filename == str(missing[0])
    assert [path for path, _, _ in info.value.failures] == [str(m) for m in missing]
    assert not any(v.exists() for v in more)
    seen = []
    outcomes = libshred.shred_many(missing, onexc=lambda function, path, exc: seen.append(path))
    assert seen == [str(m) for m in missing] and not any(o.ok for o in outcomes)


@pytest.mark.parametrize("single", [str, os.fsencode, Path], ids=["str", "bytes", "Path"])
def test_shred_many_refuses_a_single_path_and_touches_nothing(tmp_path, monkeypatch, single):
    # Iterated, "notes.txt" would name each of these one-letter files.
    names = ["notes.txt", "n", "o", "t", "e", "s", "x"]
    for name in names:
        write_file(tmp_path / name, 100)
    before = {name: (tmp_path / name).read_bytes() for name in names}
    monkeypatch.chdir(tmp_path)
    with pytest.raises(TypeError, match="single"):
        libshred.shred_many(single("notes.txt"))
    assert {name: (tmp_path / name).read_bytes() for name in sorted(os.listdir(tmp_path))} == before


def test_public_names_belong_to_the_package():
    for name in libshred.__all__:
        value = getattr(libshred, name)
        if isinstance(value, type) or callable(value):
            assert value.__module__ == "libshred", name


def test_a_storage_warning_comes_once_per_file_system(tmp_path, monkeypatch):
    from libshred import _api

    class CopyOnWrite:
        def __init__(self, lib):
            self._lib = lib

        def __getattr__(self, name):
            return getattr(self._lib, name)

        def shred_storage_info(self, path, info):
            info._obj.fs_type = b"btrfs"
            info._obj.flags = info._obj.known = int(libshred.Storage.COPY_ON_WRITE)
            return 0

    monkeypatch.setattr(_api, "_lib", CopyOnWrite(_api._lib))
    monkeypatch.setattr(_api, "_STORAGE_WARNED", set())
    with pytest.warns(libshred.StorageWarning, match="btrfs.*copy-on-write") as caught:
        libshred.shred(write_file(tmp_path / "first", 10))
        libshred.shred(write_file(tmp_path / "second", 10))
    assert len([w for w in caught if issubclass(w.category, libshred.StorageWarning)]) == 1


def test_require_in_place_and_kernel_random_reach_the_call(tmp_path):
    # A file the library can prove nothing of (tmpfs has no extent map, and
    # this directory may be anywhere) is removed all the same under
    # require_in_place; with kernel_random the bytes come from the kernel.
    from libshred import ShredError

    victim = tmp_path / "v"
    victim.write_bytes(b"secret" * 1000)
    outcome = libshred.shred(victim, kernel_random=True)
    assert outcome.files_shredded == 1 and not victim.exists()
    victim.write_bytes(b"secret" * 1000)
    try:
        outcome = libshred.shred(victim, require_in_place=True)
        assert outcome.files_in_place == 1
    except ShredError as exc:
        assert exc.errno == errno.ENOTSUP
    assert not victim.exists()
