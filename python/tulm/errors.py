"""The errors the package reports to its user.

A `TulmError` is a problem the user can act on: its text is the whole message, and a command
that meets one ends with exit status 1. A `DataError` is a problem in an input file and names
the file, the line and the column where it is.
"""


class TulmError(Exception):
    """A problem for the user to mend; the command ends with exit status 1."""

    exit_status = 1


class DataError(TulmError):
    """A problem at a place in an input file: file, line (1-based) and column (1-based)."""

    def __init__(self, file, line, column, message):
        self.file = str(file)
        self.line = line
        self.column = column
        self.message = message
        super().__init__(self.text())

    def text(self):
        place = self.file
        if self.line is not None:
            place += f", line {self.line}"
        if self.column is not None:
            place += f", column {self.column}"
        return f"{place}: {self.message}"
