#!/usr/bin/env python3
"""The report of run.sh --window: window.mjs's results (JSON) and the program's trace lines.

  window_report.py <results.json> <trace>
"""
import json
import statistics
import sys

results = json.load(open(sys.argv[1]))
stamps = []
for line in open(sys.argv[2], errors="replace"):
    parts = line.rstrip("\n").split(" ", 2)
    if len(parts) == 3 and parts[0] == "vk-trace":
        try:
            stamps.append((float(parts[1]), parts[2]))
        except ValueError:
            pass


def between(start, first, last, after):
    """Seconds from the first stamp `first` after `after` to the next stamp `last`."""
    begin = next((t for t, s in stamps if t >= after and s == first), None)
    if begin is None:
        return None
    end = next((t for t, s in stamps if t >= begin and s == last), None)
    return None if end is None else end - begin


rounds = results["rounds"]
rows = []
for r in rounds:
    f = r["floor"]
    rows.append({
        "step": r["step"],
        "floor": f["derivation"] + f["extraction"] + f["save"],
        "bench_derivation": f["derivation"],
        "extraction": f["extraction"],
        "save": f["save"],
        "opening": between(r["enterSent"], "sign-in prepare started",
                           "sign-in derivation: password started", r["enterSent"]),
        "window_derivation": between(r["enterSent"], "sign-in derivation: password started",
                                     "sign-in derivation: password done", r["enterSent"]),
        "pin": r["pin"],
        "pin_check": between(r["pinStart"], "pin check: started", "pin check: answered", r["pinStart"]),
        "window_pin_derivation": between(r["pinStart"], "pin check: attempt counted",
                                         "pin check: derivation and unseal done", r["pinStart"]),
        "bench_pin_derivation": f["pin_derivation"],
    })


def stats(key):
    values = [row[key] for row in rows if row[key] is not None]
    if not values:
        return None, None
    return statistics.median(values), min(values)


f0 = rounds[0]["floor"]
print(f"costs: password {f0['memory_kib'] // 1024} MiB x {f0['passes']} passes x {f0['lanes']} lanes, "
      f"PIN 256 MiB x {f0['pin_passes']} passes x 4 lanes")
print("load average at each round: " + ", ".join(results["load"]))
print("round   step  floor  opening deriv(win) deriv(bench)  extract   save | pin step  pin check  "
      "pin deriv(win) pin deriv(bench)")
for i, row in enumerate(rows, 1):
    fmt = lambda v: "   -  " if v is None else f"{v:6.2f}"
    print(f"{i:5} {fmt(row['step'])} {fmt(row['floor'])}   {fmt(row['opening'])}     "
          f"{fmt(row['window_derivation'])}       "
          f"{fmt(row['bench_derivation'])}   {fmt(row['extraction'])} {fmt(row['save'])} |   "
          f"{fmt(row['pin'])}     {fmt(row['pin_check'])}         {fmt(row['window_pin_derivation'])}"
          f"           {fmt(row['bench_pin_derivation'])}")
for key, label in (("step", "password step"), ("floor", "floor"),
                   ("opening", "the step's start to its derivation's (the picture opened)"),
                   ("window_derivation", "window derivation"),
                   ("bench_derivation", "bench derivation"), ("pin", "PIN step (click to start page)"),
                   ("window_pin_derivation", "window PIN derivation and unseal"),
                   ("bench_pin_derivation", "bench PIN derivation")):
    med, best = stats(key)
    if med is not None:
        print(f"  {label}: median {med:.2f} s, best {best:.2f} s")


def region_line(label, samples):
    reg = samples["region"]
    if not reg["samples"]:
        return f"  {label}: no anonymous mapping of 64 MiB resident seen"
    return (f"  {label}: most resident anonymous mapping {reg['size'] / 1024:.0f} MiB, at most "
            f"{reg['rss'] / 1024:.0f} MiB resident of which {reg['huge'] / 1024:.0f} MiB in huge pages "
            f"({reg['samples']} samples)")


def vmstat_line(label, samples):
    vm = samples.get("vmstat")
    if not vm:
        return f"  {label}: no kernel counters"
    return f"  {label}, kernel counters over the step (whole machine): " + ", ".join(
        f"{k} {v}" for k, v in vm.items())


def cpu_lines(label, samples):
    out = []
    for pid, p in samples["processes"].items():
        busiest = ", ".join(f"{t['name']}/{t['tid']} ran {t['run']:.2f} waited {t['wait']:.2f}"
                            for t in p["busiest"][:5])
        out.append(f"  {label} pid {pid}: user {p['user']:.2f} s, system {p['system']:.2f} s, "
                   f"threads ran {p['threadRun']:.2f} s and waited {p['threadWait']:.2f} s for a CPU; "
                   f"{busiest}")
    return out


last = rounds[-1]
print("the last round's samples:")
print(region_line("password step, program", last["stepSamples"]))
print(region_line("floor program", last["floor"]["samples"]))
print(region_line("PIN step, program", last["pinSamples"]))
for r in rounds:
    print(vmstat_line(f"round {r['round']} password step", r["stepSamples"]))
    print(vmstat_line(f"round {r['round']} floor", r["floor"]["samples"]))
for line in cpu_lines("password step", last["stepSamples"]):
    print(line)
for line in cpu_lines("floor", last["floor"]["samples"]):
    print(line)
for line in cpu_lines("PIN step", last["pinSamples"]):
    print(line)

# The last round's stages: the PIN check, then the sign-in from the prepare's start.
for title, begin_after, prefix, first in (
        ("PIN check", last["pinStart"], "pin check: ", "pin check: started"),
        ("sign-in", last["enterSent"], "sign-in ", "sign-in prepare started")):
    chosen = [(t, s) for t, s in stamps if t >= begin_after and s.startswith(prefix)]
    start = next((i for i, (_, s) in enumerate(chosen) if s == first), None)
    if start is None:
        continue
    chosen = chosen[start:]
    t0 = prev = chosen[0][0]
    print(f"stages of the last round's {title} (seconds from its start, and since the stamp before):")
    for t, s in chosen:
        if title == "PIN check" and s == "pin check: answered":
            print(f"  {t - t0:7.3f}  +{t - prev:6.3f}  {s}")
            break
        print(f"  {t - t0:7.3f}  +{t - prev:6.3f}  {s}")
        prev = t
    if title == "sign-in":
        pass

step, _ = stats("step")
floor, _ = stats("floor")
wd, _ = stats("window_derivation")
bd, _ = stats("bench_derivation")
print(f"window password step {step:.2f} s, floor {floor:.2f} s: {step / floor:.2f}× (target <= 1.3)")
if wd is None:
    print(f"window derivation - s, bench derivation {bd:.2f} s at the same costs: -× (target <= 1.1)")
else:
    print(f"window derivation {wd:.2f} s, bench derivation {bd:.2f} s at the same costs: "
          f"{wd / bd:.2f}× (target <= 1.1)")
