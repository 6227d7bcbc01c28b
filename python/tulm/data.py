"""Reading the field's data tables: concentrations and uncertainties as CSV files.

A table has a header row (a first cell naming the sample column, then one species name per
column) and one row per sample: its date or date-time first, kept as a label, then one value
per species. The separator (comma, semicolon or tab) is found from the header line. A value is
a number, empty, NA or NaN (missing), a sentinel given as missing, or "<x": below the
detection limit x of that sample.

Every problem ends the reading with a `DataError` naming the file, the line and the column.
The result is a `Dataset`: the values x and standard deviations u as the fit uses them, the
mask of values included in Q, and what was below detection.
"""

import csv
import dataclasses
import io
import math
import pathlib

import numpy as np

from .errors import DataError, TulmError

MISSING_WORDS = {"", "na", "nan", "n/a", "#n/a", "null"}
MISSING_SPELLINGS = sorted({v for w in MISSING_WORDS for v in (w, w.upper(), w.title())}
                           | {"NaN", "nAn"})
SEPARATORS = [",", ";", "\t"]
SEPARATOR_NAMES = {",": "comma", ";": "semicolon", "\t": "tab"}
WEAK_FACTOR = 3.0
PANDAS_FROM_VALUES = 200_000  # tables of this many values and more are parsed by pandas

# What happens to a value below detection.
BDL_HALF = "half"  # the value becomes half its limit, a two-sided value
BDL_ONE_SIDED = "one-sided"  # the value is the limit, fitted by the one-sided error model
BDL_NEGATIVE = "negative"  # a negative number is below detection too (its magnitude the limit)
BDL_MODES = (BDL_HALF, BDL_ONE_SIDED, BDL_NEGATIVE)

# Codes of the per-value state in the folder's files.
STATE_VALUE, STATE_MISSING, STATE_BELOW = 0, 1, 2


@dataclasses.dataclass
class Table:
    """One CSV table as read: labels, numbers, and per value its state and limit."""

    path: str
    separator: str
    first_header: str
    species: list
    samples: list
    lines: list  # the file line of each sample row (1-based)
    values: np.ndarray  # n x m, NaN where missing or below detection
    state: np.ndarray  # n x m int8: STATE_VALUE, STATE_MISSING or STATE_BELOW
    limit: np.ndarray  # n x m, the detection limit of a value below detection, else NaN


@dataclasses.dataclass
class Dataset:
    """The data as the fit uses them (n samples x m species)."""

    species: list
    samples: list
    x: np.ndarray  # the values fitted (below-detection values replaced by the convention)
    u: np.ndarray  # standard deviations (weak species already multiplied by 3)
    included: np.ndarray  # bool: the value takes part in Q
    missing: np.ndarray  # bool: missing in either table
    below: np.ndarray  # bool: below detection
    category: list  # per species: "strong", "weak" or "bad"
    one_sided: bool  # below-detection values fitted by the one-sided error model
    sources: dict = dataclasses.field(default_factory=dict)  # where the data came from

    @property
    def shape(self):
        return self.x.shape

    def values_included(self):
        return int(self.included.sum())

    def q_expected(self, factors):
        """Q expected: values included minus p (n + m), n and m the samples and species fitted."""
        n, m = self.fitted_counts()
        return self.values_included() - factors * (n + m)

    def fitted_counts(self):
        """The number of samples and of species that take part in the fit."""
        rows = int(self.included.any(axis=1).sum())
        columns = int(self.included.any(axis=0).sum())
        return rows, columns

    def signal_to_noise(self):
        """Per species: the mean over its included values of (x - u)/u where x > u, else 0,
        u the uncertainty as given (a weak species' before it is tripled)."""
        weak = np.array([c == "weak" for c in self.category], dtype=bool)
        u = np.where(weak, self.u / WEAK_FACTOR, self.u)
        with np.errstate(invalid="ignore", divide="ignore"):
            d = np.where(self.x > u, (self.x - u) / u, 0.0)
        d = np.where(self.included, d, 0.0)
        count = self.included.sum(axis=0)
        return np.where(count > 0, d.sum(axis=0) / np.maximum(count, 1), 0.0)

    def dataframes(self):
        """x and u as pandas DataFrames, NaN where a value is not included."""
        import pandas as pd

        x = np.where(self.included, self.x, np.nan)
        u = np.where(self.included, self.u, np.nan)
        return (pd.DataFrame(x, index=self.samples, columns=self.species),
                pd.DataFrame(u, index=self.samples, columns=self.species))


