#!/usr/bin/env bash
# The Grafana dashboard: each of its queries names only metrics that a
# running manager (fenlock metrics) and fenlockd (its watches.prom) export,
# and passes promtool's check as a recording rule; both texts pass
# promtool's check of metrics.
#   dashboard_test.sh FENLOCKD FENLOCK DASHBOARD
set -euo pipefail
fenlockd=$1 fenlock=$2 dashboard=$3
if ! command -v promtool >/dev/null; then
  [ "${CI:-}" = true ] && { echo "promtool (prometheus) is not installed"; exit 1; }
  echo "promtool is not installed: skipped"
  exit 77
fi
work=$(mktemp -d)
pid=""
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$work"' EXIT
mkdir "$work/state"
: >"$work/app.log"
cat >"$work/fenlock.toml" <<EOT
db_path = "$work/bans.db"
dry_run = true
control_socket = "$work/control.sock"
[service]
state_directory = "$work/state"
[[watch]]
rule = "sshd"
file = "$work/app.log"
EOT
chmod 0600 "$work/fenlock.toml"
"$fenlockd" --config "$work/fenlock.toml" 2>"$work/err" &
pid=$!
for _ in $(seq 200); do
  [ -S "$work/control.sock" ] && [ -s "$work/state/watches.prom" ] && break
  sleep 0.1
done
[ -s "$work/state/watches.prom" ] || { cat "$work/err"; echo "fenlockd wrote no metrics"; exit 1; }
"$fenlock" --socket "$work/control.sock" metrics >"$work/library.prom"
cp "$work/state/watches.prom" "$work/watches.prom"
for f in library watches; do
  promtool check metrics <"$work/$f.prom" || { echo "$f's metrics fail promtool"; exit 1; }
done
python3 - "$dashboard" "$work" <<'PY'
import json, re, sys
dashboard, work = sys.argv[1], sys.argv[2]
exported = set()
for f in ("library", "watches"):
    for line in open(f"{work}/{f}.prom"):
        if line.startswith("# TYPE "):
            exported.add(line.split()[2])
exprs = [t["expr"] for p in json.load(open(dashboard))["panels"] for t in p["targets"]]
faults = 0
with open(f"{work}/rules.yml", "w") as rules:
    rules.write("groups:\n- name: dashboard\n  rules:\n")
    for i, e in enumerate(exprs):
        names = set(re.findall(r"\bfenlockd?_[a-z0-9_]+", e))
        if not names:
            print(f"query {e!r} names no metric of fenlock's"); faults += 1
        for n in sorted(names - exported):
            print(f"query {e!r}: {n} is not exported"); faults += 1
        rules.write(f"  - record: dashboard:query{i}\n    expr: {json.dumps(e)}\n")
print(f"{len(exprs)} queries, {len(exported)} metrics exported")
sys.exit(1 if faults else 0)
PY
promtool check rules "$work/rules.yml" >"$work/promtool.out" 2>&1 || { cat "$work/promtool.out"; exit 1; }
echo "the dashboard's queries name exported metrics and pass promtool"
