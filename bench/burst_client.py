#!/usr/bin/env python3
"""The client side of the benchmark's memory and latency measures, talking to 127.0.0.1:8091.

  burst_client.py sample PID STOP_FILE
      Samples RssAnon and VmRSS of PID from /proc every 10 ms until STOP_FILE exists (or PID is
      gone), then prints "peak_rss_anon=B peak_vm_rss=B samples=N max_gap_ms=G". A process of
      its own, so that the clients' threads cannot delay its samples.
  burst_client.py burst SERVER DIR PREFILL_CSV PREFILL_ROWS APPEND_CSV APPEND_ROWS GETS APPENDS
      Starts SERVER in DIR, stores PREFILL_CSV, then sends GETS GETs of TireState
      1..PREFILL_ROWS and APPENDS appends of APPEND_CSV all at once while sampling the server's
      memory. Prints "peak_rss_anon=B rss_after=B seconds=S ...". Every GET must be identical
      to a lone GET of the same range (compared by SHA-256), every append 200 and the packets
      1..N dense in all six tables; otherwise it prints what differs and exits 1.
  burst_client.py reads SERVER DIR TABLE READ_ROWS PREFILL_CSV PREFILL_ROWS APPEND_CSV...
      Starts SERVER in DIR, stores PREFILL_CSV, then for each APPEND_CSV in turn sends it while
      a read of TABLE 1..READ_ROWS goes out every 10 ms and the server's memory is sampled;
      prints one line per append: "max_wait_s=W failed=F reads=R append_s=A
      peak_rss_anon=B ..." (idle_max_wait_s: the longest wait of the reads in the 0.2 s before
      the append; failed_as: what the failed reads got, and first_failure the first one's
      reply). A read fails when it is not 200 or its body differs from a lone read's; a refused
      append exits 1.
  burst_client.py longread SERVER DIR APPEND_CSV PREFILL_CSV...
      Starts SERVER in DIR, stores each PREFILL_CSV in turn (N packets in all), then GETs all
      of TireState (1..N) and sends APPEND_CSV 1 s after that GET went out. Prints
      "status=S append_s=A get_s=G ..." (status 0: no reply; vm_hwm: the server's VmHWM
      after both) and the append's reply text.
      The GET must be 200 with a whole JSON array of N objects; the append's rows must then be
      stored when it was answered 200 and nothing of it otherwise; else it exits 1.

Replies are read with a small reader of our own: GET bodies are hashed as they arrive, so the
client holds about a megabyte per connection however large the documents, and request bodies go
out with sendfile.
"""

import hashlib
import os
import re
import socket
import sqlite3
import subprocess
import sys
import threading
import time

HOST = "127.0.0.1"
PORT = 8091
TABLES = ("PacketInfo", "DriverInputs", "CarState", "ACState", "TireInfo", "TireState")
SAMPLE_PERIOD = 0.010
READ_PERIOD = 0.010
LONG_READ_APPEND_DELAY = 1.0  # the append goes out this long after the long GET
SETTLE_SECONDS = 5.0  # memory is read this long after the burst has ended
RECV_BYTES = 1 << 20
SUMMARY_RE = re.compile(
    rb"^\nCSV data appended successfully\. Inserted (\d+) new rows, "
    rb"re-assigned PacketIDs starting from (\d+)\.$")


class Failure(Exception):
    """A wrong answer: the measure's figures would mean nothing."""


# --- HTTP ---------------------------------------------------------------------------------------

