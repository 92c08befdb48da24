"""The texts sites and log parsers match, as the tests expect them: tests/kept_texts.json, typed
from the program's documented output, not taken from src/core/check_texts.hpp (a table made
from the code would follow it whatever it became). The unit tests read the same table."""
import json
import os

TABLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "kept_texts.json")

with open(TABLE, encoding="utf-8") as table:
    KEPT = json.load(table)


def trace(text):
    """The trace line of `text`, its newline included."""
    return KEPT["tracePrefix"] + text + "\n"
