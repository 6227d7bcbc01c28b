"""The tools beside the package: tulm-plot's missing values and row labels, install-deps on a
machine without root and without sudo."""

import os
import pathlib
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
PLOT = ROOT / "tools" / "tulm-plot"
INSTALL_DEPS = ROOT / "tools" / "install-deps"


def plot(*args, cwd):
    return subprocess.run(["/usr/bin/python3", str(PLOT), *map(str, args)], cwd=cwd,
                          capture_output=True, text=True)


def test_plot_leaves_out_missing_residuals(tmp_path):
    # As TULM writes the scaled residuals of a row with two missing values with (6G12.4)
    (tmp_path / "res.txt").write_text(
        " -0.1154     -0.1000E+21   1.577      -2.077     -0.1000E+21  0.6154    \n")
    done = plot("--residuals", "res.txt", "-o", "plots", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "res.txt: 2 missing values (-1e20) left out\nplots/res.svg\n"
    svg = (tmp_path / "plots" / "res.svg").read_text()
    assert "4 values, 0 beyond ±4 (dashed lines), 2 missing left out" in svg


def test_plot_asterisks_say_how_to_mend_the_format(tmp_path):
    (tmp_path / "res.txt").write_text("  -0.115********   1.577\n")
    done = plot("--residuals", "res.txt", cwd=tmp_path)
    assert done.returncode == 1
    assert "written as asterisks" in done.stderr and "an E or G format" in done.stderr


def test_plot_labels_name_the_rows(tmp_path):
    (tmp_path / "f.txt").write_text("1 2\n3 4\n5 6\n")
    (tmp_path / "names.txt").write_text("# species\nNa\nCl\n\nFe\n")
    done = plot("--profiles", "f.txt", "species", "--labels", "names.txt", "-o", "p", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    svg = (tmp_path / "p" / "f.svg").read_text()
    for name in ("Na", "Cl", "Fe"):
        assert f">{name}<" in svg
    (tmp_path / "names.txt").write_text("Na\nCl\n")
    done = plot("--profiles", "f.txt", "--labels", "names.txt", cwd=tmp_path)
    assert done.returncode == 1
    assert done.stderr == ("tulm-plot: f.txt has 3 rows but the labels file names 2: give one "
                           "label per row\n")


def test_install_deps_without_root_and_sudo_names_the_missing(tmp_path):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    # A machine where everything but two packages is installed, and the user is not root.
    (bin_dir / "dpkg").write_text(
        '#!/bin/bash\ncase "$2" in python3-pandas|llvm-14) exit 1;; esac\nexit 0\n')
    (bin_dir / "id").write_text("#!/bin/bash\necho 1000\n")
    for tool in bin_dir.iterdir():
        tool.chmod(0o755)
    done = subprocess.run(["/bin/bash", str(INSTALL_DEPS)], capture_output=True, text=True,
                          env={"PATH": str(bin_dir)})
    assert done.returncode == 1
    assert done.stdout == ""
    assert done.stderr == (
        "These Debian packages are missing: llvm-14 python3-pandas\n"
        "There is no sudo here to install them; as root, install them with:\n"
        "  su -c 'apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y "
        "--no-install-recommends llvm-14 python3-pandas'\n")
