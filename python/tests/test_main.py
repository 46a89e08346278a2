# SPDX-License-Identifier: MIT
"""python -m libshred: shredder's exit statuses and its quoting of names."""

import os
import subprocess
import sys

import pytest

from libshred.__main__ import quote

from conftest import write_file


def run(*arguments, cwd):
    return subprocess.run(
        [sys.executable, "-m", "libshred", *arguments], cwd=cwd, capture_output=True, text=True,
        env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)),
    )


@pytest.mark.parametrize(
    "name, quoted",
    [
        ("a", "'a'"),
        ("it's", '"it\'s"'),
        ("it's $x", "'it'\\''s $x'"),
        ("e\x1bx", "'e'$'\\033''x'"),
        ("\tlead", "''$'\\t''lead'"),
        ("ünï", "'ünï'"),
        (b"bad\xffbyte", "'bad'$'\\377''byte'"),
    ],
)
def test_names_are_quoted_as_shredder_quotes_them(name, quoted):
    assert quote(name) == quoted


def test_exit_statuses_are_shredders(tmp_path):
    write_file(tmp_path / "a", 10)
    (tmp_path / "d").mkdir()
    write_file(tmp_path / "d" / "f", 10)
    done = run("-v", "a", cwd=tmp_path)
    assert (done.returncode, done.stdout) == (0, "shredded 'a'\n") and not (tmp_path / "a").exists()
    missing = run("missing\x1b", cwd=tmp_path)
    assert missing.returncode == 1 and "cannot shred 'missing'$'\\033': No such file" in missing.stderr
    assert run("-f", "missing", cwd=tmp_path).returncode == 0
    assert run("d", cwd=tmp_path).returncode == 1 and (tmp_path / "d" / "f").exists()
    assert run("--dry-run", "-r", "d", cwd=tmp_path).returncode == 0 and (tmp_path / "d" / "f").exists()
    assert run(cwd=tmp_path).returncode == 2
    assert run("--no-such-option", cwd=tmp_path).returncode == 2
    assert run("-n", "0", "d", cwd=tmp_path).returncode == 2
    assert run("-r", "d", cwd=tmp_path).returncode == 0 and not (tmp_path / "d").exists()
