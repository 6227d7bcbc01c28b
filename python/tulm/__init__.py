"""tulm: the field's jobs on top of the TULM program.

A job is a run folder: the generated script (commented, runnable by `tulm` alone), its data
files, the log and the results. The package writes the folder, runs `tulm` in it and reads the
results back from the files the script writes.
"""

from .errors import DataError, TulmError

__version__ = "0.1.0"

__all__ = ["DataError", "TulmError", "__version__"]
