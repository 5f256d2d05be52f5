#!/usr/bin/env bash
# Times the wallet pages' address work: a page of 50 addresses and the summaries of 64 stored
# accounts, ours (bench_walletlink, bench preset) against @scure/bip32 with @noble/hashes on
# Node (node/anchor.mjs, its own lockfile) doing the same derivations in the same run.
# Prints each time and "ratio", our total over Node's (target <= 0.2).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"

cmake --preset bench -S "$root" >/dev/null
cmake --build "$root/build/bench" --target bench_walletlink >/dev/null
(cd "$here/node" && npm ci --no-audit --no-fund --silent >/dev/null)

out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
"$root/build/bench/bench/walletlink/bench_walletlink" --benchmark_format=json >"$out/bench.json"
node "$here/node/anchor.mjs" 15 >"$out/node.json"

python3 - "$out" <<'PY'
import json, sys, pathlib
out = pathlib.Path(sys.argv[1])
ours = {}
for b in json.load(open(out / "bench.json"))["benchmarks"]:
    if b.get("aggregate_name") == "median":
        ours[b["run_name"].split("/")[0]] = b["real_time"]
node = json.load(open(out / "node.json"))
page, summaries = ours["BM_AddressPage"], ours["BM_AccountSummaries"]
print(f"page of 50 addresses: ours {page:.3f} ms, node {node['page_ms']:.3f} ms")
print(f"summaries of 64 accounts: ours {summaries:.3f} ms, node {node['summaries_ms']:.3f} ms")
total, anchor = page + summaries, node["page_ms"] + node["summaries_ms"]
print(f"ours {total:.3f} ms, node {anchor:.3f} ms, ratio {total / anchor:.3f} (target <= 0.2)")
PY
