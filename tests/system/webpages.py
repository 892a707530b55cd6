#!/usr/bin/env python3
"""Requests from web pages. POSTs that carry Origin, or Sec-Fetch-Site other than "none", as
browsers send them, get 403 from the header alone: no "100 Continue", the connection closed,
nothing stored and nothing printed. POSTs without them, as programs send them, are stored; GETs
are answered whoever sends them.

Then the real thing where a browser is installed: headless Firefox opens a page served from
another origin (http://127.0.0.2:8000, inside the suite's network namespace) whose script posts
CSV to the server with a no-cors fetch. A capture on the loopback shows what the browser sent and
what the server answered; the page reports that its fetch got an answer. Nothing may be stored.
Without firefox-esr the browser case is skipped, and says so; with TELEMETRY_REQUIRE_BROWSER=1
(as CI sets it) a missing browser fails the suite instead."""

import http.server
import os
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time
import urllib.parse

import harness

CSV = b"PacketID,LapID,Gas\n0,1,0.5\n0,1,0.6\n"
REFUSAL = b"Requests from web pages are not accepted\n"

PAGE_HOST, PAGE_PORT = "127.0.0.2", 8000
PAGE_ORIGIN = f"http://{PAGE_HOST}:{PAGE_PORT}"
# Start-up of a fresh profile, the page and its fetch: 2.5 to 3.3 s here.
BROWSER_LIMIT = 60.0

# The page's script: the fetch of the issue, then a report of its outcome to the page's own
# server (an opaque answer when the server replied at all, an error when it did not).
PAGE = f"""<!doctype html>
<meta charset="utf-8">
<title>another site</title>
<script>
fetch('http://{harness.HOST}:{harness.PORT}/appendTelemetryCSV', {{
  method: 'POST', mode: 'no-cors', headers: {{'Content-Type': 'text/plain'}},
  body: 'PacketID,LapID,Gas\\n0,1,0.5\\n0,1,0.6\\n'}})
  .then(r => 'answered ' + r.type, e => 'failed ' + e)
  .then(outcome => fetch('/report?' + encodeURIComponent(outcome)));
</script>
""".encode()

# Prefs of the throwaway profile: no first-run pages, updates, telemetry, safe-browsing lists,
# remote settings or connectivity probes. The namespace has no outside network anyway; these
# keep the browser from waiting on it.
PREFS = {
    "browser.shell.checkDefaultBrowser": False,
    "browser.startup.homepage_override.mstone": "ignore",
    "browser.aboutwelcome.enabled": False,
    "browser.newtabpage.enabled": False,
    "browser.sessionstore.resume_from_crash": False,
    "startup.homepage_welcome_url": "",
    "app.update.auto": False,
    "app.normandy.enabled": False,
    "app.shield.optoutstudies.enabled": False,
    "datareporting.healthreport.uploadEnabled": False,
    "datareporting.policy.dataSubmissionEnabled": False,
    "toolkit.telemetry.enabled": False,
    "toolkit.telemetry.unified": False,
    "browser.safebrowsing.malware.enabled": False,
    "browser.safebrowsing.phishing.enabled": False,
    "browser.safebrowsing.downloads.enabled": False,
    "browser.safebrowsing.update.enabled": False,
    "extensions.update.enabled": False,
    "extensions.getAddons.cache.enabled": False,
    "extensions.blocklist.enabled": False,
    "services.settings.server": "http://127.0.0.1:9/",
    "network.captive-portal-service.enabled": False,
    "network.connectivity-service.enabled": False,
    "network.dns.disablePrefetch": True,
    "network.prefetch-next": False,
    "network.trr.mode": 5,
    "network.proxy.type": 0,
    "security.OCSP.enabled": 0,
    "media.gmp-manager.url": "",
    "browser.region.update.enabled": False,
    "browser.search.update": False,
    "dom.security.https_only_mode": False,
}


def post(fields):
    """A raw POST of CSV to the append route with the given header lines."""
    return (b"POST /appendTelemetryCSV HTTP/1.1\r\nHost: 127.0.0.1:8091\r\n" + fields
            + b"Content-Type: text/plain;charset=UTF-8\r\n"
            + b"Content-Length: " + str(len(CSV)).encode() + b"\r\n\r\n" + CSV)


def stdout_text(server):
    with open(os.path.join(server.dir, "stdout.log"), "rb") as f:
        return f.read()


