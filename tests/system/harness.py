"""Shared pieces of the system tests: the real server binary in a fresh directory,
raw-socket and HTTP helpers, the database checks and the pass/fail tally.

The server takes no arguments: it always serves on port 8091 and keeps its data in
./database.db, so every suite runs it in a temporary working directory and the suites
must never run at the same time (CTest holds the port8091 resource lock for them).

Where the machine allows it, run_suite first moves the suite into a network namespace of
its own (see enter_private_network), so a server already serving on the host's port 8091
neither blocks the suite nor receives its traffic. A suite that mounts file systems of its
own asks for a mount namespace as well, and fails where none can be made.
"""

import bisect
import http.client
import os
import random
import re
import select
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import traceback

HOST = "127.0.0.1"
PORT = 8091

# The six per-packet tables; each request stores one row per data row in each of them.
PACKET_TABLES = ("PacketInfo", "DriverInputs", "CarState", "ACState", "TireInfo", "TireState")

# One REAL column of each table carries the row's tag, so a row can be traced through all six.
TAG_COLUMNS = {
    "DriverInputs": "Gas",
    "CarState": "Fuel",
    "ACState": "Ping",
    "TireInfo": "FL_Camber",
    "TireState": "FL_TyreWear",
}
TAG_HEADER = "PacketID,LapID,PacketDatetime," + ",".join(TAG_COLUMNS[t] for t in PACKET_TABLES[1:])

SUMMARY_RE = re.compile(
    rb"^\nCSV data appended successfully\. Inserted (\d+) new rows, "
    rb"re-assigned PacketIDs starting from (\d+)\.$")


def tagged_csv(tags):
    """A CSV body with one data row per tag: the tag (an integer) in PacketDatetime as
    text and in one REAL column of every other table, so each row is traceable."""
    lines = [TAG_HEADER]
    for tag in tags:
        lines.append(f"999,1,t{tag}," + ",".join([str(tag)] * len(TAG_COLUMNS)))
    return ("\r\n".join(lines) + "\r\n").encode()


def parse_summary(body):
    """(rows, first packet) from a 200 reply of the append route, or None."""
    m = SUMMARY_RE.match(body)
    return (int(m.group(1)), int(m.group(2))) if m else None


def tire_columns(server):
    """TireState's columns but PacketID, as the server created them: all REAL."""
    with server.db() as con:
        return [r[1] for r in con.execute('PRAGMA table_info("TireState")') if r[1] != "PacketID"]


def tire_csv(columns, rows, seed):
    """A CSV body of `rows` rows holding every TireState column, reals of six digits; the rows
    cycle through a small pool, which is quick to build and makes no difference to the server."""
    rng = random.Random(seed)
    pool = [",".join(["0"] + [f"{rng.uniform(-1000, 1000):.6g}" for _ in columns])
            for _ in range(64)]
    lines = [",".join(["PacketID"] + columns)] + [pool[i % len(pool)] for i in range(rows)]
    return ("\n".join(lines) + "\n").encode()


class Tally:
    """Counts checks, prints each failure (and passes when verbose) and the closing line."""

    def __init__(self, suite):
        self.suite = suite
        self.passed = 0
        self.failed = 0
        self.figures = []
        print(f"== {suite}", flush=True)

    def check(self, name, ok, detail=""):
        if ok:
            self.passed += 1
            print(f"  ok   {name}", flush=True)
        else:
            self.failed += 1
            print(f"  FAIL {name}" + (f": {detail}" if detail else ""), flush=True)
        return ok

    def figure(self, name, value):
        self.figures.append((name, value))

    def finish(self):
        print(f"-- figures ({self.suite})")
        for name, value in self.figures:
            print(f"   {name}: {value}")
        print(f"{self.passed} passed, {self.failed} failed", flush=True)
        sys.exit(1 if self.failed else 0)