class Connection:
    """One keep-alive HTTP/1.1 connection; a reply's body goes to a sink as it arrives."""

    def __init__(self, timeout=600):
        self.sock = socket.create_connection((HOST, PORT), timeout=timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""
        self.pos = 0

    def close(self):
        self.sock.close()

    def _more(self, limit=RECV_BYTES):
        data = self.sock.recv(limit)
        if not data:
            raise ConnectionError("connection closed by the server")
        return data

    def _until(self, sep):
        """The bytes up to `sep`, which is consumed too."""
        while True:
            i = self.buf.find(sep, self.pos)
            if i >= 0:
                line = self.buf[self.pos:i]
                self.pos = i + len(sep)
                return line
            # Only the unconsumed tail is copied: a header or a chunk's size line.
            self.buf = self.buf[self.pos:] + self._more()
            self.pos = 0

    def _take(self, n, sink):
        have = min(n, len(self.buf) - self.pos)
        if have:
            sink(memoryview(self.buf)[self.pos:self.pos + have])
            self.pos += have
            n -= have
        while n > 0:
            data = self._more(min(n, RECV_BYTES))
            sink(data)
            n -= len(data)

    def reply(self, sink):
        """Reads one reply (skipping interim 1xx ones); returns (status, headers)."""
        while True:
            lines = self._until(b"\r\n\r\n").split(b"\r\n")
            status = int(lines[0].split()[1])
            headers = {}
            for line in lines[1:]:
                name, _, value = line.partition(b":")
                headers[name.strip().lower().decode()] = value.strip().decode()
            if not 100 <= status <= 199:
                break
        if "content-length" in headers:
            self._take(int(headers["content-length"]), sink)
        elif "chunked" in headers.get("transfer-encoding", "").lower():
            while True:
                size = int(self._until(b"\r\n").split(b";")[0], 16)
                if size == 0:
                    while self._until(b"\r\n"):  # trailers, then the empty line
                        pass
                    break
                self._take(size, sink)
                self._until(b"\r\n")
        else:
            raise Failure(f"reply {status} without a length")
        return status, headers

    def get(self, target, sink):
        self.sock.sendall(f"GET {target} HTTP/1.1\r\nHost: {HOST}\r\n\r\n".encode())
        return self.reply(sink)

    def post_file(self, target, path):
        """POSTs the file as the body; returns (status, reply body)."""
        size = os.path.getsize(path)
        self.sock.sendall(f"POST {target} HTTP/1.1\r\nHost: {HOST}\r\nContent-Type: text/csv\r\n"
                          f"Content-Length: {size}\r\n\r\n".encode())
        with open(path, "rb") as f:
            self.sock.sendfile(f)
        body = bytearray()
        status, _ = self.reply(body.extend)
        return status, bytes(body)


def append_file(path):
    conn = Connection()
    try:
        return conn.post_file("/appendTelemetryCSV", path)
    finally:
        conn.close()


def get_digest(target):
    """(status, SHA-256 hex, bytes) of one GET's body, on a connection of its own."""
    conn = Connection()
    try:
        h = hashlib.sha256()
        count = [0]

        def sink(data):
            h.update(data)
            count[0] += len(data)

        status, _ = conn.get(target, sink)
        return status, h.hexdigest(), count[0]
    finally:
        conn.close()


def range_target(start, end, table="TireState"):
    return f"/sqliteQuery?start={start}&end={end}&table={table}"


# --- The server and its memory ------------------------------------------------------------------

def port_open():
    try:
        with socket.create_connection((HOST, PORT), timeout=0.2):
            return True
    except OSError:
        return False


class Server:
    """The server binary in its own directory, stopped on exit."""

    def __init__(self, binary, directory):
        if port_open():
            raise Failure(f"port {PORT} is already in use")
        os.makedirs(directory, exist_ok=True)
        self.dir = directory
        with open(os.path.join(directory, "server.out"), "ab") as out, \
                open(os.path.join(directory, "server.err"), "ab") as err:
            self.proc = subprocess.Popen([os.path.abspath(binary)], cwd=directory, stdout=out,
                                         stderr=err, stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + 15
        while not port_open():
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise Failure("the server did not start listening")
            time.sleep(0.02)

    def status(self, field):
        """A field of /proc/<pid>/status in bytes."""
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1]) * 1024
        raise Failure(f"no {field} in /proc/{self.proc.pid}/status")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        self.proc.wait(30)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def sample(pid, stop_file):
    try:
        os.nice(-10)  # ahead of the busy server and clients, when allowed
    except OSError:
        pass
    peak_anon = peak_rss = samples = 0
    max_gap = 0.0
    last = None
    path = f"/proc/{pid}/status"
    while not os.path.exists(stop_file):
        now = time.monotonic()
        try:
            with open(path) as f:
                text = f.read()
        except OSError:
            break  # the process is gone
        fields = dict(re.findall(r"^(RssAnon|VmRSS):\s+(\d+) kB", text, re.M))
        peak_anon = max(peak_anon, int(fields.get("RssAnon", 0)) * 1024)
        peak_rss = max(peak_rss, int(fields.get("VmRSS", 0)) * 1024)
        samples += 1
        if last is not None:
            max_gap = max(max_gap, now - last)
        last = now
        time.sleep(max(0.0, now + SAMPLE_PERIOD - time.monotonic()))
    print(f"peak_rss_anon={peak_anon} peak_vm_rss={peak_rss} samples={samples} "
          f"max_gap_ms={max_gap * 1000:.1f}", flush=True)


