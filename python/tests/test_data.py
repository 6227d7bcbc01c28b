"""The CSV reader: separators, labels, missing and below-detection values, the uncertainty
convention from detection limits, and a message naming file, line and column for every
problem."""

import math

import numpy as np
import pytest

from tulm import data
from tulm.errors import DataError, TulmError

CONC = """date,Na,Cl,Fe
2021-01-01,1.5,2.0,0.30
2021-01-02,,NA,0.25
2021-01-03,<0.012,3.0,NaN
2021-01-04,2.5,-999,0.40
"""
UNC = """date,Na,Cl,Fe
2021-01-01,0.15,0.2,0.03
2021-01-02,0.1,0.1,0.025
2021-01-03,0.01,0.3,0.03
2021-01-04,0.25,0.3,0.04
"""


def write(folder, name, text, newline="\n", encoding="utf-8"):
    path = folder / name
    path.write_bytes(text.replace("\n", newline).encode(encoding))
    return path


@pytest.fixture
def pair(tmp_path):
    return write(tmp_path, "conc.csv", CONC), write(tmp_path, "unc.csv", UNC)


def test_values_missing_and_below_detection(pair):
    conc, unc = pair
    d = data.read_dataset(conc, unc, missing=[-999])
    assert d.species == ["Na", "Cl", "Fe"]
    assert d.samples == ["2021-01-01", "2021-01-02", "2021-01-03", "2021-01-04"]
    expected_missing = np.array([[0, 0, 0], [1, 1, 0], [0, 0, 1], [0, 1, 0]], dtype=bool)
    assert (d.missing == expected_missing).all()
    assert (d.included == ~expected_missing).all()
    # "<0.012": half the sample's own limit, the uncertainty as the table gives it
    assert d.below[2, 0] and d.below.sum() == 1
    assert d.x[2, 0] == pytest.approx(0.006)
    assert d.u[2, 0] == pytest.approx(0.01)
    assert d.x[0].tolist() == [1.5, 2.0, 0.30]
    assert d.values_included() == 8
    assert d.category == ["strong"] * 3


@pytest.mark.parametrize("separator, newline, encoding", [
    (",", "\n", "utf-8"), (";", "\r\n", "utf-8-sig"), ("\t", "\n", "latin-1"), (";", "\r", "utf-8")])
def test_separators_line_ends_and_encodings_read_alike(tmp_path, separator, newline, encoding):
    conc = write(tmp_path, "c.csv", CONC.replace(",", separator), newline, encoding)
    unc = write(tmp_path, "u.csv", UNC.replace(",", separator), newline, encoding)
    d = data.read_dataset(conc, unc, missing=[-999])
    reference = data.read_dataset(write(tmp_path, "c0.csv", CONC), write(tmp_path, "u0.csv", UNC),
                                  missing=[-999])
    assert d.species == reference.species and d.samples == reference.samples
    assert np.array_equal(d.x, reference.x, equal_nan=True)
    assert np.array_equal(d.included, reference.included)


def test_decimal_comma_quotes_and_trailing_empty_field(tmp_path):
    conc = write(tmp_path, "c.csv", 'Datum;"Na";Cl\n01/02/2021 10:00;1,5;\n02/02/2021 10:00;2,25;3\n')
    unc = write(tmp_path, "u.csv", 'Datum;"Na";Cl\n01/02/2021 10:00;0,1;\n02/02/2021 10:00;0,2;0,3\n')
    d = data.read_dataset(conc, unc)
    assert d.species == ["Na", "Cl"]
    assert d.samples == ["01/02/2021 10:00", "02/02/2021 10:00"]
    assert d.x[:, 0].tolist() == [1.5, 2.25]
    # the empty field at the end of the first line is a missing value, not the end of the line
    assert d.missing[0, 1] and not d.missing[1, 1]


