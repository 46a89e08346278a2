# SPDX-License-Identifier: MIT
"""Job: shred() in the background as a concurrent.futures.Future, awaited,
cancelled, settled at interpreter exit and after fork()."""

import asyncio
import concurrent.futures
import errno
import gc
import os
import subprocess
import sys
import threading
import warnings

import pytest

import libshred
from libshred import EventKind, Job, ShredError

from conftest import CHUNK, SAFETY, wait_for, write_file


def test_a_job_shreds_a_file_and_gives_its_outcome(tmp_path):
    victim = write_file(tmp_path / "f", 2 * CHUNK + 1)
    called = []
    job = Job.start(victim, method="dod3")
    job.add_done_callback(called.append)
    outcome = job.result(SAFETY)
    assert job.done() and not job.running() and not job.cancelled()
    assert job.exception() is None
    assert outcome.files_shredded == 1 and outcome.passes_completed == 3
    assert outcome.bytes_written == 3 * (2 * CHUNK + 1)
    assert job.outcome == outcome and job.progress == 100
    assert called == [job]
    assert not victim.exists()


def test_jobs_work_with_wait_and_as_completed(tmp_path):
    victims = [write_file(tmp_path / f"f{i}", CHUNK + i) for i in range(8)]
    jobs = [Job.start(v) for v in victims]
    assert len({job.id for job in jobs}) == 8
    done, not_done = concurrent.futures.wait(jobs, timeout=SAFETY)
    assert done == set(jobs) and not not_done
    again = [Job.start(write_file(tmp_path / f"g{i}", 10)) for i in range(4)]
    finished = list(concurrent.futures.as_completed(again, timeout=SAFETY))
    assert sorted(job.id for job in finished) == sorted(job.id for job in again)
    assert not any(v.exists() for v in victims)


def test_a_job_is_awaitable_and_shred_async_is_a_coroutine(tree, tmp_path):
    victim = write_file(tmp_path / "f", 100)

    async def main():
        first = await Job.start(victim)
        second = await libshred.shred_async(tree, recursive=True)
        return first, second

    first, second = asyncio.run(main())
    assert first.files_shredded == 1 and second.files_shredded == 3
    assert not victim.exists() and not tree.exists()


def test_a_failing_job_raises_from_result(tmp_path):
    missing = tmp_path / "missing"
    job = Job.start(missing)
    with pytest.raises(FileNotFoundError) as info:
        job.result(SAFETY)
    assert isinstance(info.value, ShredError)
    assert info.value.filename == str(missing)
    assert job.outcome.error == errno.ENOENT
    assert isinstance(job.exception(), FileNotFoundError)


def test_bad_arguments_are_refused_at_start(tmp_path):
    with pytest.raises(ValueError):
        Job.start(tmp_path / "f", atexit_policy="later")
    with pytest.raises(TypeError):
        Job.start(tmp_path / "f", "dod3")  # options are keywords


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


def test_cancel_stops_a_running_job_and_result_raises_cancelled(tmp_path):
    victim = write_file(tmp_path / "f", 8 * CHUNK)
    on_event, started, release, kinds = _held_at_first_chunk()
    job = Job.start(victim, method="dod7", on_event=on_event)
    wait_for(started, "the first chunk")
    assert job.running() and not job.done()
    assert 0 <= job.progress < 100
    threading.Timer(0, release.set).start()  # the callback returns once cancel() asked
    assert job.cancel() is True
    assert job.cancelled() and job.done()
    with pytest.raises(concurrent.futures.CancelledError) as info:
        job.result()
    assert info.value.outcome.error == errno.ECANCELED
    assert info.value.outcome.files_failed == 1
    assert job.cancel() is True  # and stays so
    assert victim.exists()
    assert kinds[-1] == EventKind.FILE_FAILED
    done, _ = concurrent.futures.wait([job], timeout=SAFETY)
    assert done == {job}


def test_cancel_after_the_end_is_false(tmp_path):
    job = Job.start(write_file(tmp_path / "f", 10))
    job.result(SAFETY)
    assert job.cancel() is False and not job.cancelled()


