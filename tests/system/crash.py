#!/usr/bin/env python3
"""Crash during append: an append that takes about a second is cut by SIGKILL, ten
rounds, at least half of them after the rollback journal has appeared (so the kill lands
inside the write transaction and leaves a hot journal). After every kill the server must
start again, the database must pass integrity_check, each request must be stored whole
or not at all, every append answered 200 must still be there, and numbering must go on
from the highest stored packet."""

import os
import random
import threading
import time

import harness

ROUNDS = 10
TARGET_SECONDS = 1.0
SMALL_ROWS = 3
# Kill times of the odd rounds, in units of the append's expected duration.
ODD_ROUND_DELAYS = (0.01, 0.5, 1.0, 1.6, 3.0)


def main(tally, command):
    rng = random.Random(6)
    server = harness.Server(command)
    # tags of every request sent, with whether it was answered 200
    sent = []
    next_tag = [1]

    def new_tags(n):
        tags = list(range(next_tag[0], next_tag[0] + n))
        next_tag[0] += n
        return tags

    def small_append(label):
        """A short append answered 200 whose summary continues after the highest packet."""
        highest = server.highest_packet()
        tags = new_tags(SMALL_ROWS)
        status, _, body = harness.append(harness.tagged_csv(tags))
        summary = harness.parse_summary(body) if status == 200 else None
        sent.append((tags, status == 200))
        tally.check(f"{label}: append answered 200, numbered from {highest + 1}",
                    summary == (SMALL_ROWS, highest + 1), f"{status} {body[:200]!r}")

    try:
        server.start()
        # Calibrate: how many rows take about TARGET_SECONDS on this machine.
        cal_rows = 20000
        tags = new_tags(cal_rows)
        began = time.monotonic()
        status, _, body = harness.append(harness.tagged_csv(tags), timeout=300)
        took = time.monotonic() - began
        sent.append((tags, status == 200))
        tally.check("calibration append answered 200", status == 200, f"{status} {body[:200]!r}")
        big_rows = int(min(3_000_000, max(5000, cal_rows * TARGET_SECONDS / max(took, 1e-3))))

        kills_in_tx = 0
        stored_whole = 0
        stored_none = 0
        answered_before_kill = 0
        restarts_ok = 0
        for rnd in range(ROUNDS):
            small_append(f"round {rnd}")
            tags = new_tags(big_rows)
            body = harness.tagged_csv(tags)
            outcome = {}

            def send():
                try:
                    outcome["status"] = harness.append(body, timeout=300)[0]
                except Exception as e:  # noqa: BLE001 - the kill may cut the reply anywhere
                    outcome["error"] = repr(e)

            if os.path.exists(server.journal_path):
                tally.check(f"round {rnd}: no journal left before the append", False)
            sender = threading.Thread(target=send)
            began = time.monotonic()
            sender.start()
            if rnd % 2 == 0:
                # Kill inside the write transaction: wait for the journal, then a bit more.
                deadline = began + 60
                while not os.path.exists(server.journal_path) and sender.is_alive() \
                        and time.monotonic() < deadline:
                    time.sleep(0.0005)
                time.sleep(rng.uniform(0, 0.3 * TARGET_SECONDS))
            else:
                # Spread over the request's life: body sent or parsed, rows stored, committed.
                time.sleep(ODD_ROUND_DELAYS[rnd // 2] * TARGET_SECONDS)
            in_tx = os.path.exists(server.journal_path)
            server.kill()
            sender.join(60)
            kills_in_tx += in_tx
            answered = outcome.get("status") == 200
            answered_before_kill += answered
            sent.append((tags, answered))

            try:
                server.start()
                restarts_ok += 1
                tally.check(f"round {rnd}: server starts again after SIGKILL"
                            f" ({'inside transaction' if in_tx else 'outside transaction'},"
                            f" {time.monotonic() - began:.2f} s after the append began)", True)
            except RuntimeError as e:
                tally.check(f"round {rnd}: server starts again after SIGKILL", False, str(e))
                break

            problems, n = harness.consistency(server)
            tally.check(f"round {rnd}: integrity ok, packets 1..{n} in all six tables, same rows",
                        not problems, "; ".join(problems))
            stored = harness.stored_requests(server, [(ts[0], len(ts)) for ts, _ in sent])
            present, consecutive = stored[-1]
            tally.check(f"round {rnd}: the cut request is stored whole or not at all "
                        f"({present} of {len(tags)} rows present)",
                        present == 0 or (present == len(tags) and consecutive))
            stored_whole += present == len(tags)
            stored_none += present == 0
            missing = [i for i, ((ts, ok), (p, c)) in enumerate(zip(sent, stored))
                       if ok and (p != len(ts) or not c)]
            tally.check(f"round {rnd}: every append answered 200 is still there, whole", not missing,
                        f"requests {missing} lost rows")
        small_append("after the last round")
        problems, n = harness.consistency(server)
        tally.check("final state consistent", not problems, "; ".join(problems))

        stored = harness.stored_requests(server, [(ts[0], len(ts)) for ts, _ in sent])
        lost = sum(len(ts) - p for (ts, ok), (p, _) in zip(sent, stored) if ok)
        tally.check("no row of an append answered 200 was lost", lost == 0, f"{lost} rows lost")
        tally.check(f"at least half the kills landed inside the transaction ({kills_in_tx})",
                    kills_in_tx * 2 >= ROUNDS)
        tally.figure("rounds (SIGKILL during a large append)", ROUNDS)
        tally.figure("rows in each large append", f"{big_rows} (calibration: {cal_rows} rows "
                                                   f"took {took:.2f} s)")
        tally.figure("kills with the journal present", kills_in_tx)
        tally.figure("cut requests stored whole / not at all / answered 200 first",
                     f"{stored_whole} / {stored_none} / {answered_before_kill}")
        tally.figure("faults survived (SIGKILL, then a clean restart)", f"{restarts_ok} of {ROUNDS}")
        tally.figure("packets stored at the end", n)
        tally.figure("rows lost (answered 200, then missing)", lost)
    finally:
        server.cleanup()


if __name__ == "__main__":
    harness.run_suite("crash", main)