def test_negative_as_below_detection_and_one_sided(tmp_path):
    conc = write(tmp_path, "c.csv", "date,a,b\nd1,-0.04,1\nd2,<0.02,2\nd3,0.5,3\n")
    unc = write(tmp_path, "u.csv", "date,a,b\nd1,0.03,0.1\nd2,0.02,0.1\nd3,0.05,0.1\n")
    plain = data.read_dataset(conc, unc)
    assert plain.x[0, 0] == -0.04 and not plain.below[0, 0]
    half = data.read_dataset(conc, unc, bdl=["negative"])
    assert half.below[:, 0].tolist() == [True, True, False]
    assert half.x[:2, 0] == pytest.approx([0.02, 0.01])
    one_sided = data.read_dataset(conc, unc, bdl=["negative", "one-sided"])
    assert one_sided.one_sided
    assert one_sided.x[:2, 0] == pytest.approx([0.04, 0.02])


def test_uncertainty_from_detection_limits(tmp_path):
    conc = write(tmp_path, "c.csv", "date,a,b\nd1,0.05,10\nd2,0.5,20\nd3,<0.3,\n")
    mdl = write(tmp_path, "mdl.csv", "species,mdl,ef\na,0.1,\nb,2,0.05\n")
    d = data.read_dataset(conc, mdl=mdl, ef=0.2)
    # at or below the limit: MDL/2 with 5/6 MDL; "<x": the sample's own limit x
    assert d.x[0, 0] == pytest.approx(0.05) and d.u[0, 0] == pytest.approx(5 / 6 * 0.1)
    assert d.x[2, 0] == pytest.approx(0.15) and d.u[2, 0] == pytest.approx(5 / 6 * 0.3)
    # above it: sqrt((EF c)^2 + (MDL/2)^2), EF from the file or from --ef
    assert d.x[1, 0] == 0.5 and d.u[1, 0] == pytest.approx(math.sqrt((0.2 * 0.5) ** 2 + 0.05 ** 2))
    assert d.u[1, 1] == pytest.approx(math.sqrt((0.05 * 20) ** 2 + 1.0 ** 2))
    assert d.below[:, 0].tolist() == [True, False, True]
    assert d.missing[2, 1]


def test_weak_bad_signal_to_noise_and_q_expected(pair):
    conc, unc = pair
    d = data.read_dataset(conc, unc, missing=[-999], weak=["Fe"], bad=["Cl"])
    assert d.category == ["strong", "bad", "weak"]
    assert d.u[0, 2] == pytest.approx(0.09)
    assert not d.included[:, 1].any()
    # Na in samples 1, 3, 4 and Fe in samples 1, 2, 4: 6 values, 4 samples, 2 species
    assert d.values_included() == 6
    assert d.fitted_counts() == (4, 2)
    assert d.q_expected(1) == 6 - 1 * (4 + 2)
    assert d.q_expected(2) == 6 - 2 * (4 + 2)
    sn = d.signal_to_noise()
    # Na: (1.5 - 0.15)/0.15 = 9, 0 for 0.006 below its 0.01, (2.5 - 0.25)/0.25 = 9
    assert sn[0] == pytest.approx(6.0)
    # Fe is weak: its S/N is that of the uncertainties as given, (x - u)/u = 9 in each sample
    assert sn[2] == pytest.approx(9.0)


def test_species_lists_are_checked(pair):
    conc, unc = pair
    with pytest.raises(TulmError, match="--weak names species that are not in .*'Zn'"):
        data.read_dataset(conc, unc, weak=["Zn"])
    with pytest.raises(TulmError, match="both weak and bad: Na"):
        data.read_dataset(conc, unc, weak=["Na"], bad=["Na"])
    with pytest.raises(TulmError, match="unknown below-detection mode 'zero'"):
        data.read_dataset(conc, unc, bdl=["zero"])