def _read_text(path):
    try:
        raw = pathlib.Path(path).read_bytes()
    except OSError as err:
        raise TulmError(f"cannot read {path}: {err.strerror}") from err
    try:
        return raw.decode("utf-8-sig")
    except UnicodeDecodeError:
        return raw.decode("latin-1")


def _separator(path, header_line):
    """The separator of a table: the candidate that occurs most often in its header line."""
    counts = {sep: header_line.count(sep) for sep in SEPARATORS}
    best = max(SEPARATORS, key=lambda sep: counts[sep])
    if counts[best] == 0:
        raise DataError(path, 1, 1, "the header line has no comma, semicolon or tab: expected a "
                        "first cell for the dates, then one species name per column")
    return best


def _rows(path, text):
    """The rows of a CSV text as (line number, fields), blank lines left out, and the separator."""
    first = text.split("\n", 1)[0]
    separator = _separator(path, first)
    reader = csv.reader(io.StringIO(text, newline=""), delimiter=separator, strict=True)
    rows = []
    line = 1
    try:
        for fields in reader:
            if fields and any(field.strip() for field in fields):
                rows.append((line, fields))
            line = reader.line_num + 1
    except csv.Error as err:
        raise DataError(path, reader.line_num, None, f"cannot read the line as CSV: {err}") from err
    return rows, separator


def _number(text):
    """A finite number from a field, or None."""
    try:
        value = float(text)
    except ValueError:
        try:
            value = float(text.replace(",", "."))  # a decimal comma
        except ValueError:
            return None
    if not math.isfinite(value) or "_" in text:
        return None
    return value


def _field_problem(path, line, column, species, message):
    where = f" (species {species})" if species else ""
    return DataError(path, line, column, message + where)


def _parse_field(field, allow_below):
    """One value: (number, state, limit), or a message saying what is wrong."""
    text_value = field.strip()
    if text_value.lower() in MISSING_WORDS:
        return np.nan, STATE_MISSING, np.nan
    if text_value.startswith("<"):
        if not allow_below:
            return f"a below-detection mark '{text_value}' in a table of uncertainties"
        number = _number(text_value[1:].strip())
        if number is None or number <= 0:
            return f"'{text_value}' is not '<' and a positive detection limit"
        return np.nan, STATE_BELOW, number
    number = _number(text_value)
    if number is None:
        return f"not a number: '{text_value}'"
    return number, STATE_VALUE, np.nan


def _header(path, header_line, header):
    header = [name.strip() for name in header]
    if len(header) < 2:
        raise DataError(path, header_line, 1, "the header names no species")
    seen = {}
    for index, name in enumerate(header[1:], start=2):
        if not name:
            raise DataError(path, header_line, index, "a species without a name in the header")
        if name in seen:
            raise DataError(path, header_line, index,
                            f"species '{name}' named twice (also in column {seen[name]})")
        seen[name] = index
    return header


def _field_count_problem(path, line, count, width, separator):
    return DataError(path, line, min(count, width) + 1,
                     f"{count} fields where the header has {width} "
                     f"(separator: {SEPARATOR_NAMES[separator]})")


def _parse_row(fields, allow_below):
    """The values of one row: (values, states, limits), or (column index, message) for the
    first field that is wrong."""
    try:
        values = [float(field) for field in fields]
        if all(map(math.isfinite, values)):
            return values, None, None
    except ValueError:
        pass
    values, states, limits = [], [], []
    for index, field in enumerate(fields):
        parsed = _parse_field(field, allow_below)
        if isinstance(parsed, str):
            return index, parsed
        values.append(parsed[0])
        states.append(parsed[1])
        limits.append(parsed[2])
    return values, states, limits


