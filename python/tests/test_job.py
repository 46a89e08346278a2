# SPDX-License-Identifier: MIT
"""Job: shred_path() in the background, polled, cancelled and waited for."""

import errno
import gc
import threading

import pytest

from libshred import EventKind, Job, ShredError

from conftest import CHUNK, SAFETY, wait_for, write_file


def test_a_job_shreds_a_file_and_gives_its_outcome(tmp_path):
    victim = write_file(tmp_path / "f", 2 * CHUNK + 1)
    job = Job.start(victim, method="dod3")
    assert job.id > 0
    assert job.wait(SAFETY)
    assert job.done
    outcome = job.outcome
    assert outcome is not None and outcome.ok
    assert outcome.files_shredded == 1
    assert outcome.passes_completed == 3
    assert outcome.bytes_written == 3 * (2 * CHUNK + 1)
    assert job.progress == 100
    assert job.result() == outcome
    assert not victim.exists()


def test_a_job_shreds_a_tree(tree):
    with Job.start(tree, recursive=True) as job:
        outcome = job.result(SAFETY)
    assert outcome.files_shredded == 3 and outcome.dirs_removed == 3
    assert not tree.exists()


def test_a_failing_job_raises_from_result(tmp_path):
    missing = tmp_path / "missing"
    job = Job.start(missing)
    assert job.wait(SAFETY)
    assert job.outcome.error == errno.ENOENT
    with pytest.raises(ShredError) as info:
        job.result()
    assert info.value.errno == errno.ENOENT
    assert info.value.filename == missing
    assert str(missing) in info.value.message


def test_a_bad_option_fails_the_job_with_einval(tmp_path):
    victim = write_file(tmp_path / "f", 10)
    try:
        job = Job.start(victim, method=42)
    except ShredError as exc:  # refused at the start ...
        error = exc
    else:  # ... or by the job itself
        with pytest.raises(ShredError) as info:
            job.result(SAFETY)
        error = info.value
    assert error.errno == errno.EINVAL
    assert victim.exists()


def test_an_empty_path_is_refused_at_start():
    with pytest.raises(ShredError) as info:
        Job.start("")
    assert info.value.errno == errno.EINVAL


def _held_at_first_chunk():
    """on_event that stops at the first chunk until release is set."""
    started = threading.Event()
    release = threading.Event()
    kinds = []

    def on_event(event):
        kinds.append(event.kind)
        if event.kind == EventKind.PROGRESS and not started.is_set():
            started.set()
            wait_for(release, "the release")

    return on_event, started, release, kinds


def test_cancel_stops_a_running_job(tmp_path):
    victim = write_file(tmp_path / "f", 8 * CHUNK)
    on_event, started, release, kinds = _held_at_first_chunk()
    job = Job.start(victim, "dod7", on_event=on_event)
    wait_for(started, "the first chunk")
    assert not job.done
    assert 0 <= job.progress < 100
    job.cancel()
    release.set()
    assert job.wait(SAFETY)
    assert job.outcome.error == errno.ECANCELED
    assert job.outcome.files_failed == 1
    with pytest.raises(ShredError) as info:
        job.result()
    assert info.value.errno == errno.ECANCELED
    assert victim.exists()
    assert kinds[-1] == EventKind.FILE_FAILED


def test_leaving_the_context_cancels_and_waits(tmp_path):
    victim = write_file(tmp_path / "f", 8 * CHUNK)
    on_event, started, release, _ = _held_at_first_chunk()
    with Job.start(victim, "dod7", on_event=on_event) as job:
        wait_for(started, "the first chunk")
        real_cancel = job.cancel

        def cancel_then_release():
            real_cancel()
            release.set()

        job.cancel = cancel_then_release
    assert release.is_set()  # the exit cancelled the job ...
    assert job.done  # ... and waited for it
    assert job.outcome.error == errno.ECANCELED
    assert victim.exists()


def test_wait_with_a_timeout_returns_false_while_running(tmp_path):
    victim = write_file(tmp_path / "f", 4 * CHUNK)
    on_event, started, release, _ = _held_at_first_chunk()
    job = Job.start(victim, on_event=on_event)
    wait_for(started, "the first chunk")
    assert job.wait(0) is False
    assert job.outcome is None
    with pytest.raises(TimeoutError):
        job.result(0)
    release.set()
    assert job.result(SAFETY).files_shredded == 1


def test_an_exception_in_a_jobs_on_event_stops_it_and_is_re_raised(tmp_path):
    victim = write_file(tmp_path / "f", 4 * CHUNK)

    def boom(event):
        if event.kind == EventKind.PROGRESS:
            raise RuntimeError("job callback failed")

    job = Job.start(victim, "dod3", on_event=boom)
    assert job.wait(SAFETY)
    assert job.outcome.error == errno.ECANCELED
    assert isinstance(job.event_error, RuntimeError)
    with pytest.raises(RuntimeError, match="job callback failed"):
        job.result()
    assert victim.exists()


def test_the_callback_outlives_a_dropped_job(tmp_path):
    victim = write_file(tmp_path / "f", 4 * CHUNK)
    on_event, started, release, kinds = _held_at_first_chunk()
    finished = threading.Event()

    def watch(event):
        on_event(event)
        if event.kind == EventKind.FILE_DONE:
            finished.set()

    job = Job.start(victim, on_event=watch)
    wait_for(started, "the first chunk")
    del job
    gc.collect()
    release.set()
    wait_for(finished, "the end of the job")
    assert kinds[-1] == EventKind.FILE_DONE


def test_several_jobs_run_at_once(tmp_path):
    victims = [write_file(tmp_path / f"f{i}", CHUNK + i) for i in range(8)]
    jobs = [Job.start(v) for v in victims]
    assert len({job.id for job in jobs}) == 8
    for job in jobs:
        assert job.result(SAFETY).files_shredded == 1
    assert not any(v.exists() for v in victims)