# Set in the environment of a suite that was re-run in its own network namespace, so that
# it does not try again; "mounts" when it has a mount namespace as well.
NETNS_MARK = "TELEMETRY_SYSTEM_NETNS"
# Brings the namespace's loopback up (a new namespace has it down), then runs the suite.
_NETNS_ENTRY = 'ip link set lo up && exec "$@"'


def _netns_commands(mounts):
    """The unshare commands to try: a bare network namespace needs root (CAP_SYS_ADMIN);
    a user namespace that maps us to root in it gives the same without privileges. With
    `mounts`, a mount namespace too (unshare makes its mounts private), where the suite may
    mount file systems that nothing outside sees and that go with it."""
    commands = [["unshare", "-rn"]]
    if os.geteuid() == 0:
        commands.insert(0, ["unshare", "-n"])
    return [c + ["-m"] for c in commands] if mounts else commands


def in_private_mounts():
    """Whether this process runs in the mount namespace that enter_private_network made."""
    return os.environ.get(NETNS_MARK) == "mounts"


def enter_private_network(mounts=False):
    """Re-runs this process (same interpreter and arguments) in a private network namespace
    with its loopback up, where port 8091 belongs to the suite and nothing outside can reach
    the server under test, and with `mounts` in a private mount namespace too; it does not
    return then. Returns a note on why not where no namespace can be made, so the suite goes
    on with the host's loopback, and None when already inside one."""
    if os.environ.get(NETNS_MARK):
        return None
    failures = []
    for command in _netns_commands(mounts):
        # Try the exact entry first: once exec'd, a failure could no longer fall back.
        try:
            probe = subprocess.run(command + ["--", "sh", "-c", _NETNS_ENTRY, "sh", "true"],
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE, timeout=30)
        except (OSError, subprocess.TimeoutExpired) as e:
            failures.append(f"{' '.join(command)}: {e}")
            continue
        if probe.returncode == 0:
            sys.stdout.flush()
            sys.stderr.flush()
            env = dict(os.environ, **{NETNS_MARK: "mounts" if mounts else "1"})
            argv = command + ["--", "sh", "-c", _NETNS_ENTRY, "sh", sys.executable] + sys.argv
            os.execvpe(argv[0], argv, env)
        detail = probe.stderr.decode("utf-8", "replace").strip().splitlines()
        failures.append(f"{' '.join(command)}: " + (detail[-1] if detail else
                                                     f"exit status {probe.returncode}"))
    return "; ".join(failures)


def port_open(timeout=0.2):
    try:
        with socket.create_connection((HOST, PORT), timeout=timeout):
            return True
    except OSError:
        return False


def under_wine(command):
    """Whether the server's command line runs it under Wine (`wine telemetry-server.exe`)."""
    return os.path.basename(command[0]).startswith("wine")


