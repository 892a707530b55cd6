#!/usr/bin/env python3
"""Concurrent appends with readers: 16 clients x 50 requests x 5 rows while 4 readers
query. Every append must be answered 200 (numbering is taken inside the write
transaction, so overlapping appends never collide), every request's rows must be
consecutive packets, and the six tables must hold packets 1..N with the same row in each.
Readers may see only 200 or 513 (an empty range early on)."""

import http.client
import json
import random
import threading
import time

import harness

CLIENTS = 16
REQUESTS = 50
ROWS = 5


def main(tally, command):
    with harness.Server(command) as server:
        # (client, request) -> (status, body) of each append; written by its own client only.
        answers = {}
        errors = []
        reader_statuses = {}
        reader_faults = []
        writers_done = threading.Event()
        lock = threading.Lock()

        def writer(client):
            conn = http.client.HTTPConnection(harness.HOST, harness.PORT, timeout=60)
            try:
                for req in range(REQUESTS):
                    tags = [(client * REQUESTS + req) * ROWS + k + 1 for k in range(ROWS)]
                    try:
                        status, _, body = harness.append(harness.tagged_csv(tags), conn=conn)
                    except (OSError, http.client.HTTPException) as e:
                        with lock:
                            errors.append(f"client {client} request {req}: {e!r}")
                        conn.close()
                        conn = http.client.HTTPConnection(harness.HOST, harness.PORT, timeout=60)
                        continue
                    answers[(client, req)] = (status, body)
            finally:
                conn.close()

        def reader(n):
            rng = random.Random(n)
            conn = http.client.HTTPConnection(harness.HOST, harness.PORT, timeout=60)
            try:
                while not writers_done.is_set():
                    table = rng.choice(harness.PACKET_TABLES)
                    start = rng.randint(1, CLIENTS * REQUESTS * ROWS)
                    end = start + rng.randint(0, 200)
                    try:
                        status, headers, body = harness.query(start, end, table, conn=conn)
                    except (OSError, http.client.HTTPException) as e:
                        with lock:
                            reader_faults.append(f"reader {n}: {e!r}")
                        conn.close()
                        conn = http.client.HTTPConnection(harness.HOST, harness.PORT, timeout=60)
                        continue
                    with lock:
                        reader_statuses[status] = reader_statuses.get(status, 0) + 1
                        if status not in (200, 513):
                            reader_faults.append(f"reader {n} {table} {start}-{end}: {status} "
                                                 f"{body[:200]!r}")
                    if status == 200:
                        try:
                            rows = json.loads(body.decode("utf-8"))
                            ids = [r["PacketID"] for r in rows]
                            if not ids or ids != sorted(ids) or ids[0] < start or ids[-1] > end:
                                raise ValueError(f"packets {ids[:3]}... outside {start}..{end}")
                        except (ValueError, KeyError, TypeError) as e:
                            with lock:
                                reader_faults.append(f"reader {n} {table} {start}-{end}: {e}")
            finally:
                conn.close()

        began = time.monotonic()
        writers = [threading.Thread(target=writer, args=(c,)) for c in range(CLIENTS)]
        readers = [threading.Thread(target=reader, args=(r,)) for r in range(4)]
        for t in writers + readers:
            t.start()
        for t in writers:
            t.join(600)
        writers_done.set()
        for t in readers:
            t.join(120)
        elapsed = time.monotonic() - began

        total = CLIENTS * REQUESTS
        ok = {k: v for k, v in answers.items() if v[0] == 200}
        bad = [f"client {k[0]} request {k[1]}: {v[0]} {v[1][:120]!r}"
               for k, v in sorted(answers.items()) if v[0] != 200]
        tally.check(f"all {total} appends answered 200", len(ok) == total and not errors,
                    "; ".join((errors + bad)[:5]) + f" ({len(ok)} of {total} were 200)")

        # Each request's rows: the summary names ROWS rows from K, and packets K..K+4 hold
        # exactly that request's tags, in body order.
        tags = server.tags_by_packet()
        not_consecutive = []
        for (client, req), (_, body) in sorted(ok.items()):
            summary = harness.parse_summary(body)
            want = [(client * REQUESTS + req) * ROWS + k + 1 for k in range(ROWS)]
            if summary is None or summary[0] != ROWS:
                not_consecutive.append(f"client {client} request {req}: summary {body[:100]!r}")
                continue
            first = summary[1]
            got = [tags["PacketInfo"].get(first + k) for k in range(ROWS)]
            if got != want:
                not_consecutive.append(f"client {client} request {req}: packets {first}.. hold {got}")
        tally.check("each request's rows are consecutive packets, as its summary says",
                    not not_consecutive, "; ".join(not_consecutive[:5]))

        problems, n = harness.consistency(server)
        tally.check(f"integrity ok, packets 1..N in all six tables, same row in each (N={n})",
                    not problems, "; ".join(problems))
        tally.check(f"N equals the rows sent ({total * ROWS})", n == total * ROWS, f"N={n}")

        stored_tags = set(tags["PacketInfo"].values())
        lost = sum(1 for (c, r) in ok for k in range(ROWS)
                   if (c * REQUESTS + r) * ROWS + k + 1 not in stored_tags)
        tally.check("no row answered 200 is missing", lost == 0, f"{lost} rows lost")

        others = {s: c for s, c in reader_statuses.items() if s not in (200, 513)}
        tally.check("readers saw only 200 or 513", not others and not reader_faults,
                    f"statuses {reader_statuses}; " + "; ".join(reader_faults[:5]))
        tally.check("server still running", server.alive())

        reads = sum(reader_statuses.values())
        tally.figure("requests held (appends answered 200)", f"{len(ok)} of {total} ({total * ROWS} rows)")
        tally.figure("requests held (concurrent reads)", f"{reads} ({reader_statuses.get(200, 0)} x 200, "
                                         f"{reader_statuses.get(513, 0)} x 513)")
        tally.figure("wall time", f"{elapsed:.1f} s")
        tally.figure("rows lost", lost)


if __name__ == "__main__":
    harness.run_suite("concurrency", main)
