#!/usr/bin/env python3
"""A small disk: the server on a 64 MiB tmpfs, mounted in the suite's own mount namespace.

The free space kept on the database's disk is a twentieth of the disk (at most 1 GiB), so a
small disk still takes uploads of a good size. What the disk cannot hold is refused with 507
and nothing stored: an upload, decided before its body where it has a length, and an append
whose rows would not fit, decided before its commit. A reply document that the disk cannot
take stays in memory."""

import hashlib
import os
import subprocess
import tempfile
import time
import traceback

import harness

MiB = 1 << 20

TMPFS_BYTES = 64 * MiB
HEADROOM = TMPFS_BYTES // 20

# An upload of about 10 MB: stored whole (a fixed gigabyte of headroom refused it).
STORED_ROWS = 15_000
# Declared by uploads that the disk cannot hold: more than the whole disk.
TOO_LARGE_BYTES = 80 * MiB
# An upload whose body the disk takes but whose rows it cannot store beside it.
ROWS_TOO_MANY = 45_000
# Left free by the filler file: less than a document past the memory threshold needs.
NEARLY_FULL_FREE = 4 * MiB

UPLOAD_TEXT = b"Insufficient storage: the server's disk is too full to store this upload\n"
ROWS_TEXT = b"Insufficient storage: the server's disk is too full to store these rows\n"


def free_bytes(path):
    st = os.statvfs(path)
    return st.f_bavail * st.f_frsize


def header_of(reply, name):
    """The value of header `name` in raw reply bytes, or None."""
    head = reply.partition(b"\r\n\r\n")[0]
    for line in head.split(b"\r\n")[1:]:
        key, _, value = line.partition(b":")
        if key.strip().lower() == name.lower():
            return value.strip()
    return None


def upload_head(length=None, expect=False, chunked=False):
    head = b"POST /appendTelemetryCSV HTTP/1.1\r\nHost: x\r\nContent-Type: text/csv\r\n"
    if length is not None:
        head += f"Content-Length: {length}\r\n".encode()
    if chunked:
        head += b"Transfer-Encoding: chunked\r\n"
    if expect:
        head += b"Expect: 100-continue\r\n"
    return head + b"\r\n"


def chunked(body, piece=64 * 1024):
    out = bytearray()
    for i in range(0, len(body), piece):
        part = body[i:i + piece]
        out += f"{len(part):x}\r\n".encode() + part + b"\r\n"
    return bytes(out + b"0\r\n\r\n")


def get_sha(path):
    status, _, body = harness.http_request("GET", path, timeout=120)
    return status, hashlib.sha256(body).hexdigest(), len(body)


def check_refused_upload(tally, label, reply, closed, text):
    tally.check(f"{label}: 507 Insufficient Storage, first and only reply",
                reply.startswith(b"HTTP/1.1 507 Insufficient Storage\r\n")
                and b"100 Continue" not in reply, repr(reply[:200]))
    tally.check(f"{label}: the text says the disk is too full", harness.body_of(reply) == text,
                repr(harness.body_of(reply)[:200]))
    tally.check(f"{label}: no Retry-After", header_of(reply, b"retry-after") is None)
    tally.check(f"{label}: the connection closes", closed)


