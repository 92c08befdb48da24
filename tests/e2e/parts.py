# SPDX-License-Identifier: Apache-2.0
"""Test files that CTest runs as parts, each a test of its own: a file's load_tests keeps the
classes of the part that an environment variable names (unset: the whole file)."""

import os
import unittest


def cases(suite):
    for test in suite:
        if isinstance(test, unittest.TestSuite):
            yield from cases(test)
        else:
            yield test


def select(tests, variable, parts):
    """The cases of `tests` that belong to the part named by the environment variable
    `variable`. `parts` maps each part's name to its classes; one part maps to None and holds
    every class the others do not name, so that a new class lands in a part."""
    part = os.environ.get(variable)
    if not part:
        return tests
    if part not in parts:
        raise ValueError("%s is one of %s, not %r" % (variable, ", ".join(sorted(parts)), part))
    named = tuple(c for classes in parts.values() if classes for c in classes)
    classes = parts[part]
    return unittest.TestSuite(
        test for test in cases(tests)
        if (isinstance(test, classes) if classes else not isinstance(test, named)))