class Sampler:
    """`sample` run as a process of its own for the duration of a `with` block."""

    def __init__(self, pid, directory):
        self.stop_file = os.path.join(directory, "sample.stop")
        if os.path.exists(self.stop_file):
            os.remove(self.stop_file)
        self.proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), "sample",
                                      str(pid), self.stop_file], stdout=subprocess.PIPE)
        self.result = {}

    def __enter__(self):
        time.sleep(0.2)  # its start-up
        return self

    def __exit__(self, *exc):
        open(self.stop_file, "w").close()
        out, _ = self.proc.communicate(timeout=30)
        self.result = dict(kv.split("=") for kv in out.decode().split())


# --- Checks -------------------------------------------------------------------------------------

def store(path, rows, first):
    """Appends the file; fails unless it is answered 200 with `rows` numbered from `first`."""
    status, body = append_file(path)
    m = SUMMARY_RE.match(body)
    if status != 200 or not m or (int(m.group(1)), int(m.group(2))) != (rows, first):
        raise Failure(f"append answered {status} {body[:200]!r}, expected {rows} rows from {first}")


def csv_rows(path):
    """Data rows of a csv_gen file: one a line, after the header."""
    lines = 0
    with open(path, "rb") as f:
        while chunk := f.read(RECV_BYTES):
            lines += chunk.count(b"\n")
    return lines - 1


def store_all(paths):
    """Appends the files in turn to an empty database; returns the packets stored."""
    stored = 0
    for path in paths:
        rows = csv_rows(path)
        store(path, rows, stored + 1)
        stored += rows
    return stored


def reply_text(body):
    """A reply body shortened to one line, for the figures."""
    return body[:100].decode(errors="replace").replace("\n", " ").strip()


def dense_packets(directory, expected):
    """Fails unless every per-packet table holds exactly the packets 1..expected."""
    con = sqlite3.connect(f"file:{os.path.join(directory, 'database.db')}?mode=ro", uri=True)
    try:
        for table in TABLES:
            count, low, high = con.execute(
                f'SELECT COUNT(*), MIN(PacketID), MAX(PacketID) FROM "{table}"').fetchone()
            if (count, low, high) != (expected, 1, expected):
                raise Failure(f"{table} holds {count} rows, packets {low}..{high}; "
                              f"expected 1..{expected}")
    finally:
        con.close()


# --- Measures -----------------------------------------------------------------------------------