def _pandas_numbers(lines, separator, width):
    """The numbers of lines that hold only numbers and missing marks, read by pandas' parser;
    None when some field is something else (the caller then reads field by field)."""
    import pandas as pd

    frame = pd.read_csv(io.StringIO("\n".join(lines)), sep=separator, header=None,
                        names=list(range(width)), dtype={0: str}, keep_default_na=False,
                        na_values={j: MISSING_SPELLINGS for j in range(1, width)},
                        skip_blank_lines=False, float_precision="round_trip", engine="c",
                        low_memory=False)
    if len(frame) != len(lines) or any(frame[j].dtype.kind != "f" for j in range(1, width)):
        return None
    values = frame.iloc[:, 1:].to_numpy(dtype=float)
    if np.isinf(values).any():
        return None
    return [label.strip() for label in frame[0].fillna("").tolist()], values


def _table_rows(path, text, separator):
    """Header, line numbers, sample labels and the values matrix parts of a table."""
    if '"' in text:
        rows, separator = _rows(path, text)
        if not rows:
            raise DataError(path, 1, 1, "the file is empty: expected a header row of species "
                            "names")
        header = _header(path, rows[0][0], rows[0][1])
        width = len(header)
        for line, fields in rows[1:]:
            if len(fields) != width:
                raise _field_count_problem(path, line, len(fields), width, separator)
        return header, [(line, fields, None) for line, fields in rows[1:]], None
    numbered = [(number, line) for number, line in enumerate(text.split("\n"), start=1)
                if line.replace(separator, "").strip()]
    if not numbered:
        raise DataError(path, 1, 1, "the file is empty: expected a header row of species names")
    header_line, first = numbered[0]
    header = _header(path, header_line, first.split(separator))
    width = len(header)
    body = numbered[1:]
    for number, line in body:
        count = line.count(separator) + 1
        if count != width:
            raise _field_count_problem(path, number, count, width, separator)
    # In a large table, lines with a below-detection mark are read field by field and the
    # others by pandas; a small table is read field by field, which takes less time than
    # importing pandas (the two give the same numbers: pandas' round-trip parser is Python's).
    plain = [k for k, (_, line) in enumerate(body) if "<" not in line]
    if len(body) * width < PANDAS_FROM_VALUES:
        plain = []
    parsed = _pandas_numbers([body[k][1] for k in plain], separator, width) if plain else None
    rows = [(number, None, line) for number, line in body]
    if parsed is not None:
        labels, values = parsed
        return header, rows, (np.array(plain, dtype=int), labels, values)
    return header, rows, None


def _raise_first(path, lines, samples, upto, problem):
    """Raises the first problem in the file up to row `upto`: an empty date before it, else
    `problem` (when given)."""
    for row in range(upto):
        if samples[row] is not None and not samples[row]:
            raise DataError(path, lines[row], 1, "the sample's date is empty")
    if problem is not None:
        raise problem


def read_table(path, missing=(), bdl=(), allow_below=True):
    """Reads one table. `missing`: sentinel numbers; `bdl`: below-detection modes."""
    path = str(path)
    text = _read_text(path).replace("\r\n", "\n").replace("\r", "\n")
    separator = _separator(path, text.split("\n", 1)[0])
    header, rows, bulk = _table_rows(path, text, separator)
    species = header[1:]
    if not rows:
        raise DataError(path, 2, 1, "no sample rows after the header")
    n, m = len(rows), len(species)
    values = np.empty((n, m))
    state = np.zeros((n, m), dtype=np.int8)
    limit = np.full((n, m), np.nan)
    lines = [line for line, _, _ in rows]
    samples = [None] * n
    todo = range(n)
    if bulk is not None:
        indices, labels, numbers = bulk
        values[indices] = numbers
        for k, label in zip(indices.tolist(), labels):
            samples[k] = label
        done = np.zeros(n, dtype=bool)
        done[indices] = True
        todo = np.flatnonzero(~done).tolist()
    for row in todo:
        line, fields, raw = rows[row]
        if raw is not None:
            fields = raw.split(separator)
        samples[row] = fields[0].strip()
        parsed = _parse_row(fields[1:], allow_below)
        if len(parsed) == 2:
            column, message = parsed
            problem = _field_problem(path, line, column + 2, species[column], message)
            _raise_first(path, lines, samples, row, problem)
        numbers, states, limits = parsed
        values[row] = numbers
        if states is not None:
            state[row] = states
            limit[row] = limits
    _raise_first(path, lines, samples, n, None)
    state[np.isnan(values) & (state == STATE_VALUE)] = STATE_MISSING
    sentinels = set(float(v) for v in missing)
    if sentinels:
        hit = np.isin(values, list(sentinels)) & (state == STATE_VALUE)
        values[hit] = np.nan
        state[hit] = STATE_MISSING
    if BDL_NEGATIVE in bdl and allow_below:
        negative = (state == STATE_VALUE) & (values < 0)
        limit[negative] = -values[negative]
        values[negative] = np.nan
        state[negative] = STATE_BELOW
    return Table(path, separator, header[0], species, samples, lines, values, state, limit)


