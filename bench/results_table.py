#!/usr/bin/env python3
"""Writes bench/RESULTS.md from the rows the load runs collected.

  results_table.py ROWS STARTED BUILD > bench/RESULTS.md

ROWS holds one row a line, tab-separated: name, rate (per second), p50,
p99, errors, note. Latencies come as wrk prints them ("850.00us", "1.15ms",
"1.2s"). Each row is judged against its aim; a row that misses says so,
with the reason the profiles gave where one is known.
"""
import os
import re
import sys


def ms(text):
    m = re.fullmatch(r"([0-9.]+)(us|ms|s|m)", text.strip())
    if not m:
        return None
    value, unit = float(m.group(1)), m.group(2)
    return value * {"us": 1e-3, "ms": 1.0, "s": 1e3, "m": 6e4}[unit]


def rate(text):
    try:
        scale = 1.0
        if text.endswith("k"):
            scale, text = 1e3, text[:-1]
        return float(text) * scale
    except ValueError:
        return None


# Why a row misses its aim, from the profiles of these runs (see the closing
# notes); keyed by the start of the row's name.
REASONS = {}
reasons_file = os.path.join(os.path.dirname(__file__), "RESULTS.reasons")
if os.path.exists(reasons_file):
    for line in open(reasons_file, encoding="utf-8"):
        if "\t" in line and not line.startswith("#"):
            key, why = line.rstrip("\n").split("\t", 1)
            REASONS[key] = why


def reason(name):
    for key, why in REASONS.items():
        if name.startswith(key):
            return why
    return ""


