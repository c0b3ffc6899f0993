"""Tagloom's model worker: one job per run, started as `python -m tloom_worker <job> [args]`."""

__version__ = "1.0.0"
