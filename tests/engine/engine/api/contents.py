"""What a being's database file holds, as one JSON line on standard output, so a test can look into
a being, its backup or its safety copy: `python -m engine.api.contents FILE`.

{"name", "nature", "said": [the person's messages in order], "memories": [texts], "settings": {...}}
with "name" and "nature" null before the birth; {"error": ...} and code 1 for a file that is not a
being of this engine.
"""

from __future__ import annotations

import json
import sqlite3
import sys

from engine.api.backup import is_backup
from engine.api.store import connect


def contents(path: str) -> dict[str, object]:
    conn = connect(path)
    try:
        being = conn.execute("SELECT name, nature FROM being").fetchone()
        return {
            "name": being["name"] if being else None,
            "nature": being["nature"] if being else None,
            "said": [r[0] for r in conn.execute("SELECT said FROM turns ORDER BY id")],
            "memories": [r[0] for r in conn.execute("SELECT text FROM episodes ORDER BY id")],
            "settings": {r[0]: json.loads(r[1]) for r in conn.execute("SELECT key, value FROM settings ORDER BY key")},
        }
    finally:
        conn.close()


def main(argv: list[str]) -> int:
    if len(argv) != 1 or not is_backup(argv[0]):
        print(json.dumps({"error": "not a being of this engine"}))
        return 1
    try:
        print(json.dumps(contents(argv[0])))
    except sqlite3.Error as e:
        print(json.dumps({"error": str(e)}))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
