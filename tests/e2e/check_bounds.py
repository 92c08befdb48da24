# SPDX-License-Identifier: Apache-2.0
"""The check's time bounds and worst case, as src/core/check_bounds.hpp computes them: read from
vorn_worst_case (VORN_WORST_CASE, else beside CHECK_VORN's build in tests/), which prints
them from that header, so that no test restates the formula.

    bounds(t).worst_case       two attempts, each with the close limit
    bounds(t).without_close    two attempts of the request pause and the answer wait
"""

import functools
import json
import os
import subprocess
from types import SimpleNamespace

import fake_relay as fr


def _program():
    given = os.environ.get("VORN_WORST_CASE")
    if given:
        return given
    beside = os.path.join(os.path.dirname(os.path.abspath(fr.CHECK_VORN)), "tests",
                          "vorn_worst_case")
    if os.path.exists(beside):
        return beside
    raise RuntimeError("vorn_worst_case not found: set VORN_WORST_CASE to the built one "
                       "(build/tests/vorn_worst_case)")


@functools.lru_cache(maxsize=None)
def bounds(t):
    """The figures for -t `t`, in seconds: attempts, request_pause, close_limit, answer_wait,
    without_close, worst_case."""
    out = subprocess.run([_program(), str(t)], capture_output=True, text=True, check=True,
                         timeout=30).stdout
    return SimpleNamespace(**json.loads(out))


ATTEMPTS = bounds(0).attempts
REQUEST_PAUSE = bounds(0).request_pause
CLOSE_LIMIT = bounds(0).close_limit
