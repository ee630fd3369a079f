"""Reading a stored record's fields as untrusted input: a comparison's folder is copied,
shared and left in /tmp, so every field read back is checked for its type and its range
before anything is built on it. A field that fails names itself and what is wrong with it,
and the reader (the journal) says which file and line it is in."""

import math
from collections.abc import Sequence


class BadField(Exception):
    def __init__(self, field: str, problem: str):
        super().__init__(f"{field}: {problem}")
        self.field, self.problem = field, problem


MISSING = object()


def get(record, field: str, default=MISSING):
    if not isinstance(record, dict):
        raise BadField(field, "its record is not an object")
    if field not in record:
        if default is MISSING:
            raise BadField(field, "missing")
        return default
    return record[field]


def whole(record, field: str, least: int | None = None, most: int | None = None, none: bool = False,
          default=MISSING) -> int | None:
    value = get(record, field, default)
    if value is None and none:
        return None
    if not isinstance(value, int) or isinstance(value, bool):
        raise BadField(field, f"{value!r} is not a whole number")
    if (least is not None and value < least) or (most is not None and value > most):
        raise BadField(field, f"{value} is out of its range ({least} to {most})")
    return value


def number(record, field: str, above: float | None = None, least: float | None = None, most: float | None = None,
           none: bool = False, default=MISSING) -> float | None:
    value = get(record, field, default)
    if value is None and none:
        return None
    if not isinstance(value, (int, float)) or isinstance(value, bool) or not math.isfinite(value):
        raise BadField(field, f"{value!r} is not a finite number")
    if (above is not None and value <= above) or (least is not None and value < least) or \
            (most is not None and value > most):
        raise BadField(field, f"{value} is out of its range")
    return float(value)


def text(record, field: str, none: bool = False, longest: int = 4096, choices: Sequence[str] | None = None,
         default=MISSING) -> str | None:
    value = get(record, field, default)
    if value is None and none:
        return None
    if not isinstance(value, str):
        raise BadField(field, f"{value!r} is not a text")
    if len(value) > longest:
        raise BadField(field, f"a text of {len(value)} characters, longer than any it may be ({longest})")
    if choices is not None and value not in choices:
        raise BadField(field, f"{value!r} is not one of {', '.join(choices)}")
    return value


def flag(record, field: str, default=MISSING) -> bool:
    value = get(record, field, default)
    if not isinstance(value, bool):
        raise BadField(field, f"{value!r} is not true or false")
    return value


def texts(record, field: str, longest: int = 4096) -> tuple[str, ...]:
    value = get(record, field)
    if not isinstance(value, list) or not all(isinstance(v, str) and len(v) <= longest for v in value):
        raise BadField(field, "is not a list of texts")
    return tuple(value)


def mapping(record, field: str, none: bool = True, default=MISSING) -> dict | None:
    value = get(record, field, default)
    if value is None and none:
        return None
    if not isinstance(value, dict):
        raise BadField(field, "is not an object")
    return value


def only(record, fields: Sequence[str], name: str):
    """A record holds the fields its format has, and no others."""
    extra = sorted(set(record) - set(fields)) if isinstance(record, dict) else []
    if extra:
        raise BadField(extra[0], f"is not a field of {name}")
