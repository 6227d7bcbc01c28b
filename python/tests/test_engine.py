"""Finding the tulm program and running jobs, one and many side by side."""

import io
import os
import pathlib
import stat

import pytest

from tulm import engine
from tulm.errors import DataError, TulmError

LINE_SCRIPT = """\
##TULM a constant through three points
section> defines;
defarr maindata, YY[3];
defarr freefact, PP[1];
advance = 1;
section!;
section> equations;
read 4, ' ', YY[0];
for> ii = 1:1:3;
  equ> YY[ii], C1 = 0.1, errmod = -12;
    term> pos; @ PP[1]; term!;
  equ!;
for!;
section!;
section> preproc;
PP[0] = 1;
section!;
section> postproc;
openfile 11, 'p.txt', W, 'unknown', 200;
write 11, '(F10.5)', PP[1];
closefile 11;
section!;
section> callback;
section!;
VALUES
"""


def write_job(folder, values="1 2 3"):
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "job.ini").write_text(LINE_SCRIPT.replace("VALUES", values))
    return folder


def test_tulm_bin_that_is_not_a_program_is_refused(monkeypatch, tmp_path):
    monkeypatch.setenv("TULM_BIN", str(tmp_path / "nothing"))
    with pytest.raises(TulmError, match="TULM_BIN is set to .*nothing, which is not an executable"):
        engine.find_tulm()


def test_missing_program_says_how_to_build_it(monkeypatch, tmp_path):
    monkeypatch.delenv("TULM_BIN", raising=False)
    monkeypatch.setattr(engine, "REPOSITORY", tmp_path)
    monkeypatch.setenv("PATH", str(tmp_path))
    with pytest.raises(TulmError) as caught:
        engine.find_tulm()
    text = str(caught.value)
    assert "cannot find the tulm program" in text
    assert f"Build it with `make` in {tmp_path}" in text


def test_tulm_on_the_path_is_the_last_resort(monkeypatch, tmp_path):
    monkeypatch.delenv("TULM_BIN", raising=False)
    monkeypatch.setattr(engine, "REPOSITORY", tmp_path / "repo")
    program = tmp_path / "tulm"
    program.write_text("#!/bin/sh\n")
    program.chmod(program.stat().st_mode | stat.S_IXUSR)
    monkeypatch.setenv("PATH", str(tmp_path))
    assert engine.find_tulm() == program.resolve()


def test_run_keeps_screen_and_status(tmp_path):
    good = engine.run_tulm(write_job(tmp_path / "good"))
    assert good.ok and good.returncode == 0
    assert "Final Q=" in good.screen()
    assert float((tmp_path / "good" / "p.txt").read_text()) == pytest.approx(2.0, abs=1e-4)
    bad = engine.run_tulm(write_job(tmp_path / "bad", values="1 2 x"))
    assert bad.returncode == 1
    assert not bad.ok and "exit status 1" in bad.describe()


def test_run_many_keeps_the_order_and_reports_each_finish(tmp_path):
    folders = [write_job(tmp_path / f"run{k}", values=f"{k} {k} {k}") for k in range(1, 7)]
    calls = []
    outcomes = engine.run_many(folders, jobs=3, progress=lambda d, t, o: calls.append((d, t)))
    assert [o.folder for o in outcomes] == folders
    assert all(o.ok for o in outcomes)
    values = [float((f / "p.txt").read_text()) for f in folders]
    assert values == pytest.approx([1, 2, 3, 4, 5, 6], abs=1e-4)
    assert calls == [(k, 6) for k in range(1, 7)]


def test_progress_line_counts_failures():
    stream = io.StringIO()
    line = engine.ProgressLine("starts", stream=stream)
    ok = engine.RunOutcome(pathlib.Path("a"), "job", 0, 0.1)
    failed = engine.RunOutcome(pathlib.Path("b"), "job", 1, 0.1)
    line(1, 2, ok)
    line(2, 2, failed)
    lines = stream.getvalue().splitlines()
    assert lines[0].startswith("starts: 1/2 done, ")
    assert lines[-1].startswith("starts: 2/2 done, 1 failed, ")


def test_data_error_names_file_line_and_column():
    err = DataError("conc.csv", 12, 4, "not a number: 'x'")
    assert str(err) == "conc.csv, line 12, column 4: not a number: 'x'"
    assert err.exit_status == 1