class Server:
    """The server running in a working directory of its own, started with `command`: the
    binary, or a runner and the binary (`wine telemetry-server.exe`).

    The directory is created fresh unless one is given (the crash suite restarts the
    server on the same files). Standard output and error go to files there, so a chatty
    server never blocks on a full pipe."""

    def __init__(self, command, workdir=None):
        # Files named on the command line stay found from the server's own directory.
        self.command = [os.path.abspath(a) if os.path.exists(a) else a for a in command]
        self.own_dir = workdir is None
        self.dir = workdir or tempfile.mkdtemp(prefix="telemetry-system-")
        self.db_path = os.path.join(self.dir, "database.db")
        self.journal_path = self.db_path + "-journal"
        self.proc = None
        self.starts = 0

    def start(self, ready_timeout=None):
        # Wine takes some seconds to start a program in a fresh prefix.
        if ready_timeout is None:
            ready_timeout = 60.0 if under_wine(self.command) else 15.0
        if port_open():
            # Only on the host's loopback (no private namespace could be made): whatever
            # listens there is not ours.
            raise RuntimeError(f"port {PORT} is already in use: refusing to test another process")
        out = open(os.path.join(self.dir, "stdout.log"), "ab")
        err = open(os.path.join(self.dir, "stderr.log"), "ab")
        self.proc = subprocess.Popen(self.command, cwd=self.dir, stdout=out, stderr=err,
                                     stdin=subprocess.DEVNULL)
        out.close()
        err.close()
        self.starts += 1
        deadline = time.monotonic() + ready_timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"server exited with status {self.proc.returncode}: "
                                   + self.stderr_text()[-2000:])
            if port_open():
                return
            time.sleep(0.02)
        self.kill()
        raise RuntimeError(f"server did not accept on port {PORT} within {ready_timeout} s")

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def kill(self):
        """SIGKILL: the server has no graceful stop, and the crash suite needs exactly this."""
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
        if self.proc is not None:
            self.proc.wait(timeout=10)
        # The listening socket is gone with the process; wait until the port is free again.
        deadline = time.monotonic() + 5
        while port_open() and time.monotonic() < deadline:
            time.sleep(0.02)

    def stderr_text(self):
        try:
            with open(os.path.join(self.dir, "stderr.log"), "rb") as f:
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""

    def cleanup(self):
        self.kill()
        if self.own_dir:
            subprocess.run(["rm", "-rf", self.dir], check=False)

    def __enter__(self):
        # __exit__ is not called when __enter__ raises: clean up here, or the directory stays.
        try:
            self.start()
        except BaseException:
            self.cleanup()
            raise
        return self

    def __exit__(self, *exc):
        self.cleanup()

    # --- database checks (read-only connections, safe beside the running server) ---

    def db(self):
        con = sqlite3.connect(f"file:{self.db_path}?mode=ro", uri=True, timeout=30)
        con.execute("PRAGMA busy_timeout = 30000")
        return con

    def wait_quiet(self, settle=1.0, limit=60.0):
        """Waits until the highest packet stays the same for `settle` seconds, so that
        appends a client gave up on have finished before the tables are checked."""
        deadline = time.monotonic() + limit
        last = self.highest_packet()
        still_since = time.monotonic()
        while time.monotonic() < deadline and time.monotonic() - still_since < settle:
            time.sleep(0.1)
            now = self.highest_packet()
            if now != last:
                last, still_since = now, time.monotonic()

    def integrity(self):
        with self.db() as con:
            rows = con.execute("PRAGMA integrity_check").fetchall()
        return ", ".join(str(r[0]) for r in rows)

    def highest_packet(self):
        with self.db() as con:
            return con.execute("SELECT MAX(PacketID) FROM PacketInfo").fetchone()[0] or 0

    def row_counts(self):
        with self.db() as con:
            return {t: con.execute(f'SELECT COUNT(*) FROM "{t}"').fetchone()[0] for t in PACKET_TABLES}

    def tags_by_packet(self):
        """{table: {PacketID: tag}} read from the tag columns that tagged_csv fills."""
        result = {}
        with self.db() as con:
            rows = con.execute("SELECT PacketID, PacketDatetime FROM PacketInfo").fetchall()
            result["PacketInfo"] = {p: (int(v[1:]) if isinstance(v, str) and v.startswith("t")
                                        and v[1:].isdigit() else v) for p, v in rows}
            for table, col in TAG_COLUMNS.items():
                rows = con.execute(f'SELECT PacketID, "{col}" FROM "{table}"').fetchall()
                result[table] = {p: (int(v) if isinstance(v, float) and v.is_integer() else v)
                                 for p, v in rows}
        return result