GOOD_UNC = UNC
# (name, the file that is wrong, its text, line, column, what the message says)
BAD_FILES = [
    ("extra field", "conc", CONC.replace("2021-01-02,,NA,0.25", "2021-01-02,,NA,0.25,7"),
     3, 5, "5 fields where the header has 4 (separator: comma)"),
    ("missing field", "conc", CONC.replace("2021-01-04,2.5,-999,0.40", "2021-01-04,2.5,-999"),
     5, 4, "3 fields where the header has 4"),
    ("not a number", "conc", CONC.replace("3.0,NaN", "3.O,NaN"), 4, 3,
     "not a number: '3.O' (species Cl)"),
    ("infinite", "conc", CONC.replace("0.30", "inf"), 2, 4, "not a number: 'inf' (species Fe)"),
    ("bad limit", "conc", CONC.replace("<0.012", "<x"), 4, 2,
     "'<x' is not '<' and a positive detection limit (species Na)"),
    ("empty date", "conc", CONC.replace("2021-01-04,", ","), 5, 1, "the sample's date is empty"),
    ("twice named", "conc", CONC.replace("date,Na,Cl,Fe", "date,Na,Cl,Na"), 1, 4,
     "species 'Na' named twice (also in column 2)"),
    ("unnamed species", "conc", CONC.replace("date,Na,Cl,Fe", "date,Na,,Fe"), 1, 3,
     "a species without a name in the header"),
    ("species differ", "unc", UNC.replace("date,Na,Cl,Fe", "date,Na,Fe,Cl"), 1, 3,
     "species 'Fe' where"),
    ("fewer species", "unc", "\n".join(",".join(l.split(",")[:3]) for l in UNC.splitlines()) + "\n",
     1, 4, "2 species where"),
    ("dates differ", "unc", UNC.replace("2021-01-03", "2021-01-05"), 4, 1,
     "sample '2021-01-05' where"),
    ("fewer samples", "unc", UNC.rsplit("2021-01-04", 1)[0], 5, 1,
     "the table ends after 3 samples where"),
    ("more samples", "unc", UNC + "2021-01-05,1,1,1\n", 6, 1, "5 samples where"),
    ("zero uncertainty", "unc", UNC.replace("0.2,0.03", "0,0.03"), 2, 3,
     "the uncertainty must be positive, not 0 (species Cl)"),
    ("negative uncertainty", "unc", UNC.replace("0.04", "-0.04"), 5, 4,
     "the uncertainty must be positive, not -0.04 (species Fe)"),
    ("mark in uncertainties", "unc", UNC.replace("0.025", "<0.025"), 3, 4,
     "a below-detection mark '<0.025' in a table of uncertainties"),
    ("species without values", "conc",
     "date,Na,Cl\nd1,1,\nd2,2,NA\n", 1, 3, "species 'Cl' has no value left"),
    ("sample without values", "conc", "date,Na,Cl\nd1,1,2\nd2,,\n", 3, 1,
     "sample 'd2' has no value left"),
    ("no separator", "conc", "date Na Cl\n", 1, 1, "the header line has no comma"),
    ("empty file", "conc", "\n\n", 1, 1, "the header line has no comma"),
    ("header only", "conc", "date,Na,Cl,Fe\n", 2, 1, "no sample rows after the header"),
]


@pytest.fixture(params=["field by field", "pandas"])
def reader(request, monkeypatch):
    """Small tables are read field by field, large ones by pandas: each case both ways."""
    monkeypatch.setattr(data, "PANDAS_FROM_VALUES", 0 if request.param == "pandas" else 10**12)
    return request.param


