#!/usr/bin/env python3
"""Checks that two telemetry databases hold the same per-packet rows.

Usage: compare_db.py EXPECTED_DB ACTUAL_DB ROWS

Every per-packet table must hold ROWS rows in both files, and no row may differ in any value or
in its storage class (typeof), in either direction. Exits 1 with a line per difference otherwise.
"""
import sqlite3
import sys

TABLES = ["PacketInfo", "DriverInputs", "CarState", "ACState", "TireInfo", "TireState"]


def quoted(name):
    return '"' + name.replace('"', '""') + '"'


def main():
    if len(sys.argv) != 4:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    expected, actual, rows = sys.argv[1], sys.argv[2], int(sys.argv[3])
    con = sqlite3.connect(f"file:{expected}?mode=ro", uri=True)
    con.execute("ATTACH DATABASE ? AS actual", (f"file:{actual}?mode=ro",))
    problems = []
    for table in TABLES:
        columns = [r[1] for r in con.execute(f"PRAGMA main.table_info({quoted(table)})")]
        actual_columns = [r[1] for r in con.execute(f"PRAGMA actual.table_info({quoted(table)})")]
        if not columns or columns != actual_columns:
            problems.append(f"{table}: columns differ: {columns} vs {actual_columns}")
            continue
        select = ", ".join(f"typeof({quoted(c)}), {quoted(c)}" for c in columns)
        for schema in ("main", "actual"):
            (n,) = con.execute(f"SELECT count(*) FROM {schema}.{quoted(table)}").fetchone()
            if n != rows:
                problems.append(f"{table}: {schema} holds {n} rows, expected {rows}")
        for a, b in (("main", "actual"), ("actual", "main")):
            sql = (f"SELECT count(*) FROM (SELECT {select} FROM {a}.{quoted(table)} "
                   f"EXCEPT SELECT {select} FROM {b}.{quoted(table)})")
            (n,) = con.execute(sql).fetchone()
            if n:
                problems.append(f"{table}: {n} rows of {a} are not in {b} (value or storage class)")
    for p in problems:
        print(p, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
