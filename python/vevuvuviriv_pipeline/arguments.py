"""Checks of the arguments the pipeline's functions take: one function per kind of argument,
called by every function that takes one, before anything is read, built or touched.

    k = count("k", k)                                 # an int >= 1 (numpy integers too)
    part_bytes = count("part_bytes", part_bytes, none=True)
    b = real("b", b, 0.0, 1.0)                        # a real number in [low, high], not NaN
    k1 = k1_value("k1", k1)                           # whose document weights fit float32
    queries = texts("queries", queries)               # a list of str, not one str

A wrong type raises ArgumentTypeError (a TypeError), a value out of range ArgumentValueError (a
ValueError); both are PipelineErrors too, so the command line reports them in one line. Each
message names the argument as the caller calls it ("k", or "--top" from the command line).
"""

from __future__ import annotations

import operator
import os
from collections.abc import Iterable

from vevuvuviriv_pipeline.errors import PipelineError

# The largest k1 whose document weights all stay above zero in float32, the precision of a
# Milvus sparse vector. A token weighs count / (K + count) with count >= 1 and
# K = (length / average x b + 1 - b) x k1; a document's length over the average is below the
# number of documents, at most 2**31 - 1, so K < 2**31 x k1 and every weight exceeds
# 1 / (2**31 x k1 + 1). Float32 rounds to zero only what lies at or below 2**-150; with
# k1 <= 2**118, K + 1 < 2**149 + 1 and every weight stays above 2**-149 (the rounding of the
# few double operations moves it by a few units in the last place, far from 2**-150), so no row
# that has tokens loses a weight in the store. The local index keeps float64 weights, but one
# bound for every store keeps an index movable between them.
K1_MAX = 2.0**118


class ArgumentTypeError(PipelineError, TypeError):
    """An argument of the wrong type."""


class ArgumentValueError(PipelineError, ValueError):
    """An argument of the right type but out of range."""


def _type_name(value: object) -> str:
    return type(value).__name__


def count(name: str, value: object, minimum: int = 1, *, none: bool = False) -> int | None:
    """Returns value as an int of at least minimum; None passes when none is true. bool is
    refused (True is no count); numpy integers are taken."""
    if value is None and none:
        return None
    if isinstance(value, bool):
        raise ArgumentTypeError(f"{name} must be an integer, not bool")
    try:
        number = operator.index(value)
    except TypeError:
        raise ArgumentTypeError(f"{name} must be an integer, not {_type_name(value)}") from None
    if number < minimum:
        raise ArgumentValueError(f"{name} must be at least {minimum}, not {number}")
    return number


def real(name: str, value: object, low: float, high: float) -> float:
    """Returns value as a float in [low, high] (NaN is in no range)."""
    if isinstance(value, (bool, str, bytes)) or not hasattr(value, "__float__"):
        raise ArgumentTypeError(f"{name} must be a number, not {_type_name(value)}")
    number = float(value)  # type: ignore[arg-type]
    if not low <= number <= high:
        raise ArgumentValueError(f"{name} must be between {low:g} and {high:g}, not {number:g}")
    return number


def k1_value(name: str, value: object) -> float:
    """Returns k1 as a float in [0, K1_MAX] (see K1_MAX)."""
    return real(name, value, 0.0, K1_MAX)


def b_value(name: str, value: object) -> float:
    """Returns b as a float in [0, 1]: outside it document weights can be zero or negative,
    which the store refuses."""
    return real(name, value, 0.0, 1.0)


def flag(name: str, value: object, *, none: bool = False) -> bool | None:
    """Returns value if it is a bool (None too when none is true)."""
    if (value is None and none) or isinstance(value, bool):
        return value  # type: ignore[return-value]
    raise ArgumentTypeError(f"{name} must be True or False, not {_type_name(value)}")


def texts(name: str, value: object) -> list[str]:
    """Returns the items of value, an iterable of str, as a list. One str is refused (it would
    be taken character by character), and so is any item that is not a str, by its position."""
    if isinstance(value, (str, bytes)):
        raise ArgumentTypeError(f"{name} must be a sequence of str, not {_type_name(value)}")
    if not isinstance(value, Iterable):
        raise ArgumentTypeError(f"{name} must be a sequence of str, not {_type_name(value)}")
    items = list(value)
    for i, item in enumerate(items):
        if not isinstance(item, str):
            raise ArgumentTypeError(f"{name}[{i}] must be str, not {_type_name(item)}")
    return items


def paths(name: str, value: object) -> list[str]:
    """Returns the items of value, an iterable of paths (str or os.PathLike), as a list of
    str; one path on its own is refused as texts refuses one str."""
    if isinstance(value, (str, bytes, os.PathLike)) or not isinstance(value, Iterable):
        raise ArgumentTypeError(f"{name} must be a sequence of paths, not {_type_name(value)}")
    items = list(value)
    for i, item in enumerate(items):
        if not isinstance(item, (str, os.PathLike)):
            raise ArgumentTypeError(f"{name}[{i}] must be a path, not {_type_name(item)}")
    names = [os.fspath(item) for item in items]
    for i, item in enumerate(names):
        if not isinstance(item, str):
            raise ArgumentTypeError(f"{name}[{i}] must be a path, not {_type_name(item)}")
    return names
