#!/bin/sh
# The image road against other tools on the same 6000x4000 16-bit FITS frame:
# Siril's load + midtone stretch (siril-cli) and astropy's read + a numpy midtone
# stretch, next to our own medians from bench_render. Installs siril and astropy
# when missing. Usage: bench/render/compare.sh [BUILD_DIR]   (default: build)
set -eu
build=$(cd "${1:-build}" && pwd)
runs=5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

missing=""
command -v siril-cli >/dev/null || missing="$missing siril"
/usr/bin/python3 -c 'import astropy, numpy' 2>/dev/null || missing="$missing python3-astropy python3-numpy"
if [ -n "$missing" ]; then
  apt-get install -y -o DPkg::Lock::Timeout=600 $missing >/dev/null
fi

"$build/bench/bench_render" --write-fits="$work/frame.fits"

# Median wall time (ms) of a command run $runs times.
median_ms() {
  for i in $(seq $runs); do
    start=$(date +%s%N)
    "$@" >/dev/null 2>&1
    end=$(date +%s%N)
    echo $(( (end - start) / 1000000 ))
  done | sort -n | sed -n "$(( (runs + 1) / 2 ))p"
}

# Siril, with a throw-away home; its start-up alone is measured and taken off.
export HOME="$work/home"
mkdir -p "$HOME"
printf 'requires 1.0.0\n' > "$work/start.ssf"
printf 'requires 1.0.0\nload frame\nmtf 0.02 0.25 1\n' > "$work/stretch.ssf"
siril_start=$(median_ms siril-cli -d "$work" -s "$work/start.ssf")
siril_total=$(median_ms siril-cli -d "$work" -s "$work/stretch.ssf")
siril=$((siril_total - siril_start))

# astropy read + numpy midtone stretch to 8 bits, timed in-process.
astropy=$(/usr/bin/python3 - "$work/frame.fits" $runs <<'PY'
import sys, time
import numpy as np
from astropy.io import fits
path, runs = sys.argv[1], int(sys.argv[2])
times = []
for _ in range(runs):
    start = time.perf_counter()
    data = fits.getdata(path, memmap=False).astype(np.float32)
    low, high = np.percentile(data[::4, ::4], (0.4, 99.8))
    x = np.clip((data - low) / (high - low), 0, 1)
    m = 0.25
    y = (m - 1) * x / ((2 * m - 1) * x - m)
    picture = (y * 255).astype(np.uint8)
    times.append((time.perf_counter() - start) * 1000)
print(round(sorted(times)[len(times) // 2]))
PY
)

ours=$("$build/bench/bench_render" --benchmark_repetitions=$runs --benchmark_color=false \
  --benchmark_filter='memoryCopyOfFrame|wholeRoadMonochrome|wholeRoadBayer/' 2>/dev/null | sed -n '/^(medians)/,$p')
echo "$ours"
road=$(echo "$ours" | awk '$1 == "wholeRoadMonochrome" {print $2}')
bayer=$(echo "$ours" | awk '$1 == "wholeRoadBayer" {print $2}')

echo
printf '%-44s %10s\n' "reference (median of $runs, wall)" "ms"
printf '%-44s %10s\n' "siril-cli start-up alone" "$siril_start"
printf '%-44s %10s\n' "siril-cli load + mtf (start-up taken off)" "$siril"
printf '%-44s %10s\n' "astropy read + numpy midtone stretch" "$astropy"
[ -n "$road" ] && awk -v s="$siril" -v a="$astropy" -v r="$road" -v b="$bayer" 'BEGIN {
  printf "%-44s %10.1f\n", "Siril / our whole road (monochrome)", s / r
  printf "%-44s %10.1f\n", "astropy / our whole road (monochrome)", a / r
  if (b > 0) printf "%-44s %10.1f\n", "Siril / our whole road (Bayer, debayered)", s / b
}'