def _check_same_layout(conc, unc):
    for column, (a, b) in enumerate(zip(conc.species, unc.species), start=2):
        if a != b:
            raise DataError(unc.path, 1, column,
                            f"species '{b}' where {conc.path} has '{a}' in this column: the "
                            "two tables must name the same species in the same order")
    if len(conc.species) != len(unc.species):
        column = min(len(conc.species), len(unc.species)) + 2
        raise DataError(unc.path, 1, column,
                        f"{len(unc.species)} species where {conc.path} has "
                        f"{len(conc.species)}: the two tables must have the same shape")
    for row, (a, b) in enumerate(zip(conc.samples, unc.samples)):
        if a != b:
            raise DataError(unc.path, unc.lines[row], 1,
                            f"sample '{b}' where {conc.path} has '{a}' (line "
                            f"{conc.lines[row]}): the two tables must list the same samples "
                            "in the same order")
    if len(conc.samples) != len(unc.samples):
        if len(unc.samples) > len(conc.samples):
            raise DataError(unc.path, unc.lines[len(conc.samples)], 1,
                            f"{len(unc.samples)} samples where {conc.path} has "
                            f"{len(conc.samples)}: the two tables must have the same shape")
        raise DataError(unc.path, unc.lines[-1] + 1, 1,
                        f"the table ends after {len(unc.samples)} samples where {conc.path} "
                        f"has {len(conc.samples)}: the two tables must have the same shape")


def read_mdl(path, species, ef=None, conc_path=None):
    """Reads the detection limits and error fractions: header species,mdl[,ef]."""
    path = str(path)
    rows, _ = _rows(path, _read_text(path))
    if not rows:
        raise DataError(path, 1, 1, "the file is empty: expected the header species,mdl,ef")
    header_line, header = rows[0]
    names = [name.strip().lower() for name in header]
    if names[:2] != ["species", "mdl"] or names[2:] not in ([], ["ef"]):
        raise DataError(path, header_line, 1, "the header must be species,mdl or "
                        f"species,mdl,ef, not {','.join(header)}")
    width = len(names)
    limits, fractions, lines = {}, {}, {}
    for line, fields in rows[1:]:
        if len(fields) != width:
            raise DataError(path, line, min(len(fields), width) + 1,
                            f"{len(fields)} fields where the header has {width}")
        name = fields[0].strip()
        if name not in species:
            raise DataError(path, line, 1, f"species '{name}' is not in "
                            f"{conc_path or 'the concentrations'}")
        if name in limits:
            raise DataError(path, line, 1, f"species '{name}' has a row already")
        mdl = _number(fields[1].strip())
        if mdl is None or mdl <= 0:
            raise DataError(path, line, 2, f"the detection limit must be a positive number, "
                            f"not '{fields[1].strip()}'")
        limits[name] = mdl
        lines[name] = line
        if width == 3 and fields[2].strip():
            fraction = _number(fields[2].strip())
            if fraction is None or fraction < 0:
                raise DataError(path, line, 3, "the error fraction must be a number from 0 "
                                f"up, not '{fields[2].strip()}'")
            fractions[name] = fraction
    mdl = np.empty(len(species))
    efs = np.empty(len(species))
    for index, name in enumerate(species):
        if name not in limits:
            raise DataError(conc_path or path, 1, index + 2,
                            f"species '{name}' has no row in {path}")
        mdl[index] = limits[name]
        if name in fractions:
            efs[index] = fractions[name]
        elif ef is not None:
            efs[index] = ef
        else:
            raise DataError(path, lines[name], 3, f"species '{name}' has no error fraction: "
                            "give it in the ef column or give --ef for all species without one")
    return mdl, efs