def burst(binary, directory, prefill_csv, prefill_rows, append_csv, append_rows, gets, appends):
    with Server(binary, directory) as server:
        store(prefill_csv, prefill_rows, 1)
        target = range_target(1, prefill_rows)
        status, expected, doc_bytes = get_digest(target)
        if status != 200:
            raise Failure(f"the lone GET answered {status}")

        start = threading.Barrier(gets + appends + 1)
        results = {"get": [], "append": []}
        lock = threading.Lock()

        def run(kind, call):
            start.wait()
            try:
                outcome = call()
            except Exception as e:  # noqa: BLE001 - a broken connection is a wrong answer
                outcome = ("error", repr(e))
            with lock:
                results[kind].append(outcome)

        threads = [threading.Thread(target=run, args=("get", lambda: get_digest(target)))
                   for _ in range(gets)]
        threads += [threading.Thread(target=run, args=("append", lambda: append_file(append_csv)))
                    for _ in range(appends)]
        with Sampler(server.proc.pid, directory) as sampler:
            for t in threads:
                t.start()
            start.wait()
            began = time.monotonic()
            for t in threads:
                t.join()
            ended = time.monotonic()
            time.sleep(SETTLE_SECONDS)
            rss_after = server.status("VmRSS")
            anon_after = server.status("RssAnon")

        wrong = [r for r in results["get"] if r != (200, expected, doc_bytes)]
        if wrong:
            raise Failure(f"{len(wrong)} of {gets} GETs differ from the lone GET: {wrong[0]!r}")
        firsts = []
        for outcome in results["append"]:
            m = SUMMARY_RE.match(outcome[1]) if outcome[0] == 200 else None
            if not m or int(m.group(1)) != append_rows:
                raise Failure(f"an append answered {outcome[0]} {outcome[1][:200]!r}")
            firsts.append(int(m.group(2)))
        if sorted(firsts) != [prefill_rows + 1 + k * append_rows for k in range(appends)]:
            raise Failure(f"appends numbered from {sorted(firsts)}")
        dense_packets(directory, prefill_rows + appends * append_rows)

    s = sampler.result
    print(f"peak_rss_anon={s['peak_rss_anon']} peak_vm_rss={s['peak_vm_rss']} "
          f"rss_after={rss_after} anon_after={anon_after} seconds={ended - began:.2f} "
          f"doc_bytes={doc_bytes} append_bytes={os.path.getsize(append_csv)} "
          f"samples={s['samples']} max_gap_ms={s['max_gap_ms']}")


def reads(binary, directory, table, read_rows, prefill_csv, prefill_rows, append_csvs):
    with Server(binary, directory) as server:
        store(prefill_csv, prefill_rows, 1)
        target = range_target(1, read_rows, table)
        expected = bytearray()
        conn = Connection()
        if conn.get(target, expected.extend)[0] != 200:
            raise Failure("the lone read failed")
        expected = bytes(expected)
        stored = prefill_rows
        for path in append_csvs:
            log = []  # (sent, waited seconds, outcome: "ok", a status, "differs" or "error")
            failures = []  # (status, body) of the failed reads
            stop = threading.Event()

            def poll():
                nonlocal conn
                while not stop.is_set():
                    sent = time.monotonic()
                    body = bytearray()
                    try:
                        if conn is None:
                            conn = Connection(timeout=60)
                        status = conn.get(target, body.extend)[0]
                        outcome = ("ok" if body == expected else "differs") if status == 200 \
                            else str(status)
                    except Exception as e:  # noqa: BLE001 - a failed read is counted, not raised
                        outcome, body = "error", bytearray(repr(e).encode())
                        if conn is not None:  # None: the new connection itself failed
                            conn.close()
                        conn = None
                    now = time.monotonic()
                    log.append((sent, now - sent, outcome))
                    if outcome != "ok":
                        failures.append((outcome, bytes(body)))
                    stop.wait(max(0.0, sent + READ_PERIOD - now))

            with Sampler(server.proc.pid, directory) as sampler:
                poller = threading.Thread(target=poll)
                poller.start()
                time.sleep(0.2)
                began = time.monotonic()
                status, body = append_file(path)
                ended = time.monotonic()
            time.sleep(0.2)
            stop.set()
            poller.join()
            m = SUMMARY_RE.match(body)
            if status != 200 or not m or int(m.group(2)) != stored + 1:
                raise Failure(f"append answered {status} {body[:200]!r}")
            stored += int(m.group(1))
            during = [(w, o) for sent, w, o in log if sent < ended and sent + w > began]
            failed_as = sorted({o for _, o in during if o != "ok"})
            # The reads before the append show what the client and an idle server take.
            idle = [w for sent, w, _ in log if sent + w <= began]
            mem = sampler.result
            first = f" first_failure={failures[0][0]}:{reply_text(failures[0][1])}" \
                if failures else ""
            print(f"max_wait_s={max((w for w, _ in during), default=0):.3f} "
                  f"failed={sum(o != 'ok' for _, o in during)} reads={len(during)} "
                  f"append_s={ended - began:.2f} append_bytes={os.path.getsize(path)} "
                  f"idle_max_wait_s={max(idle, default=0):.4f} "
                  f"peak_rss_anon={mem['peak_rss_anon']} samples={mem['samples']} "
                  f"max_gap_ms={mem['max_gap_ms']} failed_as={','.join(failed_as) or '-'}{first}",
                  flush=True)
        if conn is not None:
            conn.close()
        dense_packets(directory, stored)


