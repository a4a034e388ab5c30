"""Temporary stand-in for the native posting-list module, which is built on another branch: the
tests' numpy model (tests/python/search_reference.py, on sys.path for the tests) answers until
the native module replaces this file."""

from search_reference import check, postings, top_k  # noqa: F401