def main():
    rows_path, started, build = sys.argv[1], sys.argv[2], sys.argv[3]
    rows = []
    for line in open(rows_path, encoding="utf-8"):
        parts = line.rstrip("\n").split("\t")
        if len(parts) < 5:
            continue
        parts += [""] * (6 - len(parts))
        name, r, p50, p99, errors, note = parts[:6]
        rows.append(dict(name=name, rate=rate(r), rate_text=r, p50=p50, p99=p99,
                         errors=int(errors or 0), note=note))
    by_name = {row["name"]: row for row in rows}
    nginx = by_name.get("nginx: small static file, 64 connections")
    base = nginx["rate"] if nginx and nginx["rate"] else None

    def aim(row):
        """(aim text, met?) or (None, None) for a row without an aim."""
        name = row["name"]
        m = re.match(r"(small static file|1 MiB static file), (\d+) connections", name)
        if m and not name.startswith("nginx"):
            ref = by_name.get(f"nginx: {m.group(1)}, {m.group(2)} connections")
            if ref and ref["rate"] and row["rate"] is not None:
                # Small files: ahead of the yardstick, not just level with it.
                factor = 1.1 if m.group(1) == "small static file" else 1.0
                text = "nginx's rate" if factor == 1.0 else f"{factor} × nginx's rate"
                return f"≥ {text} ({ref['rate_text']}/s)", row["rate"] >= factor * ref["rate"]
        if name.startswith("load by slug"):
            ok = base is not None and row["rate"] is not None and row["rate"] >= 0.5 * base
            p99 = ms(row["p99"])
            return "≥ 0.5 of nginx's small-file rate, p99 < 10 ms", ok and p99 is not None and p99 < 10
        if re.match(r"search over 10000 dashboards", name):
            p99 = ms(row["p99"])
            ok = row["rate"] is not None and row["rate"] >= 5000 and p99 is not None and p99 < 10
            return "≥ 5000/s, p99 < 10 ms", ok
        if name.startswith("genuine login during a flood"):
            m = re.search(r"peak RSS ([0-9.]+) MB", row["note"])
            worst = ms(row["p99"])
            ok = (worst is not None and worst < 500 and row["errors"] == 0 and m is not None
                  and float(m.group(1)) < 100)
            return "< 0.5 s, server memory < 100 MB", ok
        if name.startswith("index page during a flood"):
            p99 = ms(row["p99"])
            return "p99 < 10 ms", p99 is not None and p99 < 10
        m = re.match(r"dashboard of 10 panels, (cold|warm) load", name)
        if m:
            limit = 1200 if m.group(1) == "cold" else 400
            return f"p50 < {limit} ms", (ms(row["p50"]) or 1e9) < limit
        if name.startswith("document server memory, 8 searches"):
            m = re.match(r"peak ([0-9.]+) MB", row["note"])
            return "< 200 MB", m is not None and float(m.group(1)) < 200
        if re.match(r"(index page, logged in|search|save|login, 64)", name):
            p99 = ms(row["p99"])
            return "p99 < 10 ms", p99 is not None and p99 < 10
        if name == "render, warm, one at a time":
            return "p50 < 100 ms", (ms(row["p50"]) or 1e9) < 100
        if name == "render, warm, 8 at once":
            return "p50 < 600 ms", (ms(row["p50"]) or 1e9) < 600
        m = re.match(r"document server (insert|counter update)\b.*, (\d+) clients", name)
        if m and m.group(2) in ("8", "64"):
            suffix = name[len("document server "):]
            ref = by_name.get("RethinkDB 2.4.4 " + suffix)
            # Durable inserts at 64 clients: six times the real server.
            factor = 6 if m.group(1) == "insert" and m.group(2) == "64" else 4
            if ref and ref["rate"]:
                return (f"≥ {factor} × RethinkDB ({ref['rate_text']}/s)",
                        row["rate"] is not None and row["rate"] >= factor * ref["rate"])
        # Unloaded latency: with 8 or 64 clients each waiting for its answer,
        # p50 is the queue (clients / rate), not the cost of a read.
        if name == "document server get_all by secondary index, 1 client":
            return "p50 < 150 µs", (ms(row["p50"]) or 1e9) < 0.150
        if name.startswith("live views"):
            p99 = ms(row["p99"])
            return "p99 < 1 s", p99 is not None and p99 < 1000
        if name.startswith("Prometheus dashboard, 12 panels over 24 h"):
            return "p50 < 1 s", (ms(row["p50"]) or 1e9) < 1000
        if name == "web server resident memory, idle":
            m = re.match(r"([0-9.]+) MiB", row["note"])
            return "< 10 MiB", m is not None and float(m.group(1)) < 10
        return None, None

    out = []
    out.append("# Results")
    out.append("")
    cores = os.cpu_count()
    out.append(f"Run of `make bench` started {started} on {cores} cores, build `{build}` "
               "(release), everything on 127.0.0.1 of the one machine (the load generators "
               "included), Debian's nginx on the same `public/` tree as the yardstick. "
               "Rates per second; ratio: the row's rate over nginx's small-file rate at 64 "
               "connections in this run"
               + (f" ({nginx['rate_text']}/s)." if nginx else "."))
    out.append("")
    out.append("| row | rate/s | p50 | p99 | errors | ratio | aim | verdict | note |")
    out.append("|---|---:|---:|---:|---:|---:|---|---|---|")
    misses = []
    for row in rows:
        ratio = f"{row['rate'] / base:.2f}" if base and row["rate"] is not None else ""
        text, met = aim(row)
        verdict = ""
        if row["errors"]:
            verdict = "MISSES (errors)"
            misses.append(row)
        elif text is not None:
            verdict = "meets" if met else "MISSES"
            if not met:
                misses.append(row)
        out.append(f"| {row['name']} | {row['rate_text']} | {row['p50']} | {row['p99']} | "
                   f"{row['errors']} | {ratio} | {text or ''} | {verdict} | {row['note']} |")
    out.append("")
    if misses:
        out.append("## Rows that miss their aim")
        out.append("")
        for row in misses:
            why = reason(row["name"]) or "no profile of this row in this run"
            out.append(f"- **{row['name']}**: {why}")
        out.append("")
    out.append("The run's log holds the details behind the rows: CPU per request of each "
               "server, memory of the web server under the login burst and of the renderers.")
    print("\n".join(out))


if __name__ == "__main__":
    main()