@pytest.mark.parametrize("stop", ["token", "cancel()"])
def test_a_cancel_token_and_cancel_both_end_a_job_cancelled(tmp_path, stop):
    victim = write_file(tmp_path / "f", 8 * CHUNK)
    token = libshred.CancelToken()
    jobs = []
    started = threading.Event()

    def on_event(event):
        if event.kind == EventKind.PROGRESS and not jobs:
            wait_for(started, "the job's start")
            jobs.append(event)
            token.cancel() if stop == "token" else job.cancel()

    job = Job.start(victim, method="dod7", on_event=on_event, cancel=token)
    started.set()
    with pytest.raises(concurrent.futures.CancelledError) as info:
        job.result(SAFETY)
    assert job.cancelled() and info.value.outcome.error == errno.ECANCELED
    assert victim.exists()  # stopped: partly overwritten, under its own name


def test_leaving_the_block_normally_waits(tmp_path):
    victim = write_file(tmp_path / "f", 4 * CHUNK)
    with Job.start(victim, method="dod3") as job:
        pass
    assert job.done() and job.result().files_shredded == 1
    assert not victim.exists()


def test_leaving_the_block_by_an_exception_cancels(tmp_path):
    victim = write_file(tmp_path / "f", 8 * CHUNK)
    on_event, started, release, _ = _held_at_first_chunk()
    with pytest.raises(RuntimeError, match="in the block"):
        with Job.start(victim, method="dod7", on_event=on_event) as job:
            wait_for(started, "the first chunk")
            threading.Timer(0, release.set).start()
            raise RuntimeError("in the block")
    assert job.cancelled()
    assert victim.exists()


def test_result_with_a_timeout_raises_while_running(tmp_path):
    victim = write_file(tmp_path / "f", 4 * CHUNK)
    on_event, started, release, _ = _held_at_first_chunk()
    job = Job.start(victim, on_event=on_event)
    wait_for(started, "the first chunk")
    assert job.wait(0) is False and job.outcome is None
    with pytest.raises(concurrent.futures.TimeoutError):
        job.result(0)
    release.set()
    assert job.result(SAFETY).files_shredded == 1


def test_an_exception_in_a_jobs_on_event_stops_it_and_is_re_raised(tmp_path):
    victim = write_file(tmp_path / "f", 4 * CHUNK)

    def boom(event):
        if event.kind == EventKind.PROGRESS:
            raise RuntimeError("job callback failed")

    job = Job.start(victim, method="dod3", on_event=boom)
    with pytest.raises(RuntimeError, match="job callback failed"):
        job.result(SAFETY)
    assert job.outcome.error == errno.ECANCELED
    assert isinstance(job.event_error, RuntimeError)
    assert victim.exists()


def test_a_dropped_job_runs_on(tmp_path):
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


EXIT_SCRIPT = """
import sys, libshred
path, policy = sys.argv[1], sys.argv[2]
with open(path, "wb") as f:
    f.write(b"the quick brown fox " * (int(sys.argv[3]) // 20))
started = []
job = libshred.Job.start(path, method="gutmann", atexit_policy=policy)
print("started", flush=True)
"""


@pytest.mark.parametrize("policy", ["wait", "cancel"])
def test_a_job_running_at_exit_is_never_left_silently(tmp_path, policy):
    victim = tmp_path / "victim"
    size = 4 * 1024 * 1024
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(libshred.__file__)))
    result = subprocess.run(
        [sys.executable, "-c", EXIT_SCRIPT, str(victim), policy, str(size)],
        env=env, capture_output=True, text=True, timeout=300,
    )
    assert result.returncode == 0, result.stderr
    assert "started" in result.stdout
    if policy == "wait":
        assert not victim.exists()
        assert "Warning" not in result.stderr
    else:
        assert victim.exists()
        assert "RuntimeWarning" in result.stderr
        assert "cancelled at interpreter exit" in result.stderr
        assert repr(str(victim)) in result.stderr


@pytest.mark.filterwarnings("ignore::DeprecationWarning")  # fork() beside threads, 3.12+
def test_a_job_inherited_through_fork_is_lost_in_the_child(tmp_path):
    victim = write_file(tmp_path / "f", 4 * CHUNK)
    on_event, started, release, _ = _held_at_first_chunk()
    job = Job.start(victim, on_event=on_event)
    wait_for(started, "the first chunk")
    pid = os.fork()
    if pid == 0:  # the child: the job's threads stayed in the parent
        code = 1
        try:
            job.result(SAFETY)
        except ShredError as exc:
            code = 0 if exc.errno == errno.ESRCH and job.done() else 2
        except BaseException:
            code = 3
        os._exit(code)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    release.set()
    assert job.result(SAFETY).files_shredded == 1
    assert not victim.exists()