class LoopbackCapture(threading.Thread):
    """The TCP payload bytes sent to and from the server's port on the loopback, in order, read
    from a packet socket (the suite is root in its namespace)."""

    def __init__(self):
        super().__init__(daemon=True)
        self.sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0003))
        self.sock.bind(("lo", 0))
        self.sock.settimeout(0.1)
        self.to_server = bytearray()
        self.from_server = bytearray()
        self.stop = threading.Event()

    def run(self):
        while not self.stop.is_set():
            try:
                frame, address = self.sock.recvfrom(1 << 17)
            except socket.timeout:
                continue
            # The loopback shows each packet twice, going out and coming in.
            if address[2] == socket.PACKET_OUTGOING or frame[12:14] != b"\x08\x00":
                continue
            ip = frame[14:]
            if ip[9] != 6:  # TCP
                continue
            total = struct.unpack("!H", ip[2:4])[0]
            tcp = ip[(ip[0] & 0x0F) * 4:total]
            source, destination = struct.unpack("!HH", tcp[:4])
            payload = tcp[(tcp[12] >> 4) * 4:]
            if destination == harness.PORT:
                self.to_server += payload
            elif source == harness.PORT:
                self.from_server += payload

    def finish(self):
        self.stop.set()
        self.join(5)
        self.sock.close()


