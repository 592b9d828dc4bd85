"""Reading an explanation's clauses back: each clause "FEATURE is VALUE (that is CONDITION)" must hold for
the record's own values."""
import re

import pytest

CLAUSE = re.compile(r"^(?P<name>.+) is (?P<value>\S+) \(that is (?P<condition>.+)\)$")
# each condition with the test it puts to the record's value v, up to the 2-place rounding of its bounds
HALF_CENT = 0.005
CONDITIONS = [
    (re.compile(r"^less than or equal to (\S+)$"), lambda v, t: v <= t[0] + HALF_CENT),
    (re.compile(r"^more than or equal to (\S+)$"), lambda v, t: v >= t[0] - HALF_CENT),
    (re.compile(r"^less than (\S+)$"), lambda v, t: v < t[0] + HALF_CENT),
    (re.compile(r"^more than (\S+)$"), lambda v, t: v > t[0] - HALF_CENT),
    (re.compile(r"^in range (\S+), (\S+)$"), lambda v, t: t[0] - HALF_CENT <= v <= t[1] + HALF_CENT),
]


def false_clauses(explanation, record):
    """The clauses of an explanation that do not hold for the record's values (every clause must be read)."""
    wrong = []
    for clause in (c.strip() for c in explanation.split("___&___")):
        match = CLAUSE.match(clause)
        assert match, "a clause the checker cannot read: %r" % clause
        value = record[match["name"]]
        assert float(match["value"]) == pytest.approx(value, abs=HALF_CENT), clause
        for pattern, holds in CONDITIONS:
            bounds = pattern.match(match["condition"])
            if bounds:
                if not holds(value, [float(b) for b in bounds.groups()]):
                    wrong.append(clause)
                break
        else:
            raise AssertionError("a condition the checker cannot read: %r" % clause)
    return wrong


def clause_names(explanation):
    """The features that an explanation's clauses name, in order."""
    return [CLAUSE.match(c.strip())["name"] for c in explanation.split("___&___")]