class DocumentCheck:
    """A sink for a JSON array of TireState objects that counts them as the bytes go by."""

    KEY = b'"PacketID":'

    def __init__(self):
        self.bytes = 0
        self.head = b""
        self.tail = b""
        self.objects = 0

    def __call__(self, data):
        data = bytes(data)
        if len(self.head) < 2:
            self.head = (self.head + data)[:2]
        # The key may straddle two pieces: look across the end of the previous one.
        joined = self.tail + data
        self.objects += joined.count(self.KEY)
        self.tail = joined[-(len(self.KEY) - 1):]
        self.bytes += len(data)

    def whole(self, objects):
        # The document ends with a line break.
        return (self.head == b"[{" and self.tail.rstrip(b"\n").endswith(b"}]")
                and self.objects == objects)


def longread(binary, directory, append_csv, prefill_csvs):
    with Server(binary, directory) as server:
        stored = store_all(prefill_csvs)
        append_rows = csv_rows(append_csv)
        get = {"check": DocumentCheck()}
        conn = Connection()

        def read_all():
            def sink(data):
                get.setdefault("first_byte", time.monotonic())
                get["check"](data)

            try:
                get["status"] = conn.get(range_target(1, stored), sink)[0]
            except Exception as e:  # noqa: BLE001 - reported below as a wrong answer
                get["error"] = repr(e)
            get["ended"] = time.monotonic()

        reader = threading.Thread(target=read_all)
        began = time.monotonic()  # the request goes out at once: a new connection is idle
        reader.start()
        time.sleep(LONG_READ_APPEND_DELAY)
        sent = time.monotonic()
        try:
            status, body = append_file(append_csv)
        except OSError as e:
            status, body = 0, repr(e).encode()
        answered = time.monotonic()
        reader.join()
        conn.close()
        # All resident pages at their highest, file pages too: what the long read asks of memory.
        vm_hwm = server.status("VmHWM")

        check = get["check"]
        if "error" in get or get["status"] != 200 or not check.whole(stored):
            raise Failure(f"the long GET answered {get.get('status')} {get.get('error', '')}: "
                          f"{check.bytes} bytes, {check.objects} of {stored} objects, "
                          f"begins {check.head!r}, ends {check.tail[-3:]!r}")
        if status == 200:
            m = SUMMARY_RE.match(body)
            if not m or (int(m.group(1)), int(m.group(2))) != (append_rows, stored + 1):
                raise Failure(f"the append answered 200 {body[:200]!r}")
            stored += append_rows
        # Answered other than 200, the append must have left nothing behind.
        dense_packets(directory, stored)

    print(f"status={status} append_s={answered - sent:.3f} get_s={get['ended'] - began:.2f} "
          f"get_first_byte_s={get['first_byte'] - began:.2f} "
          f"append_sent_s={sent - began:.2f} get_bytes={check.bytes} packets={stored} "
          f"vm_hwm={vm_hwm} "
          f"append_reply={reply_text(body)}")


def main(argv):
    try:
        if len(argv) == 4 and argv[1] == "sample":
            sample(int(argv[2]), argv[3])
        elif len(argv) == 10 and argv[1] == "burst":
            burst(argv[2], argv[3], argv[4], int(argv[5]), argv[6], int(argv[7]), int(argv[8]),
                  int(argv[9]))
        elif len(argv) >= 9 and argv[1] == "reads":
            reads(argv[2], argv[3], argv[4], int(argv[5]), argv[6], int(argv[7]), argv[8:])
        elif len(argv) >= 6 and argv[1] == "longread":
            longread(argv[2], argv[3], argv[4], argv[5:])
        else:
            print(__doc__.strip(), file=sys.stderr)
            return 2
    except Failure as e:
        print(f"burst_client: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