class PageServer:
    """The page's own origin: serves PAGE at "/" and records what the page reports."""

    def __init__(self):
        self.reports = []
        self.reported = threading.Event()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                if self.path == "/":
                    self.send_response(200)
                    self.send_header("Content-Type", "text/html; charset=utf-8")
                    self.send_header("Content-Length", str(len(PAGE)))
                    self.end_headers()
                    self.wfile.write(PAGE)
                    return
                if self.path.startswith("/report?"):
                    outer.reports.append(urllib.parse.unquote(self.path[len("/report?"):]))
                    outer.reported.set()
                self.send_response(204)
                self.end_headers()

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer((PAGE_HOST, PAGE_PORT), Handler)
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def browser_case(tally, server, browser):
    """The page on another origin posts to the server from headless Firefox."""
    before = server.row_counts()["PacketInfo"]
    home = tempfile.mkdtemp(prefix="telemetry-browser-")
    profile = os.path.join(home, "profile")
    os.mkdir(profile)
    with open(os.path.join(profile, "user.js"), "w") as f:
        for name, value in PREFS.items():
            text = ("true" if value else "false") if isinstance(value, bool) else (
                str(value) if isinstance(value, int) else f'"{value}"')
            f.write(f'user_pref("{name}", {text});\n')
    try:
        capture = LoopbackCapture()
    except OSError as e:
        capture = None
        print(f"  note: no capture on the loopback ({e}); the page's report stands alone",
              flush=True)
    pages = PageServer()
    env = dict(os.environ, HOME=home, XDG_CACHE_HOME=os.path.join(home, "cache"),
               XDG_CONFIG_HOME=os.path.join(home, "config"), MOZ_HEADLESS="1")
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    log_path = os.path.join(home, "firefox.log")
    browser_proc = None
    started = time.monotonic()
    try:
        if capture:
            capture.start()
        with open(log_path, "wb") as log:
            # A session of its own, so that the browser and its content processes end together.
            browser_proc = subprocess.Popen(
                [browser, "--headless", "--no-remote", "--profile", profile, PAGE_ORIGIN + "/"],
                env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=log, start_new_session=True)
        pages.reported.wait(BROWSER_LIMIT)
        elapsed = time.monotonic() - started
        # The server closes the connection after its answer; give the capture a moment for it.
        time.sleep(0.3)
    finally:
        if browser_proc is not None:
            try:
                os.killpg(browser_proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            browser_proc.wait(10)
        pages.close()
        if capture:
            capture.finish()
    log_tail = open(log_path, "rb").read()[-1500:].decode("utf-8", "replace")
    shutil.rmtree(home, ignore_errors=True)

    outcome = pages.reports[0] if pages.reports else None
    tally.check(f"the page on {PAGE_ORIGIN} ran its fetch within {BROWSER_LIMIT:.0f} s",
                outcome is not None, "no report; the browser's output ends:\n" + log_tail)
    tally.check("the server answered the page's POST (the fetch got an opaque reply)",
                outcome == "answered opaque", repr(outcome))
    if capture:
        sent = bytes(capture.to_server)
        answered = bytes(capture.from_server)
        tally.check(f"the browser sent the POST with \"Origin: {PAGE_ORIGIN}\"",
                    b"POST /appendTelemetryCSV HTTP/1.1\r\n" in sent
                    and f"\r\nOrigin: {PAGE_ORIGIN}\r\n".encode() in sent, sent[:600])
        tally.check("the server answered it 403 with the refusal's text",
                    answered.startswith(b"HTTP/1.1 403 Forbidden\r\n")
                    and answered.endswith(b"\r\n\r\n" + REFUSAL),
                    answered[:400])
    after = server.row_counts()["PacketInfo"]
    tally.check("the page's POST stored nothing", after == before, f"{before} -> {after} rows")
    tally.figure("browser case", f"{elapsed:.1f} s from start to the page's report, "
                 f"outcome {outcome!r}")


def main(tally, command):
    with harness.Server(command) as server:
        refused = [
            ("Origin of another site, as a no-cors fetch sends it",
             b"Origin: https://evil.example\r\nSec-Fetch-Site: cross-site\r\n"
             b"Sec-Fetch-Mode: no-cors\r\n"),
            ("Origin null", b"Origin: null\r\n"),
            ("the server's own origin", b"Origin: http://127.0.0.1:8091\r\n"),
            ("Sec-Fetch-Site cross-site, no Origin", b"Sec-Fetch-Site: cross-site\r\n"),
        ]
        for name, fields in refused:
            reply, closed = harness.raw_exchange(post(fields), timeout=3)
            tally.check(f"{name}: 403 with the refusal's text, connection closed",
                        harness.status_of(reply) == 403 and harness.body_of(reply) == REFUSAL
                        and closed, f"closed={closed} {reply[:300]!r}")

        # Declared at 100 MiB: the refusal comes before "100 Continue", or without waiting for
        # the body of a client that sends it at once.
        head = (b"POST /appendTelemetryCSV HTTP/1.1\r\nHost: 127.0.0.1:8091\r\n"
                b"Origin: https://evil.example\r\nContent-Length: 104857600\r\n")
        reply, closed = harness.raw_exchange(head + b"Expect: 100-continue\r\n\r\n", timeout=3)
        tally.check("100 MiB declared, Expect: 100-continue: 403 and no \"100 Continue\", closed",
                    harness.status_of(reply) == 403 and b"100 Continue" not in reply and closed,
                    f"closed={closed} {reply[:300]!r}")
        started = time.monotonic()
        reply, closed = harness.raw_exchange(head + b"\r\n" + CSV + b"1" * (1 << 20), timeout=3)
        tally.check("100 MiB declared, 1 MiB of it sent: 403 without waiting for the rest, closed",
                    harness.status_of(reply) == 403 and closed and time.monotonic() - started < 3,
                    f"closed={closed} after {time.monotonic() - started:.1f} s {reply[:300]!r}")
        tally.check("refused requests stored nothing", server.row_counts()["PacketInfo"] == 0,
                    str(server.row_counts()))
        printed = stdout_text(server)
        tally.check("refused requests printed nothing", printed == b"", printed[:300])

        for name, fields in [("Sec-Fetch-Site none", b"Sec-Fetch-Site: none\r\n"),
                             ("neither Origin nor Sec-Fetch-Site", b"")]:
            reply, _ = harness.raw_exchange(post(fields + b"Connection: close\r\n"), timeout=10)
            tally.check(f"{name}: 200", harness.status_of(reply) == 200, reply[:300])
        status, _, body = harness.http_request("POST", "/appendTelemetryCSV", body=CSV)
        tally.check("Python's http.client: 200", status == 200, body[:200])
        tally.check("those three appends stored 6 rows", server.row_counts()["PacketInfo"] == 6,
                    str(server.row_counts()))
        status, _, body = harness.http_request(
            "GET", "/sqliteQuery?start=1&end=6&table=DriverInputs",
            headers={"Origin": "https://evil.example", "Sec-Fetch-Site": "cross-site"})
        tally.check("a GET with Origin is answered as before", status == 200
                    and body.count(b'"PacketID"') == 6, f"{status} {body[:200]!r}")

        browser = shutil.which("firefox-esr") or shutil.which("firefox")
        if browser:
            browser_case(tally, server, browser)
        elif os.environ.get("TELEMETRY_REQUIRE_BROWSER") == "1":
            tally.check("a headless browser for the browser case", False,
                        "firefox-esr is not installed, and TELEMETRY_REQUIRE_BROWSER=1")
        else:
            print("  SKIPPED the browser case: firefox-esr is not installed "
                  "(./scripts/test installs it; CI requires it)", flush=True)
            tally.figure("browser case", "skipped: no firefox-esr")
        tally.check("server still running", server.alive())


if __name__ == "__main__":
    harness.run_suite("webpages", main)
