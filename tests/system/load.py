#!/usr/bin/env python3
"""Bounded load with wrk: 10 s on the read route, then 10 s on the append route. No
request may fail (no socket error, no status outside 2xx), the server must still be up,
and afterwards every table must hold the same packets 1..N with integrity ok and every
append answered 200 stored."""

import os
import re
import shutil
import subprocess
import tempfile

import harness

SECONDS = 10
THREADS = 4
CONNECTIONS = 16
TIMEOUT = "10s"
PRELOAD_ROWS = 10
APPEND_ROWS = 5
APPEND_TAG = 424242

# Counts the answers per status inside wrk, so that rows answered 200 can be checked
# against the rows stored (wrk's own summary counts requests cut at the end too).
APPEND_SCRIPT = """
wrk.method = "POST"
wrk.body = "%s"
wrk.headers["Content-Type"] = "text/csv"
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init(args) ok = 0 other = 0 end
function response(status, headers, body)
  if status == 200 then
    ok = ok + 1
  else
    other = other + 1
    if other <= 3 then io.write(string.format("answered %%d: %%s\\n", status, body)) end
  end
end
function done(summary, latency, requests)
  local a, b = 0, 0
  for _, t in ipairs(threads) do a = a + t:get("ok") b = b + t:get("other") end
  io.write(string.format("answered-200: %%d\\nanswered-other: %%d\\n", a, b))
end
"""


def ensure_wrk():
    """wrk comes from Debian's package; install it when missing (through sudo when not root)."""
    if shutil.which("wrk"):
        return True
    sudo = [] if os.geteuid() == 0 else ["sudo"]
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    subprocess.run(sudo + ["apt-get", "update", "-qq"], check=False, env=env)
    subprocess.run(sudo + ["apt-get", "install", "-y", "-qq", "--no-install-recommends", "wrk"],
                   check=False, env=env)
    return shutil.which("wrk") is not None


def run_wrk(args):
    """Runs wrk and returns its figures and output."""
    cmd = ["wrk", f"-t{THREADS}", f"-c{CONNECTIONS}", f"-d{SECONDS}s", f"--timeout={TIMEOUT}",
           "--latency"] + args
    done = subprocess.run(cmd, capture_output=True, text=True, timeout=SECONDS + 60)
    out = done.stdout + done.stderr

    def num(pattern, default=0):
        m = re.search(pattern, out)
        return float(m.group(1)) if m else default

    def text(pattern):
        m = re.search(pattern, out)
        return m.group(1) if m else "?"

    errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    return {
        "requests": int(num(r"(\d+) requests in", -1)),
        "rate": num(r"Requests/sec:\s+([\d.]+)"),
        "socket_errors": sum(int(g) for g in errors.groups()) if errors else 0,
        "socket_detail": errors.group(0) if errors else "none",
        "non_2xx": int(num(r"Non-2xx or 3xx responses: (\d+)")),
        "p99": text(r"99%\s+(\S+)"),
        "max": text(r"Latency\s+\S+\s+\S+\s+(\S+)"),
        "answered_200": int(num(r"answered-200: (\d+)", -1)),
        "answered_other": int(num(r"answered-other: (\d+)", -1)),
        "output": out,
    }


def main(tally, command):
    if not tally.check("wrk is installed", ensure_wrk()):
        return
    with harness.Server(command) as server, tempfile.TemporaryDirectory() as scratch:
        status, _, body = harness.append(harness.tagged_csv(range(1, PRELOAD_ROWS + 1)))
        tally.check(f"{PRELOAD_ROWS} rows preloaded", status == 200, f"{status} {body[:200]!r}")

        base = f"http://{harness.HOST}:{harness.PORT}"
        read = run_wrk([f"{base}/sqliteQuery?start=1&end=10&table=TireState"])
        tally.check(f"read route: {read['requests']} requests, none failed",
                    read["requests"] > 0 and read["socket_errors"] == 0 and read["non_2xx"] == 0,
                    f"{read['socket_detail']}, non-2xx {read['non_2xx']}\n{read['output']}")
        tally.check("server up after the read run", server.alive() and harness.query(1, 1, "ACState")[0] == 200)

        script = os.path.join(scratch, "append.lua")
        csv = harness.tagged_csv([APPEND_TAG] * APPEND_ROWS).decode()
        with open(script, "w") as f:
            f.write(APPEND_SCRIPT % csv.replace("\r", "\\r").replace("\n", "\\n"))
        write = run_wrk(["-s", script, f"{base}/appendTelemetryCSV"])
        tally.check(f"append route: {write['requests']} requests, none failed",
                    write["requests"] > 0 and write["socket_errors"] == 0 and write["non_2xx"] == 0
                    and write["answered_other"] == 0,
                    f"{write['socket_detail']}, non-2xx {write['non_2xx']}\n{write['output']}")
        tally.check("server up after the append run", server.alive()
                    and harness.query(1, 1, "ACState")[0] == 200)

        server.wait_quiet()
        problems, n = harness.consistency(server)
        tally.check(f"integrity ok, packets 1..{n} in all six tables, same row in each",
                    not problems, "; ".join(problems))
        appended = n - PRELOAD_ROWS
        answered = write["answered_200"]
        # Appends cut when wrk stops may still have been committed, at most one per connection.
        lost = max(0, answered * APPEND_ROWS - appended)
        tally.check(f"every append answered 200 stored ({answered} answered, {appended} rows stored)",
                    answered > 0 and appended % APPEND_ROWS == 0
                    and answered * APPEND_ROWS <= appended <= (answered + CONNECTIONS) * APPEND_ROWS)

        tally.figure("read route", f"{read['requests']} requests in {SECONDS} s "
                     f"({read['rate']:.0f}/s, p99 {read['p99']}, max {read['max']}), "
                     f"{read['socket_errors']} socket errors, {read['non_2xx']} non-2xx")
        tally.figure("append route", f"{write['requests']} requests x {APPEND_ROWS} rows in {SECONDS} s "
                     f"({write['rate']:.0f}/s, p99 {write['p99']}, max {write['max']}), "
                     f"{write['socket_errors']} socket errors, {write['non_2xx']} non-2xx")
        tally.figure("packets stored", n)
        tally.figure("rows lost", lost)


if __name__ == "__main__":
    harness.run_suite("load", main)
