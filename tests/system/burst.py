#!/usr/bin/env python3
"""Large bodies and documents: memory during a burst of large reads and appends, what a kill
leaves behind during a large upload, the disk budget of uploads, an error found at the end of a
large document, and reads while a large append is being stored.

Bodies past 4 MiB and documents past 32 MiB (or past what the 64 MiB that all of them share
leaves) continue in an unlinked temporary file in the database's directory, so memory stays
bounded however large or many they are; uploads together may hold at most 4 GiB of such files,
and an upload that would pass that is refused before its body."""

import hashlib
import http.client
import multiprocessing
import os
import re
import select
import socket
import sqlite3
import threading
import time
import traceback

import harness

MiB = 1 << 20

# 1. The burst: GETs of a TireState range whose document is about 40 MB, and appends of about
# 24 MB, all at once.
BURST_PREFILL_ROWS = 17_000
BURST_GETS = 12
BURST_APPENDS = 2
BURST_APPEND_ROWS = 33_000
# A server that keeps whole bodies and documents in memory holds 12 x 40 MB of documents and
# 2 x 24 MB of bodies at once, with their growth and the allocator's slack about 1 GB (measured
# on 2026-12-12). With spooling all requests together keep at most 64 MiB in memory: 12 GETs of
# 4 MB documents and 2 appends of 4 MB bodies at once (56 MiB of buffers) peaked at about
# 140 MiB on that same server (the 14 buffers, the allocator's per-thread arenas, a 2 MiB SQLite
# cache per connection, the idle process). Appends take turns, and the one storing adds its
# transaction's page cache: the database grows by about 33 MB per append here, under the
# 256 MiB cap. With the whole 64 MiB in buffers that makes about 185 MiB; 256 MiB leaves room for
# that estimate's error and is still a quarter of the figure without spooling.
BURST_ANON_BOUND = 256 * MiB
SAMPLE_PERIOD = 0.010

# 2. The upload cut by a kill: declared size, and what is sent before the kill.
KILLED_UPLOAD_BYTES = 64 * MiB
KILLED_UPLOAD_SENT = 12 * MiB

# 3. The disk budget: 4 GiB of spooled bodies, 500 MiB declared by each of 12 uploads.
BUDGET_UPLOADS = 12
BUDGET_UPLOAD_BYTES = 500 * MiB
BUDGET_MAX_CONTINUED = (4 << 30) // BUDGET_UPLOAD_BYTES  # 8

# 4. A document of about 7 MB whose very last value cannot be written as JSON.
INFINITE_ROWS = 3_000

# 5. An append of about 50 MB of CSV, with a 10-row read every 10 ms.
READS_PREFILL_ROWS = 100
READS_APPEND_ROWS = 70_000
READ_ROWS = 10
READ_PERIOD = 0.010


# --- Data and requests ---------------------------------------------------------------------------

def range_path(start, end):
    return f"/sqliteQuery?start={start}&end={end}&table=TireState"


def get_digest(path):
    """(status, SHA-256 of the body, body bytes); the body is hashed as it arrives."""
    conn = http.client.HTTPConnection(harness.HOST, harness.PORT, timeout=120)
    try:
        conn.request("GET", path)
        resp = conn.getresponse()
        h = hashlib.sha256()
        size = 0
        while chunk := resp.read(MiB):
            h.update(chunk)
            size += len(chunk)
        return resp.status, h.hexdigest(), size
    finally:
        conn.close()


def store(tally, label, body, rows, first):
    status, _, reply = harness.append(body, timeout=300)
    return tally.check(f"{label}: answered 200, {rows} rows numbered from {first}",
                       status == 200 and harness.parse_summary(reply) == (rows, first),
                       f"{status} {reply[:200]!r}")


