#!/usr/bin/env python3
"""Slow and hostile clients. 200 connections trickle a header a byte a second for the
whole run: normal requests must still be answered within 2 s, and the trickling
connections must be closed at the 60 s header deadline. Meanwhile: an oversized header
gets 431, a body over the bound gets 413 before it is sent, broken framing and malformed
request lines get a 4xx and a closed connection and store nothing, and NUL bytes and
invalid UTF-8 in CSV cells are stored byte for byte and read back as valid JSON."""

import json
import select
import socket
import threading
import time

import harness

TRICKLERS = 200
HEADER_DEADLINE = 60.0
# Closing is checked against the deadline with this much slack on either side.
EARLY_SLACK, LATE_SLACK = 3.0, 10.0
PROBE_LIMIT = 2.0


class Trickle(threading.Thread):
    """Opens TRICKLERS connections and sends each one byte of an endless header per
    second, recording when the server closes each of them."""

    HEAD = (b"GET /sqliteQuery?start=1&end=2&table=PacketInfo HTTP/1.1\r\nHost: x\r\n"
            b"X-Trickle: " + b"a" * 400)

    def __init__(self):
        super().__init__(daemon=True)
        self.opened = []
        self.closed_after = {}
        self.open_failures = []
        self.ready = threading.Event()

    def run(self):
        socks = []
        for _ in range(TRICKLERS):
            try:
                socks.append(socket.create_connection((harness.HOST, harness.PORT), timeout=5))
                self.opened.append(time.monotonic())
            except OSError as e:
                self.open_failures.append(repr(e))
        self.ready.set()
        sent = [0] * len(socks)
        live = set(range(len(socks)))
        give_up = time.monotonic() + HEADER_DEADLINE + LATE_SLACK + 20
        next_tick = time.monotonic()
        while live and time.monotonic() < give_up:
            now = time.monotonic()
            if now >= next_tick:
                next_tick += 1.0
                for i in list(live):
                    try:
                        socks[i].send(self.HEAD[sent[i]:sent[i] + 1], socket.MSG_DONTWAIT)
                        sent[i] += 1
                    except BlockingIOError:
                        pass
                    except OSError:
                        self._closed(i, live)
            fds = [socks[i] for i in live]
            readable, _, _ = select.select(fds, [], [], max(0.0, min(0.2, next_tick - time.monotonic())))
            for s in readable:
                i = socks.index(s)
                try:
                    data = s.recv(4096)
                except OSError:
                    data = b""
                if not data:
                    self._closed(i, live)
        for s in socks:
            s.close()
        self.bytes_sent = sum(sent)

    def _closed(self, i, live):
        self.closed_after[i] = time.monotonic() - self.opened[i]
        live.discard(i)


class Probe(threading.Thread):
    """Normal requests on fresh connections every half second until told to stop."""

    def __init__(self):
        super().__init__(daemon=True)
        self.latencies = []
        self.bad = []
        self.stop = threading.Event()

    def run(self):
        while not self.stop.wait(0.5):
            began = time.monotonic()
            try:
                status, _, _ = harness.query(1, 2, "PacketInfo", timeout=10)
            except OSError as e:
                self.bad.append(repr(e))
                continue
            self.latencies.append(time.monotonic() - began)
            if status not in (200, 513):
                self.bad.append(f"status {status}")


def chunked(body, size=None):
    return f"{len(body) if size is None else size:x}\r\n".encode() + body + b"\r\n0\r\n\r\n"


def framing_cases():
    """(name, raw request) pairs; each must get a 4xx and a closed connection."""
    csv = harness.tagged_csv([777001])
    post = b"POST /appendTelemetryCSV HTTP/1.1\r\nHost: x\r\n"
    te = b"Transfer-Encoding: chunked\r\n"
    return [
        ("chunk size not hex", post + te + b"\r\n" + b"zz\r\n" + csv + b"\r\n0\r\n\r\n"),
        ("chunk longer than its size", post + te + b"\r\n" + chunked(csv, len(csv) - 5)),
        ("chunk size with junk after it", post + te + b"\r\n" + f"{len(csv):x} junk\r\n".encode()
         + csv + b"\r\n0\r\n\r\n"),
        ("chunk size overflowing 64 bits", post + te + b"\r\n" + b"1" + b"0" * 20 + b"\r\n" + csv),
        ("Content-Length not a number", post + b"Content-Length: abc\r\n\r\n" + csv),
        ("Content-Length negative", post + b"Content-Length: -1\r\n\r\n" + csv),
        ("Content-Length overflowing 64 bits",
         post + b"Content-Length: 99999999999999999999999\r\n\r\n" + csv),
        ("two different Content-Length headers", post + f"Content-Length: {len(csv)}\r\n"
         f"Content-Length: {len(csv) + 10}\r\n\r\n".encode() + csv),
        ("Content-Length together with chunked", post + f"Content-Length: {len(csv) + 10}\r\n".encode()
         + te + b"\r\n" + chunked(csv)),
        ("request line of one word", b"GARBAGE\r\n\r\n"),
        ("request line without a version", b"GET /sqliteQuery?start=1&end=2&table=PacketInfo\r\n\r\n"),
        ("request line with a fourth part", b"GET /sqliteQuery HTTP/1.1 extra\r\nHost: x\r\n\r\n"),
        ("NUL byte in the method", b"G\x00T /sqliteQuery HTTP/1.1\r\nHost: x\r\n\r\n"),
        ("blank inside the target", b"POST /append TelemetryCSV HTTP/1.1\r\nHost: x\r\n"
         + f"Content-Length: {len(csv)}\r\n\r\n".encode() + csv),
        ("header line without a colon", post + b"Content-Length 10\r\n\r\n" + csv),
    ]