def _species_list(option, names, species, path):
    unknown = [name for name in names if name not in species]
    if unknown:
        raise TulmError(f"{option} names species that are not in {path}: "
                        + ", ".join(f"'{name}'" for name in unknown))
    return set(names)


def read_dataset(conc, unc=None, mdl=None, ef=None, missing=(), bdl=(), weak=(), bad=()):
    """Reads the data of a fit: CONC with UNC, or CONC with detection limits (`mdl`)."""
    bdl = list(bdl)
    for mode in bdl:
        if mode not in BDL_MODES:
            raise TulmError(f"unknown below-detection mode '{mode}': use "
                            + ", ".join(BDL_MODES))
    if (unc is None) == (mdl is None):
        raise TulmError("give either an uncertainty table or detection limits (--mdl), "
                        "one of the two")
    one_sided = BDL_ONE_SIDED in bdl
    table = read_table(conc, missing, bdl)
    species = table.species
    weak = _species_list("--weak", weak, species, conc)
    bad = _species_list("--bad", bad, species, conc)
    both = weak & bad
    if both:
        raise TulmError("species both weak and bad: " + ", ".join(sorted(both)))
    missing_mask = table.state == STATE_MISSING
    below = table.state == STATE_BELOW
    if mdl is None:
        utable = read_table(unc, missing, allow_below=False)
        _check_same_layout(table, utable)
        missing_mask |= utable.state == STATE_MISSING
        u = utable.values.copy()
        bad_u = ~missing_mask & ~(u > 0)
        if bad_u.any():
            row, column = np.argwhere(bad_u)[0]
            raise DataError(unc, utable.lines[row], column + 2,
                            f"the uncertainty must be positive, not {u[row, column]:g} "
                            f"(species {species[column]})")
        limit = table.limit
        x = np.where(below, limit if one_sided else limit / 2, table.values)
        sources = {"conc": str(conc), "unc": str(unc)}
    else:
        limits, fractions = read_mdl(mdl, species, ef, conc)
        c = table.values
        at_or_below = (table.state == STATE_VALUE) & (c <= limits)
        limit = np.where(below, table.limit, np.where(at_or_below, limits, np.nan))
        below = below | at_or_below
        with np.errstate(invalid="ignore"):
            above = np.sqrt((fractions * c) ** 2 + (0.5 * limits) ** 2)
        u = np.where(below, 5.0 / 6.0 * limit, above)
        x = np.where(below, limit if one_sided else limit / 2, c)
        sources = {"conc": str(conc), "mdl": str(mdl)}
    x = np.where(missing_mask, np.nan, x)
    u = np.where(missing_mask, np.nan, u)
    below &= ~missing_mask
    category = ["bad" if name in bad else "weak" if name in weak else "strong"
                for name in species]
    columns_weak = np.array([c == "weak" for c in category])
    columns_bad = np.array([c == "bad" for c in category])
    u = np.where(columns_weak, u * WEAK_FACTOR, u)
    included = ~missing_mask & ~columns_bad
    for index, name in enumerate(species):
        if not columns_bad[index] and not included[:, index].any():
            raise DataError(conc, 1, index + 2, f"species '{name}' has no value left: every "
                            "value is missing (mark it bad with --bad to leave it out)")
    empty_rows = ~included.any(axis=1)
    if empty_rows.any():
        row = int(np.argmax(empty_rows))
        raise DataError(conc, table.lines[row], 1, f"sample '{table.samples[row]}' has no "
                        "value left: every value is missing or in a bad species")
    return Dataset(species, table.samples, x, u, included, missing_mask, below, category,
                   one_sided, sources)
