"""The generated script and its data files."""

import numpy as np

from tulm import script
from tulm.data import Dataset


def small_dataset(one_sided=False):
    x = np.array([[1.5, 0.25], [2.0, 0.5], [1.0, 0.125]])
    u = np.array([[0.1, 0.05], [0.2, 0.05], [0.1, 0.05]])
    missing = np.array([[False, True], [False, False], [False, False]])
    below = np.array([[False, False], [False, False], [False, True]])
    return Dataset(["Na", "Cl"], ["d1", "d2", "d3"], x, u, ~missing, missing, below,
                   ["strong", "strong"], one_sided)


def test_data_files_mark_missing_values_and_one_sided_ones(tmp_path):
    script.write_job(tmp_path, small_dataset(one_sided=True), script.JobSettings(2, 7))
    assert (tmp_path / "data.txt").read_text() == "1.5 NaN\n2 0.5\n1 0.125\n"
    assert (tmp_path / "sigma.txt").read_text() == "0.1 NaN\n0.2 0.05\n0.1 0.05\n"
    assert (tmp_path / "errmod.txt").read_text() == "-12 -12\n-12 -12\n-12 -16\n"
    text = (tmp_path / "job.ini").read_text()
    assert text.startswith("##TULM source apportionment: X(3,2) = G(3,2) F(2,2)', 2 factors\n")
    assert "setrand 1, uniform, 7;" in text and "robust = 1;" in text
    assert "read 10, ' ', DX.errmod[0,0];" in text


def test_two_sided_jobs_have_no_error_model_file(tmp_path):
    script.write_job(tmp_path, small_dataset(), script.JobSettings(1, 3, robust=False))
    assert not (tmp_path / "errmod.txt").exists()
    text = (tmp_path / "job.ini").read_text()
    assert "robust = 0;" in text and "errmod.txt" not in text


def test_every_script_line_is_within_the_line_limit():
    title = "written from /a/very/long/path/" + "x" * 300 + "/Konzentrationen-Jänner.csv"
    text = script.job_script(small_dataset(), script.JobSettings(2, 1), title)
    lines = text.splitlines()
    assert max(len(line.encode()) for line in lines) < script.SCRIPT_LINE_LIMIT
    assert all(line.isascii() for line in lines)
    comment = "".join(line[2:] for line in lines if line.startswith("% written"))
    assert comment.startswith("written from /a/very/long/path/xxx")