def test_both_readers_give_the_same_numbers(tmp_path, monkeypatch):
    spellings = ["1.5", "2", "-0.25", "1e-3", "3.5E+2", " 4.75 ", "+6", ".5", "7.", "1e400",
                 "0.1000000000000000055511151231257827", "123456789.123456789", "", "NA",
                 "nan", "N/A", "<0.3", "5e-324"]
    rows = [f"2021-01-{i + 1:02d}," + ",".join(spellings[(i + j) % len(spellings)]
                                             for j in range(6)) for i in range(24)]
    header = "date," + ",".join(f"s{j}" for j in range(6))
    body = "\n".join(rows).replace("1e400", "2.5")  # an infinite value is refused either way
    conc = write(tmp_path, "c.csv", header + "\n" + body + "\n")
    parsed = []
    bulk = data._pandas_numbers
    monkeypatch.setattr(data, "_pandas_numbers", lambda *a: parsed.append(bulk(*a)) or parsed[-1])
    tables = {}
    for threshold in (0, 10**12):
        monkeypatch.setattr(data, "PANDAS_FROM_VALUES", threshold)
        tables[threshold] = data.read_table(conc, missing=[-0.25])
    # pandas read the lines without a "<" mark (and did not hand them back)
    assert len(parsed) == 1 and parsed[0] is not None and len(parsed[0][0]) == 24 - 6
    one, other = tables.values()
    assert one.samples == other.samples and one.lines == other.lines
    for name in ("values", "state", "limit"):
        assert getattr(one, name).tobytes() == getattr(other, name).tobytes(), name
    assert (one.state == data.STATE_BELOW).sum() == body.count("<0.3")


@pytest.mark.parametrize("case", BAD_FILES, ids=[case[0] for case in BAD_FILES])
def test_bad_files_name_file_line_and_column(tmp_path, case, reader):
    _, which, text, line, column, message = case
    conc = write(tmp_path, "conc.csv", text if which == "conc" else CONC)
    unc_text = text if which == "unc" else UNC
    if which == "conc" and text.startswith("date,Na,Cl\n"):
        unc_text = "date,Na,Cl\nd1,1,1\nd2,1,1\n"
    unc = write(tmp_path, "unc.csv", unc_text)
    with pytest.raises(DataError) as caught:
        data.read_dataset(conc, unc)
    err = caught.value
    path = conc if which == "conc" else unc
    assert (err.file, err.line, err.column) == (str(path), line, column)
    assert str(err).startswith(f"{path}, line {line}, column {column}: {message}")


BAD_MDL = [
    ("header", "species,limit\nNa,1\n", 1, 1, "the header must be species,mdl or species,mdl,ef"),
    ("unknown species", "species,mdl,ef\nZn,1,0.1\n", 2, 1, "species 'Zn' is not in"),
    ("limit not positive", "species,mdl,ef\nNa,0,0.1\n", 2, 2,
     "the detection limit must be a positive number, not '0'"),
    ("fraction not a number", "species,mdl,ef\nNa,1,ten\n", 2, 3,
     "the error fraction must be a number from 0 up, not 'ten'"),
    ("twice", "species,mdl\nNa,1\nNa,2\n", 3, 1, "species 'Na' has a row already"),
]


@pytest.mark.parametrize("case", BAD_MDL, ids=[case[0] for case in BAD_MDL])
def test_bad_detection_limit_files(tmp_path, case):
    _, text, line, column, message = case
    conc = write(tmp_path, "conc.csv", "date,Na,Cl\nd1,1,2\n")
    mdl = write(tmp_path, "mdl.csv", text)
    with pytest.raises(DataError) as caught:
        data.read_dataset(conc, mdl=mdl, ef=0.1)
    assert str(caught.value).startswith(f"{mdl}, line {line}, column {column}: {message}")


def test_detection_limits_must_cover_every_species(tmp_path):
    conc = write(tmp_path, "conc.csv", "date,Na,Cl\nd1,1,2\n")
    mdl = write(tmp_path, "mdl.csv", "species,mdl\nNa,1\n")
    with pytest.raises(DataError) as caught:
        data.read_dataset(conc, mdl=mdl, ef=0.1)
    assert str(caught.value) == f"{conc}, line 1, column 3: species 'Cl' has no row in {mdl}"
    mdl = write(tmp_path, "mdl.csv", "species,mdl\nNa,1\nCl,1\n")
    with pytest.raises(DataError) as caught:
        data.read_dataset(conc, mdl=mdl)
    assert str(caught.value).startswith(f"{mdl}, line 2, column 3: species 'Na' has no error "
                                        "fraction")