def consistency(server):
    """Problems with the stored packets: integrity, the same packets 1..N in all six
    tables, and the same tag in each table's row of a packet. Returns (problems, N).
    Done in SQL, so it stays quick with millions of rows."""
    problems = []
    integrity = server.integrity()
    if integrity != "ok":
        problems.append(f"integrity_check: {integrity[:300]}")
    with server.db() as con:
        # One read transaction, so that all the counts come from the same state.
        con.execute("BEGIN")
        n = None
        for table in PACKET_TABLES:
            count, low, high = con.execute(
                f'SELECT COUNT(*), MIN(PacketID), MAX(PacketID) FROM "{table}"').fetchone()
            # PacketID is the integer key, so count == max and min == 1 means exactly 1..N.
            if count and (low != 1 or high != count):
                problems.append(f"{table}: {count} rows with packets {low}..{high}, not 1..{count}")
            if n is None:
                n = count
            elif count != n:
                problems.append(f"{table} holds {count} rows, PacketInfo {n}")
        joins = " ".join(f'JOIN "{t}" USING (PacketID)' for t in PACKET_TABLES[1:])
        same = " AND ".join(f'"{c}" = CAST(substr(PacketDatetime, 2) AS REAL)'
                            for c in TAG_COLUMNS.values())
        matching = con.execute(f"SELECT COUNT(*) FROM PacketInfo {joins} WHERE {same}").fetchone()[0]
        if matching != n:
            problems.append(f"only {matching} of {n} packets hold the same row in all six tables")
        con.execute("COMMIT")
    return problems, n


def dense_problems(server, expected):
    """What keeps the six tables from holding exactly the packets 1..expected."""
    problems = []
    with server.db() as con:
        for table in PACKET_TABLES:
            got = con.execute(
                f'SELECT COUNT(*), MIN(PacketID), MAX(PacketID) FROM "{table}"').fetchone()
            if got != (expected, 1, expected):
                problems.append(f"{table}: {got[0]} rows, packets {got[1]}..{got[2]}")
    return problems


def stored_requests(server, requests):
    """For requests given as (first tag, row count), in ascending tag order: a list of
    (rows present, present rows are consecutive packets in body order)."""
    firsts = [r[0] for r in requests]
    present = [0] * len(requests)
    offset = [None] * len(requests)
    consecutive = [True] * len(requests)
    with server.db() as con:
        for packet, text in con.execute("SELECT PacketID, PacketDatetime FROM PacketInfo"):
            if not (isinstance(text, str) and text[:1] == "t" and text[1:].isdigit()):
                continue
            tag = int(text[1:])
            i = bisect.bisect_right(firsts, tag) - 1
            if i < 0 or tag >= requests[i][0] + requests[i][1]:
                continue
            present[i] += 1
            if offset[i] is None:
                offset[i] = packet - tag
            elif packet - tag != offset[i]:
                consecutive[i] = False
    return list(zip(present, consecutive))


# --- HTTP helpers ---

def http_request(method, path, body=None, headers=None, timeout=30, conn=None):
    """One request; returns (status, headers dict lower-cased, body bytes). Uses the
    given keep-alive connection when there is one, a fresh one otherwise."""
    own = conn is None
    if own:
        conn = http.client.HTTPConnection(HOST, PORT, timeout=timeout)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        resp = conn.getresponse()
        data = resp.read()
        return resp.status, {k.lower(): v for k, v in resp.getheaders()}, data
    finally:
        if own:
            conn.close()


def append(body, conn=None, timeout=60):
    return http_request("POST", "/appendTelemetryCSV", body=body,
                        headers={"Content-Type": "text/csv"}, timeout=timeout, conn=conn)


def query(start, end, table, conn=None, timeout=30):
    return http_request("GET", f"/sqliteQuery?start={start}&end={end}&table={table}",
                        timeout=timeout, conn=conn)


def raw_exchange(data, timeout=5.0, chunk=65536):
    """Sends raw bytes on a fresh connection while reading, and reads until the server
    closes or `timeout` passes with nothing more arriving. Reading alongside the send
    keeps an early reply (a 431 or 413 sent before the request is complete) from being
    lost when the server closes on unread input. Returns (reply bytes, closed by server)."""
    sock = socket.create_connection((HOST, PORT), timeout=timeout)
    reply = bytearray()
    closed = threading.Event()

    def reader():
        sock_deadline = time.monotonic() + timeout
        while time.monotonic() < sock_deadline:
            r, _, _ = select.select([sock], [], [], 0.1)
            if not r:
                continue
            try:
                got = sock.recv(65536)
            except OSError:
                closed.set()
                return
            if not got:
                closed.set()
                return
            reply.extend(got)
            sock_deadline = time.monotonic() + timeout

    t = threading.Thread(target=reader, daemon=True)
    t.start()
    try:
        for i in range(0, len(data), chunk):
            if closed.is_set():
                break
            sock.sendall(data[i:i + chunk])
    except OSError:
        pass  # the server may stop reading once it has answered
    t.join(timeout + 5)
    sock.close()
    return bytes(reply), closed.is_set()