def sample_anon(pid, stop, results):
    """Runs in a process of its own, so that the client threads cannot delay the samples:
    RssAnon of `pid` every SAMPLE_PERIOD until `stop`; puts (peak bytes, samples, longest gap)."""
    try:
        os.nice(-10)  # ahead of the busy server and clients, when allowed
    except OSError:
        pass
    peak = samples = 0
    gap = 0.0
    last = None
    while not stop.is_set():
        now = time.monotonic()
        try:
            with open(f"/proc/{pid}/status") as f:
                m = re.search(r"^RssAnon:\s+(\d+) kB", f.read(), re.M)
        except OSError:
            break
        peak = max(peak, int(m.group(1)) * 1024)
        samples += 1
        gap = max(gap, now - last) if last is not None else 0.0
        last = now
        stop.wait(max(0.0, now + SAMPLE_PERIOD - time.monotonic()))
    results.put((peak, samples, gap))


# --- Cases ---------------------------------------------------------------------------------------

def burst_memory(tally, command):
    with harness.Server(command) as server:
        columns = harness.tire_columns(server)
        store(tally, "burst: pre-fill", harness.tire_csv(columns, BURST_PREFILL_ROWS, 1),
              BURST_PREFILL_ROWS, 1)
        path = range_path(1, BURST_PREFILL_ROWS)
        lone = get_digest(path)
        tally.check(f"burst: a lone GET of TireState 1..{BURST_PREFILL_ROWS} answered 200",
                    lone[0] == 200, str(lone))
        body = harness.tire_csv(columns, BURST_APPEND_ROWS, 2)

        results = {"get": [], "append": []}
        start = threading.Barrier(BURST_GETS + BURST_APPENDS)

        def run(kind, call):
            start.wait()
            try:
                outcome = call()
            except Exception as e:  # noqa: BLE001 - a cut connection is a wrong answer
                outcome = ("error", repr(e))
            results[kind].append(outcome)

        threads = [threading.Thread(target=run, args=("get", lambda: get_digest(path)))
                   for _ in range(BURST_GETS)]
        threads += [threading.Thread(target=run, args=("append", lambda: harness.append(
            body, timeout=300))) for _ in range(BURST_APPENDS)]
        ctx = multiprocessing.get_context("spawn")
        stop, samples = ctx.Event(), ctx.Queue()
        sampler = ctx.Process(target=sample_anon, args=(server.proc.pid, stop, samples))
        sampler.start()
        time.sleep(0.5)  # the sampler's start-up
        began = time.monotonic()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        took = time.monotonic() - began
        stop.set()
        peak, count, gap = samples.get(timeout=30)
        sampler.join(30)

        wrong = [r for r in results["get"] if r != lone]
        tally.check(f"burst: all {BURST_GETS} GETs identical to the lone GET ({lone[2]} bytes)",
                    not wrong, f"{len(wrong)} differ, e.g. {wrong[:1]}")
        summaries = [harness.parse_summary(r[2]) if r[0] == 200 else r for r in results["append"]]
        firsts = sorted(s[1] for s in summaries if s and s[0] == BURST_APPEND_ROWS)
        expected = [BURST_PREFILL_ROWS + 1 + k * BURST_APPEND_ROWS for k in range(BURST_APPENDS)]
        tally.check(f"burst: all {BURST_APPENDS} appends answered 200, numbered one after another",
                    firsts == expected, f"{summaries}")
        total = BURST_PREFILL_ROWS + BURST_APPENDS * BURST_APPEND_ROWS
        problems = harness.dense_problems(server, total)
        tally.check(f"burst: packets 1..{total} in all six tables", not problems,
                    "; ".join(problems))
        tally.check(f"burst: peak RssAnon {peak / MiB:.1f} MiB within "
                    f"{BURST_ANON_BOUND // MiB} MiB", peak <= BURST_ANON_BOUND)
        tally.figure("burst", f"{BURST_GETS} GETs of {lone[2] / 1e6:.1f} MB and {BURST_APPENDS} "
                              f"appends of {len(body) / 1e6:.1f} MB at once, {took:.2f} s")
        tally.figure("burst: peak RssAnon", f"{peak / MiB:.1f} MiB ({count} samples, longest gap "
                                            f"{gap * 1000:.0f} ms)")