def small_disk(tally, command, mount_dir):
    with harness.Server(command, workdir=mount_dir) as server:
        columns = harness.tire_columns(server)
        empty_free = free_bytes(mount_dir)
        tally.figure("tmpfs", f"{TMPFS_BYTES // MiB} MiB, {empty_free / MiB:.1f} MiB free with "
                              f"the server started; headroom {HEADROOM / MiB:.1f} MiB")

        # 1. An upload of about 10 MB is stored.
        body = harness.tire_csv(columns, STORED_ROWS, 1)
        status, headers, reply = harness.append(body, timeout=120)
        tally.check(f"a {len(body) / 1e6:.1f} MB upload answered 200 with {STORED_ROWS} rows",
                    status == 200 and harness.parse_summary(reply) == (STORED_ROWS, 1),
                    f"{status} {headers.get('retry-after')} {reply[:200]!r}")
        counts = server.row_counts()
        after_store = free_bytes(mount_dir)
        tally.figure("10 MB upload", f"{len(body) / 1e6:.1f} MB of CSV; database "
                                     f"{os.path.getsize(server.db_path) / 1e6:.1f} MB; "
                                     f"{after_store / MiB:.1f} MiB free after it")

        # 2. Uploads larger than the disk: refused before their body where they declare a
        # length, midway where they are chunked; none gets "100 Continue".
        row_bytes = len(harness.tire_csv(columns, 2, 2)) - len(harness.tire_csv(columns, 1, 2))
        large = harness.tire_csv(columns, TOO_LARGE_BYTES // row_bytes + 1, 2)
        cases = [
            ("declared, Expect: 100-continue", upload_head(len(large), expect=True)),
            ("declared, body sent at once", upload_head(len(large)) + large),
            ("chunked", upload_head(chunked=True) + chunked(large)),
        ]
        for label, request in cases:
            reply, closed = harness.raw_exchange(request, timeout=10)
            check_refused_upload(tally, f"{len(large) / 1e6:.1f} MB upload, {label}", reply,
                                 closed, UPLOAD_TEXT)
        tally.check("refused uploads: nothing stored", server.row_counts() == counts,
                    str(server.row_counts()))
        # Their temporary files are gone with them.
        deadline = time.monotonic() + 5
        while free_bytes(mount_dir) < after_store - MiB and time.monotonic() < deadline:
            time.sleep(0.05)
        tally.check("refused uploads: their disk is free again",
                    free_bytes(mount_dir) >= after_store - MiB,
                    f"{free_bytes(mount_dir) / MiB:.1f} MiB free, {after_store / MiB:.1f} before")

        # 3. A body that the disk takes, with rows it cannot store beside it: refused before the
        # commit that would have failed with "database or disk is full".
        body = harness.tire_csv(columns, ROWS_TOO_MANY, 3)
        before = free_bytes(mount_dir)
        status, headers, reply = harness.append(body, timeout=120)
        tally.check(f"a {len(body) / 1e6:.1f} MB upload whose rows do not fit "
                    f"({before / MiB:.1f} MiB free): 507 saying the rows do not fit, no "
                    "Retry-After", status == 507 and reply == ROWS_TEXT
                    and "retry-after" not in headers, f"{status} {headers} {reply[:200]!r}")
        tally.check("rows that do not fit: nothing stored", server.row_counts() == counts,
                    str(server.row_counts()))
        tally.check("rows that do not fit: the database is intact", server.integrity() == "ok",
                    server.integrity())

        # 4. A small append afterwards is stored.
        status, _, reply = harness.append(harness.tire_csv(columns, 3, 4))
        tally.check("then a small append answered 200",
                    status == 200 and harness.parse_summary(reply) == (3, STORED_ROWS + 1),
                    f"{status} {reply[:200]!r}")
        rows = STORED_ROWS + 3

        # 5. With the disk filled by another program: a document past the memory threshold
        # stays in memory and is the same; an upload is refused; a small append is stored.
        path = f"/sqliteQuery?start=1&end={rows}&table=TireState"
        roomy = get_sha(path)
        tally.check(f"a GET of {rows} rows answered 200 ({roomy[2] / 1e6:.1f} MB)",
                    roomy[0] == 200 and roomy[2] > 4 * MiB, str(roomy))
        filler = os.path.join(mount_dir, "filler")
        try:
            with open(filler, "wb") as f:
                left = free_bytes(mount_dir) - NEARLY_FULL_FREE
                while left > 0:
                    n = f.write(b"\0" * min(left, MiB))
                    left -= n
            full_free = free_bytes(mount_dir)
            tally.figure("nearly full", f"{full_free / MiB:.1f} MiB free beside a filler file")
            full = get_sha(path)
            tally.check(f"nearly full disk ({full_free / MiB:.1f} MiB free): the same GET "
                        "answered 200, byte for byte the same", full == roomy,
                        f"{full} vs {roomy}")
            body = harness.tire_csv(columns, 10_000, 5)
            reply, closed = harness.raw_exchange(upload_head(len(body)) + body, timeout=10)
            check_refused_upload(tally, f"nearly full disk: a {len(body) / 1e6:.1f} MB upload",
                                 reply, closed, UPLOAD_TEXT)
            status, _, reply = harness.append(harness.tire_csv(columns, 2, 6))
            tally.check("nearly full disk: a small append answered 200",
                        status == 200 and harness.parse_summary(reply) == (2, rows + 1),
                        f"{status} {reply[:200]!r}")
            rows += 2
        finally:
            if os.path.exists(filler):
                os.unlink(filler)

        problems = harness.dense_problems(server, rows)
        tally.check(f"packets 1..{rows} in all six tables", not problems, "; ".join(problems))
        tally.check("the database is intact", server.integrity() == "ok", server.integrity())


def main(tally, command):
    mount_dir = tempfile.mkdtemp(prefix="telemetry-disk-")
    try:
        mounted = subprocess.run(
            ["mount", "-t", "tmpfs", "-o", f"size={TMPFS_BYTES},mode=0700", "tmpfs", mount_dir],
            stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30)
        if not tally.check(f"a {TMPFS_BYTES // MiB} MiB tmpfs mounted for the server",
                           mounted.returncode == 0, mounted.stderr.strip()):
            return
        try:
            small_disk(tally, command, mount_dir)
        except Exception:  # noqa: BLE001 - reported as one failure, the tmpfs still unmounted
            tally.check("small_disk ran to its end", False, traceback.format_exc())
        finally:
            # Detached even while the suite's own read connections keep files open in it.
            subprocess.run(["umount", "--lazy", mount_dir], stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=30)
    finally:
        os.rmdir(mount_dir)


if __name__ == "__main__":
    harness.run_suite("disk", main, mounts=True)