# Cells stored in a TEXT column (quoted) and a REAL column (unquoted where CSV allows);
# none reads as a number, so both keep the bytes as text.
HOSTILE_CELLS = [
    b"a\x00b", b"\x00", b"\xff", b"\xc0\xaf", b"\xed\xa0\x80", b"\xe2\x82A",
    b"\xf4\x90\x80\x80", b"caf\xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x98\x80 \xef\xbf\xbd",
    b"\x85lead", b"\xa0lead", b"x\x00,\n\"q\"\x00", b"\x1b\x7f\t\\</>&",
]


def json_text(raw):
    """What a reply should carry for stored bytes: each well-formed UTF-8 sequence as its
    character, every other byte as one U+FFFD."""
    out = []
    i = 0
    while i < len(raw):
        b = raw[i]
        n = 1 if b < 0x80 else 2 if 0xC2 <= b <= 0xDF else 3 if 0xE0 <= b <= 0xEF else \
            4 if 0xF0 <= b <= 0xF4 else 0
        try:
            if n == 0:
                raise UnicodeDecodeError("utf-8", raw, i, i + 1, "bad lead byte")
            out.append(raw[i:i + n].decode("utf-8"))
            i += n
        except UnicodeDecodeError:
            out.append("\ufffd")
            i += 1
    return "".join(out)


def csv_cell(raw, quote):
    needs = quote or any(c in raw for c in b",\"\r\n") or raw[:1] in (b" ", b"\t")
    return b'"' + raw.replace(b'"', b'""') + b'"' if needs else raw