def server_fds_in(server):
    """Targets of the server's open files that lie in its directory."""
    found = []
    fd_dir = f"/proc/{server.proc.pid}/fd"
    for fd in os.listdir(fd_dir):
        try:
            target = os.readlink(os.path.join(fd_dir, fd))
        except OSError:
            continue  # closed meanwhile
        if target.startswith(os.path.realpath(server.dir) + "/"):
            found.append(target)
    return found


def kill_during_upload(tally, command):
    with harness.Server(command) as server:
        columns = harness.tire_columns(server)
        before = sorted(os.listdir(server.dir))
        row = harness.tire_csv(columns, 1, 3).split(b"\n")[1] + b"\n"
        head = harness.tire_csv(columns, 0, 3)
        body = head + row * ((KILLED_UPLOAD_SENT - len(head)) // len(row) + 1)
        sock = socket.create_connection((harness.HOST, harness.PORT), timeout=30)
        try:
            sock.sendall(b"POST /appendTelemetryCSV HTTP/1.1\r\nHost: x\r\n"
                         b"Content-Type: text/csv\r\n"
                         + f"Content-Length: {KILLED_UPLOAD_BYTES}\r\n\r\n".encode() + body)
            # The rest never comes: the kill lands mid-upload. Meanwhile the spooled part must sit
            # in a file that has no name any more. On Windows it keeps its name while open and
            # the system deletes it when its last handle closes, a kill's included, so under
            # Wine it is a file of the server's own there besides the database and the logs.
            wine = harness.under_wine(command)
            own = {os.path.join(os.path.realpath(server.dir), n)
                   for n in ("database.db", "database.db-journal", "stdout.log", "stderr.log")}
            deadline = time.monotonic() + 10
            spooled = []
            while time.monotonic() < deadline and not spooled:
                spooled = [t for t in server_fds_in(server)
                           if (t not in own if wine else t.endswith(" (deleted)"))]
                time.sleep(0.05)
            tally.check(f"kill: with {len(body) // MiB} of {KILLED_UPLOAD_BYTES // MiB} MiB sent, "
                        "the server holds " + ("a file of its own (delete-on-close under Wine)"
                                               if wine else "an unlinked file") + " in its directory",
                        bool(spooled), f"open there: {server_fds_in(server)}")
            server.kill()
        finally:
            sock.close()
        after = sorted(os.listdir(server.dir))
        tally.check("kill: nothing left in the server's directory after SIGKILL",
                    after == before, f"before {before}, after {after}")
        tally.check("kill: nothing stored", not any(server.row_counts().values()),
                    str(server.row_counts()))


def read_replies(socks, timeout):
    """Reads from every socket until each has a whole reply head (plus the body its
    Content-Length announces) or `timeout` passes. Returns the bytes of each."""
    got = {s: b"" for s in socks}

    def whole(data):
        head, sep, rest = data.partition(b"\r\n\r\n")
        if not sep:
            return False
        m = re.search(rb"(?im)^content-length:\s*(\d+)", head)
        return len(rest) >= (int(m.group(1)) if m else 0)

    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        waiting = [s for s in socks if not whole(got[s])]
        if not waiting:
            break
        ready, _, _ = select.select(waiting, [], [], 0.05)
        for s in ready:
            data = s.recv(65536)
            got[s] += data
            if not data:  # closed: nothing more comes
                socks = [x for x in socks if x is not s]
    return got


def closed_by_server(sock, timeout=5):
    """Whether the server closes the connection (end of stream) within `timeout`."""
    sock.settimeout(timeout)
    try:
        while sock.recv(65536):
            pass
        return True
    except OSError:
        return False


def budget_round(count):
    """Opens `count` uploads that declare BUDGET_UPLOAD_BYTES and wait for "100 Continue";
    returns the sockets and the first reply of each."""
    socks = []
    for _ in range(count):
        s = socket.create_connection((harness.HOST, harness.PORT), timeout=10)
        s.sendall(b"POST /appendTelemetryCSV HTTP/1.1\r\nHost: x\r\nContent-Type: text/csv\r\n"
                  + f"Content-Length: {BUDGET_UPLOAD_BYTES}\r\n".encode()
                  + b"Expect: 100-continue\r\n\r\n")
        socks.append(s)
    replies = read_replies(socks, 5)
    return socks, [replies[s] for s in socks]


def disk_budget(tally, command):
    with harness.Server(command) as server:
        socks, replies = budget_round(BUDGET_UPLOADS)
        statuses = [harness.status_of(r) for r in replies]
        continued = statuses.count(100)
        busy = [(s, r) for s, r in zip(socks, replies) if harness.status_of(r) == 503]
        tally.check(f"budget: at most {BUDGET_MAX_CONTINUED} of {BUDGET_UPLOADS} uploads of "
                    f"{BUDGET_UPLOAD_BYTES // MiB} MiB get \"100 Continue\" ({continued})",
                    continued <= BUDGET_MAX_CONTINUED)
        tally.check("budget: every other one gets 503",
                    continued + len(busy) == BUDGET_UPLOADS and busy, f"statuses {statuses}")
        def well_formed(reply):
            head = reply.partition(b"\r\n\r\n")[0]
            return (re.search(rb"(?im)^retry-after:\s*\d+\s*$", head)
                    and re.search(rb"(?im)^content-type:\s*text/plain", head)
                    and b"busy" in harness.body_of(reply).lower())

        bad = [r for _, r in busy if not well_formed(r)]
        tally.check("budget: each 503 carries Retry-After and says in plain text that the server "
                    "is busy", busy and not bad, f"{bad[:1]!r}")
        tally.check("budget: the connection closes after each 503",
                    all(closed_by_server(s) for s, _ in busy))
        tally.check("budget: nothing stored", not any(server.row_counts().values()),
                    str(server.row_counts()))
        for s in socks:
            s.close()

        # The closed uploads give their share back: the same round again gets as far.
        deadline = time.monotonic() + 10
        while True:
            again_socks, again = budget_round(BUDGET_UPLOADS)
            for s in again_socks:
                s.close()
            again_continued = [harness.status_of(r) for r in again].count(100)
            if again_continued >= continued or time.monotonic() > deadline:
                break
            time.sleep(0.5)
        tally.check(f"budget: once they are closed, a second round gets \"100 Continue\" as often "
                    f"({again_continued})", again_continued >= continued)
        status, _, reply = harness.append(harness.tagged_csv([1, 2]))
        tally.check("budget: then a normal append is answered 200",
                    status == 200 and harness.parse_summary(reply) == (2, 1), f"{status} {reply!r}")


def infinite_last_value(tally, command):
    server = harness.Server(command)
    try:
        server.start()
        columns = harness.tire_columns(server)
        store(tally, "infinite: pre-fill", harness.tire_csv(columns, INFINITE_ROWS, 4),
              INFINITE_ROWS, 1)
        server.kill()  # every append answered 200 is on disk
        # The last member of the last object, so that the whole document is written before it.
        column = max(columns)
        con = sqlite3.connect(server.db_path)
        with con:
            con.execute(f'UPDATE TireState SET "{column}" = ? WHERE PacketID = ?',
                        (float("inf"), INFINITE_ROWS))
        con.close()
        server.start()
        status, _, body = harness.query(1, INFINITE_ROWS, "TireState", timeout=60)
        tally.check(f"infinite: a {INFINITE_ROWS}-row document ending in an infinite real gets 500",
                    status == 500, f"{status}, {len(body)} bytes")
        tally.check("infinite: the body is only the message line, nothing of the document",
                    body.startswith(f"Cannot encode column '{column}'".encode())
                    and body.endswith(b"\n") and body.count(b"\n") == 1 and len(body) < 200,
                    f"{len(body)} bytes: {body[:120]!r}")
        status, _, body = harness.query(1, INFINITE_ROWS - 1, "TireState", timeout=60)
        tally.check("infinite: the rows before it are still served",
                    status == 200 and body.startswith(b"[{") and body.endswith(b"}]\n"),
                    f"{status} {body[:80]!r}")
    finally:
        server.cleanup()


def reads_during_append(tally, command):
    with harness.Server(command) as server:
        columns = harness.tire_columns(server)
        store(tally, "reads: pre-fill", harness.tire_csv(columns, READS_PREFILL_ROWS, 5),
              READS_PREFILL_ROWS, 1)
        status, _, expected = harness.query(1, READ_ROWS, "TireState")
        tally.check("reads: a lone read answered 200", status == 200, str(status))
        body = harness.tire_csv(columns, READS_APPEND_ROWS, 6)

        log = []  # (sent, answered, ok)
        stop = threading.Event()

        def poll():
            conn = None
            while not stop.is_set():
                sent = time.monotonic()
                try:
                    conn = conn or http.client.HTTPConnection(harness.HOST, harness.PORT,
                                                              timeout=60)
                    got = harness.query(1, READ_ROWS, "TireState", conn=conn)
                    ok = got[0] == 200 and got[2] == expected
                except Exception:  # noqa: BLE001 - counted as a failed read
                    ok = False
                    if conn:
                        conn.close()
                    conn = None
                now = time.monotonic()
                log.append((sent, now, ok))
                stop.wait(max(0.0, sent + READ_PERIOD - now))
            if conn:
                conn.close()

        poller = threading.Thread(target=poll)
        poller.start()
        time.sleep(0.2)
        conn = http.client.HTTPConnection(harness.HOST, harness.PORT, timeout=300)
        began = time.monotonic()
        conn.request("POST", "/appendTelemetryCSV", body=body, headers={"Content-Type": "text/csv"})
        uploaded = time.monotonic()
        resp = conn.getresponse()
        reply = resp.read()
        replied = time.monotonic()
        conn.close()
        time.sleep(0.2)
        stop.set()
        poller.join()

        tally.check(f"reads: the {len(body) / 1e6:.0f} MB append answered 200",
                    resp.status == 200 and harness.parse_summary(reply)
                    == (READS_APPEND_ROWS, READS_PREFILL_ROWS + 1),
                    f"{resp.status} {reply[:200]!r}")
        during = [(s, a, ok) for s, a, ok in log if s < replied and a > began]
        failed = sum(not ok for _, _, ok in during)
        tally.check(f"reads: all {len(during)} reads during the append answered 200 with the "
                    "same rows", during and not failed, f"{failed} failed")
        # From the end of the upload to the reply the server parses, stores and commits. A read
        # waits for the commit at most; while the rows are being stored it is answered at once.
        storing = replied - uploaded
        middle = [a for s, a, ok in during
                  if ok and uploaded + storing / 4 <= a <= replied - storing / 4]
        tally.check(f"reads: answered while the append was being stored ({len(middle)} in the "
                    f"middle half of its {storing:.2f} s, before its reply)", len(middle) >= 5)
        longest = max((a - s for s, a, _ in during), default=0.0)
        tally.check(f"reads: longest wait {longest:.2f} s, at most half of the append's "
                    f"{replied - began:.2f} s", longest <= (replied - began) / 2)
        tally.figure("reads during an append",
                     f"{len(body) / 1e6:.0f} MB append: {replied - began:.2f} s ({storing:.2f} s "
                     f"after the upload); {len(during)} reads, longest wait {longest:.3f} s")


def main(tally, command):
    for case in (burst_memory, kill_during_upload, disk_budget, infinite_last_value,
                 reads_during_append):
        try:
            case(tally, command)
        except Exception:  # noqa: BLE001 - one broken case must not hide the others
            tally.check(f"{case.__name__} ran to its end", False, traceback.format_exc())


if __name__ == "__main__":
    harness.run_suite("burst", main)
