"""Import-check stand-in for transformers."""
__version__ = "4.46.0+fake"
