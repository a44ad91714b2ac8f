#!/usr/bin/env python3
"""The table of bench/fleet.sh's runs (results.jsonl), in Markdown.

    python3 bench/fleet_table.py OUT/results.jsonl
"""
import json
import sys


def ms(v):
    return f"{v:,.1f}" if v < 100 else f"{v:,.0f}"


def tasks(d):
    t = d.get("task_run")
    if not t:
        return ""
    states = ", ".join(f"{n:,} {s}" for s, n in sorted(t["states"].items()))
    text = f"{states or 'none shown'}"
    if t["all_done_s"] is not None:
        text += f"; all done in {t['all_done_s']:.1f} s"
    if t["handed_out_twice"] or t["to_another_host"]:
        text += f"; {t['handed_out_twice']} twice, {t['to_another_host']} to another host"
    return text


def errors(d):
    if not d["errors"]:
        return "0"
    kinds = ", ".join(f"{k} {n:,}" for k, n in sorted(d["errors_by_kind"].items(), key=lambda kv: -kv[1])[:3])
    return f"{d['errors']:,} ({kinds})"


def main():
    rows = [json.loads(line) for line in open(sys.argv[1]) if line.strip()]
    print("| server, store | hosts (connections) | requests/s | report p50 / p99 / max ms "
          "| poll p50 / p99 / max ms | errors | one task per host | server RSS peak |")
    print("|---|---|---|---|---|---|---|---|")
    for d in rows:
        e = d["endpoints"]
        rss = d.get("server_rss_peak_kib")
        rate = round(10000 / d.get("report_interval_ms", 10000))
        hosts = f"{d['hosts']:,} ({d['connections']:,})"
        if rate != 1:
            hosts = f"{d['hosts']:,} at {rate:g}× the rates: {d['hosts'] * rate:,.0f} hosts' load ({d['connections']:,})"
        print(f"| {d['server']}, {d['engine']} | {hosts} "
              f"| {d['requests_per_s']:,.0f} "
              f"| {ms(e['report']['p50_ms'])} / {ms(e['report']['p99_ms'])} / {ms(e['report']['max_ms'])} "
              f"| {ms(e['poll']['p50_ms'])} / {ms(e['poll']['p99_ms'])} / {ms(e['poll']['max_ms'])} "
              f"| {errors(d)} | {tasks(d)} "
              f"| {'' if rss is None else f'{rss / 1024:,.0f} MiB'} |")


if __name__ == "__main__":
    main()