def status_of(reply):
    """The status code of the first reply in raw bytes, or None."""
    m = re.match(rb"HTTP/1\.[01] (\d{3}) ", reply)
    return int(m.group(1)) if m else None


def body_of(reply):
    """The body of a single Content-Length framed reply in raw bytes."""
    head, _, rest = reply.partition(b"\r\n\r\n")
    m = re.search(rb"(?im)^content-length:\s*(\d+)", head)
    return rest[:int(m.group(1))] if m else rest


class PrivateWine:
    """A Wine prefix of the suite's own, made from the one in $WINEPREFIX (hard links, so
    it costs no copy) or fresh where there is none, and its wineserver stopped at the end.

    Under Wine the wineserver, not the program, creates the sockets, so they live in the
    wineserver's network namespace: a prefix whose wineserver already runs outside the
    suite's namespace (the unit tests', another suite's lingering one) would put the
    server under test on the host's port 8091."""

    def __init__(self):
        template = os.environ.get("WINEPREFIX")
        parent = os.path.dirname(os.path.abspath(template)) if template else None
        self.scratch = tempfile.mkdtemp(prefix="telemetry-wine-", dir=parent)
        self.prefix = os.path.join(self.scratch, "prefix")
        if template and os.path.isfile(os.path.join(template, "system.reg")):
            if subprocess.run(["cp", "-al", template, self.prefix],
                              capture_output=True).returncode != 0:
                subprocess.run(["rm", "-rf", self.prefix], check=False)
                subprocess.run(["cp", "-a", template, self.prefix], check=True)
        os.environ["WINEPREFIX"] = self.prefix
        os.environ.setdefault("WINEDEBUG", "-all")
        # Without a display, Wine would only wait for the Mono and Gecko installers.
        os.environ.setdefault("WINEDLLOVERRIDES", "mscoree,mshtml=")

    def close(self):
        subprocess.run(["wineserver", "-k"], capture_output=True, check=False, timeout=60)
        subprocess.run(["rm", "-rf", self.scratch], check=False)


def run_suite(name, body, mounts=False):
    """Runs body(tally, command) with the server's command line given on the suite's own
    (the binary, or a runner such as `wine` and the .exe), in a private network namespace
    where one can be made. With `mounts` it needs a private mount namespace as well, and
    where none can be made it fails instead of testing on the host's file systems. An
    exception counts as one failure, so the closing line is always printed."""
    command = sys.argv[1:]
    program = command and (shutil.which(command[0]) or command[0])
    if not command or not os.access(program, os.X_OK) or not os.path.isfile(command[-1]):
        print(f"usage: {sys.argv[0]} [runner...] <path of telemetry-server>", file=sys.stderr)
        sys.exit(2)
    why_not = enter_private_network(mounts)
    tally = Tally(name)
    if mounts and not in_private_mounts():
        tally.check("a private mount namespace for the suite's own file systems", False,
                    why_not or "the suite runs in a namespace that has none")
        tally.finish()
    if why_not is not None:
        print(f"  note: no private network namespace ({why_not}); using the host's loopback",
              flush=True)
    wine = PrivateWine() if under_wine(command) else None
    try:
        body(tally, command)
    except Exception:  # noqa: BLE001 - any escape is a failed run, reported with its trace
        tally.check("suite ran to its end", False, traceback.format_exc())
    finally:
        if wine:
            wine.close()
    tally.finish()
