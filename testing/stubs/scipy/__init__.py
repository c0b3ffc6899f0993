"""Import-check stand-in for scipy."""
__version__ = "1.14.0+fake"
