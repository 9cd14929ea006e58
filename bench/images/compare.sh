#!/bin/sh
# Loading one 6000x4000 16-bit FITS frame: our construction from memory (statistics
# included) against Siril's load (siril-cli, its start-up measured alone and taken off)
# and astropy's read, all in the same run. Installs siril and astropy when missing.
# Usage: bench/images/compare.sh [BUILD_DIR]   (default: build)
set -eu
build=$(cd "${1:-build}" && pwd)
runs=5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

need=""
command -v siril-cli >/dev/null || need="$need siril"
/usr/bin/python3 -c 'import astropy' 2>/dev/null || need="$need python3-astropy"
[ -z "$need" ] || apt-get install -y -o DPkg::Lock::Timeout=600 $need >/dev/null

"$build/bench/bench_images" --write-fits="$work/frame.fits"

# Median wall time in ms of a command run $runs times (page cache warm after the first).
wall_ms() {
  for i in $(seq $runs); do
    start=$(date +%s%N); "$@" >/dev/null 2>&1; end=$(date +%s%N)
    echo $(( (end - start) / 1000000 ))
  done | sort -n | sed -n "$(( (runs + 1) / 2 ))p"
}

export HOME="$work/home"
mkdir -p "$HOME"
printf 'requires 1.0.0\n' > "$work/start.ssf"
printf 'requires 1.0.0\nload frame\n' > "$work/load.ssf"
start=$(wall_ms siril-cli -d "$work" -s "$work/start.ssf")
load=$(wall_ms siril-cli -d "$work" -s "$work/load.ssf")
siril=$((load - start))

astropy=$(/usr/bin/python3 - "$work/frame.fits" $runs <<'PY'
import sys, time
from astropy.io import fits
times = []
for _ in range(int(sys.argv[2])):
    t = time.perf_counter()
    fits.getdata(sys.argv[1], memmap=False)
    times.append((time.perf_counter() - t) * 1000)
print(round(sorted(times)[len(times) // 2]))
PY
)

ours=$("$build/bench/bench_images" --benchmark_repetitions=$runs --benchmark_report_aggregates_only=true \
  --benchmark_filter='constructFits16|constructRaw2' 2>/dev/null | awk '/_median/ {sub("/real_time_median", "", $1); print $1, $2}')
echo "$ours"
fits=$(echo "$ours" | awk '$1 == "constructFits16" {print $2}')
printf '%-46s %8s\n' "median of $runs, wall" "ms"
printf '%-46s %8s\n' "siril-cli start-up alone" "$start"
printf '%-46s %8s\n' "Siril load (start-up taken off)" "$siril"
printf '%-46s %8s\n' "astropy getdata" "$astropy"
printf '%-46s %8s\n' "ours: FITS construct + statistics" "$fits"
awk -v s="$siril" -v a="$astropy" -v f="$fits" 'BEGIN {
  printf "%-46s %8.1f\n", "Siril load / ours", s / f
  printf "%-46s %8.1f\n", "astropy read / ours", a / f }'
