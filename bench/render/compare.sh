#!/bin/sh
# The image road against other tools on the same 6000x4000 16-bit FITS frame:
# Siril's load + midtone stretch (siril-cli) and astropy's read + a numpy midtone
# stretch, next to our own medians from bench_render. Wall and CPU time (all threads)
# are both given: on a shared machine the CPU figures are the steadier comparison.
# Installs siril and astropy when missing. Usage: bench/render/compare.sh [BUILD_DIR]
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
mkdir -p "$work/home"
printf 'requires 1.0.0\n' > "$work/start.ssf"
printf 'requires 1.0.0\nload frame\nmtf 0.02 0.25 1\n' > "$work/stretch.ssf"

# Siril with a throw-away home; its start-up alone is measured and taken off.
# astropy read + numpy midtone stretch to 8 bits, timed in-process.
others=$(HOME="$work/home" /usr/bin/python3 - "$work" $runs <<'PY'
import os, resource, subprocess, sys, time
import numpy as np
from astropy.io import fits
work, runs = sys.argv[1], int(sys.argv[2])

def median(values):
    return sorted(values)[len(values) // 2]

def siril(script):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    subprocess.run(["siril-cli", "-d", work, "-s", script], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wall = (time.perf_counter() - start) * 1000
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return wall, (after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime) * 1000

# One untimed run reads Siril and the frame into the page cache; then start-up alone and
# load + stretch in turn, so both see the same load on a shared machine.
siril(os.path.join(work, "stretch.ssf"))
runs_of = {"start": [], "stretch": []}
for _ in range(runs):
    for name in runs_of:
        runs_of[name].append(siril(os.path.join(work, name + ".ssf")))
start_wall, start_cpu = (median([r[i] for r in runs_of["start"]]) for i in (0, 1))
total_wall, total_cpu = (median([r[i] for r in runs_of["stretch"]]) for i in (0, 1))
print("siril", round(total_wall - start_wall), round(total_cpu - start_cpu))

wall, cpu = [], []
for _ in range(runs):
    start, start_cpu = time.perf_counter(), time.process_time()
    data = fits.getdata(os.path.join(work, "frame.fits"), memmap=False).astype(np.float32)
    low, high = np.percentile(data[::4, ::4], (0.4, 99.8))
    x = np.clip((data - low) / (high - low), 0, 1)
    m = 0.25
    y = (m - 1) * x / ((2 * m - 1) * x - m)
    picture = (y * 255).astype(np.uint8)
    wall.append((time.perf_counter() - start) * 1000)
    cpu.append((time.process_time() - start_cpu) * 1000)
print("astropy", round(median(wall)), round(median(cpu)))
PY
)

ours=$("$build/bench/bench_render" --benchmark_repetitions=$runs --benchmark_color=false \
  --benchmark_filter='memoryCopyOfFrame|wholeRoadMonochrome|wholeRoadBayer/' 2>/dev/null | sed -n '/^(medians)/,$p')
echo "$ours"
echo
{ echo "$others"; echo "$ours"; } | awk '
  $1 == "siril" || $1 == "astropy" { wall[$1] = $2; cpu[$1] = $3 }
  $1 == "wholeRoadMonochrome" { wall["mono"] = $2; cpu["mono"] = $3 }
  $1 == "wholeRoadBayer" { wall["bayer"] = $2; cpu["bayer"] = $3 }
  END {
    printf "%-46s %9s %9s\n", "median of runs", "wall ms", "cpu ms"
    printf "%-46s %9d %9d\n", "siril-cli load + mtf (start-up taken off)", wall["siril"], cpu["siril"]
    printf "%-46s %9d %9d\n", "astropy read + numpy midtone stretch", wall["astropy"], cpu["astropy"]
    if (wall["mono"] > 0) {
      printf "%-46s %9.1f %9.1f\n", "Siril / our whole road (monochrome)", wall["siril"] / wall["mono"], cpu["siril"] / cpu["mono"]
      printf "%-46s %9.1f %9.1f\n", "Siril / our whole road (Bayer, debayered)", wall["siril"] / wall["bayer"], cpu["siril"] / cpu["bayer"]
      printf "%-46s %9.1f %9.1f\n", "astropy / our whole road (monochrome)", wall["astropy"] / wall["mono"], cpu["astropy"] / cpu["mono"]
    }
  }'