def main(tally, command):
    with harness.Server(command) as server:
        trickle = Trickle()
        probe = Probe()
        trickle.start()
        trickle.ready.wait(60)
        probe.start()
        tally.check(f"{TRICKLERS} trickling connections opened", not trickle.open_failures,
                    "; ".join(trickle.open_failures[:3]))

        inputs = 0
        # Header size: just under the bound is served, over it is refused.
        target = b"GET /sqliteQuery?start=1&end=2&table=PacketInfo HTTP/1.1\r\nHost: x\r\n"
        reply, _ = harness.raw_exchange(target + b"X-Big: " + b"a" * (1000 << 10) + b"\r\n\r\n")
        tally.check("a 1000 KiB header is served", harness.status_of(reply) == 513, reply[:120])
        reply, _ = harness.raw_exchange(target + b"X-Big: " + b"a" * ((1 << 20) + (64 << 10))
                                        + b"\r\n\r\n")
        tally.check("a header over 1 MiB gets 431", harness.status_of(reply) == 431, reply[:120])
        inputs += 2

        # Body over the bound: only the headers are sent; the 413 must come back anyway.
        for name, head in [
                ("Content-Length: 600000000", b"Content-Length: 600000000\r\n\r\n"),
                ("a chunk announcing 528 MiB", b"Transfer-Encoding: chunked\r\n\r\n21000000\r\n")]:
            began = time.monotonic()
            reply, _ = harness.raw_exchange(b"POST /appendTelemetryCSV HTTP/1.1\r\nHost: x\r\n" + head,
                                            timeout=5)
            took = time.monotonic() - began
            tally.check(f"{name}: 413 \"Request body too large\" before the body is sent"
                        f" ({took * 1000:.0f} ms)",
                        harness.status_of(reply) == 413 and b"Request body too large" in reply,
                        f"after {took:.1f} s: {reply[:200]!r}")
            inputs += 1

        # Broken framing and malformed requests.
        before = server.row_counts()
        bad = []
        for name, raw in framing_cases():
            reply, closed = harness.raw_exchange(raw, timeout=3)
            status = harness.status_of(reply)
            if status is None or not 400 <= status < 500 or not closed:
                bad.append(f"{name}: status {status}, {'closed' if closed else 'left open'}: "
                           f"{reply[:100]!r}")
            inputs += 1
        tally.check(f"{len(framing_cases())} broken requests each get a 4xx and a closed connection",
                    not bad, "; ".join(bad))
        after = server.row_counts()
        tally.check("broken requests stored nothing", before == after, f"{before} -> {after}")

        # NUL bytes and invalid UTF-8, byte for byte.
        rows = [b"PacketID,LapID,PacketDatetime,Gas"]
        for cell in HOSTILE_CELLS:
            rows.append(b"0,1," + csv_cell(cell, True) + b"," + csv_cell(cell, False))
        status, _, body = harness.append(b"\r\n".join(rows) + b"\r\n")
        summary = harness.parse_summary(body) if status == 200 else None
        tally.check("CSV with NUL bytes and invalid UTF-8 appended", summary is not None
                    and summary[0] == len(HOSTILE_CELLS), f"{status} {body[:200]!r}")
        inputs += len(HOSTILE_CELLS)
        stored_whole = False
        if summary is not None:
            first, last = summary[1], summary[1] + len(HOSTILE_CELLS) - 1
            with server.db() as con:
                stored = con.execute(
                    "SELECT CAST(PacketDatetime AS BLOB), CAST(Gas AS BLOB), typeof(Gas) "
                    "FROM PacketInfo JOIN DriverInputs USING (PacketID) "
                    "WHERE PacketID BETWEEN ? AND ? ORDER BY PacketID", (first, last)).fetchall()
            wrong = [f"{cell!r} stored as {s!r}" for cell, s in zip(HOSTILE_CELLS, stored)
                     if s != (cell, cell, "text")]
            stored_whole = len(stored) == len(HOSTILE_CELLS) and not wrong
            tally.check("cells stored byte for byte, as text", stored_whole, "; ".join(wrong[:4]))
            for table, column in (("PacketInfo", "PacketDatetime"), ("DriverInputs", "Gas")):
                status, headers, reply = harness.query(first, last, table)
                try:
                    doc = json.loads(reply.decode("utf-8"))
                    got = [r[column] for r in doc]
                    problem = None if got == [json_text(c) for c in HOSTILE_CELLS] else \
                        f"values {got!r}"
                except (UnicodeDecodeError, ValueError, KeyError, TypeError) as e:
                    problem = repr(e)
                tally.check(f"{table} reads back as valid UTF-8 JSON with U+FFFD for each bad byte",
                            status == 200 and reply.endswith(b"]\n") and problem is None
                            and headers.get("content-type") == "application/json",
                            f"{status} {problem} {reply[:200]!r}")

        # Now wait out the header deadline of the trickling connections.
        trickle.join(HEADER_DEADLINE + LATE_SLACK + 60)
        probe.stop.set()
        probe.join(30)
        closed = sorted(trickle.closed_after.values())
        in_window = [t for t in closed if HEADER_DEADLINE - EARLY_SLACK <= t <= HEADER_DEADLINE + LATE_SLACK]
        tally.check(f"all {TRICKLERS} trickling connections closed at the header deadline",
                    len(in_window) == TRICKLERS,
                    f"{len(closed)} closed, {len(in_window)} within "
                    f"{HEADER_DEADLINE - EARLY_SLACK:.0f}..{HEADER_DEADLINE + LATE_SLACK:.0f} s"
                    + (f", first after {closed[0]:.1f} s, last after {closed[-1]:.1f} s" if closed else ""))
        worst = max(probe.latencies, default=float("inf"))
        tally.check(f"normal requests answered within {PROBE_LIMIT:.0f} s while they trickled",
                    len(probe.latencies) >= 50 and worst <= PROBE_LIMIT and not probe.bad,
                    f"{len(probe.latencies)} probes, worst {worst:.2f} s; " + "; ".join(probe.bad[:3]))
        integrity = server.integrity()
        tally.check("integrity ok afterwards", integrity == "ok", integrity)
        tally.check("server still running", server.alive())

        tally.figure("slow connections held off", f"{len(closed)} of {TRICKLERS}, closed after "
                     + (f"{closed[0]:.1f}..{closed[-1]:.1f} s" if closed else "-"))
        tally.figure("normal requests meanwhile", f"{len(probe.latencies)}, slowest {worst * 1000:.0f} ms")
        tally.figure("inputs tried", inputs)
        tally.figure("rows lost", "0" if stored_whole else "see failures")


if __name__ == "__main__":
    harness.run_suite("hostile", main)
