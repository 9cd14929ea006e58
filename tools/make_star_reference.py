#!/usr/bin/python3
"""Reference half-flux diameters for the star finder test, measured with sep on the
same simulated frame as framework/stars/tests/SimulatedSky.h draws (keep both in step).
Prints C++ table rows: true x, true y, 2 x sep flux radius."""
import math
import numpy as np
import sep

M64 = (1 << 64) - 1


def splitmix(seed, i):
    i = np.asarray(i, dtype=np.uint64)
    with np.errstate(over='ignore'):
        z = np.uint64(seed) + (i + np.uint64(1)) * np.uint64(0x9E3779B97F4A7C15)
        z = (z ^ (z >> np.uint64(30))) * np.uint64(0xBF58476D1CE4E5B9)
        z = (z ^ (z >> np.uint64(27))) * np.uint64(0x94D049BB133111EB)
    return z ^ (z >> np.uint64(31))


def uniform(seed, i):
    return (splitmix(seed, i) >> np.uint64(11)).astype(np.float64) * 2.0 ** -53


def simulated_sky(width, height, count, seed=42):
    v = np.full((height, width), 1000.0)
    stars = []
    for k in range(count):
        x = 20 + float(uniform(seed + 1, 4 * k)) * (width - 40)
        y = 20 + float(uniform(seed + 1, 4 * k + 1)) * (height - 40)
        sigma = 1 + 2 * float(uniform(seed + 1, 4 * k + 2))
        peak = 150 * 200.0 ** float(uniform(seed + 1, 4 * k + 3))
        flux = peak * 2 * math.pi * sigma * sigma
        stars.append((x, y, sigma, flux))
        r = math.ceil(6 * sigma)
        k2 = 1 / (sigma * math.sqrt(2.0))
        x0, x1 = max(0, int(x) - r), min(width - 1, int(x) + r)
        y0, y1 = max(0, int(y) - r), min(height - 1, int(y) + r)
        fx = [0.5 * (math.erf((i + 0.5 - x) * k2) - math.erf((i - 0.5 - x) * k2)) for i in range(x0, x1 + 1)]
        for j in range(y0, y1 + 1):
            fy = 0.5 * (math.erf((j + 0.5 - y) * k2) - math.erf((j - 0.5 - y) * k2))
            for i in range(x0, x1 + 1):
                v[j, i] += flux * fx[i - x0] * fy
    p = np.arange(width * height, dtype=np.uint64) * np.uint64(4)
    n = uniform(seed, p) + uniform(seed, p + np.uint64(1)) + uniform(seed, p + np.uint64(2)) + uniform(seed, p + np.uint64(3)) - 2
    pix = np.clip(np.floor(v.ravel() + n * (10 * math.sqrt(3.0)) + 0.5), 0, 65535).astype(np.uint16)
    return stars, pix.reshape(height, width)


def main():
    width, height, count = 1024, 1024, 300
    stars, pix = simulated_sky(width, height, count)
    data = pix.astype(np.float64)
    bkg = sep.Background(data)
    sub = data - bkg
    objs = sep.extract(sub, 5.0, err=bkg.globalrms)
    r, flag = sep.flux_radius(sub, objs['x'], objs['y'], 6.0 * objs['a'], 0.5, subpix=5)
    rows = []
    for (x, y, sigma, flux) in stars:
        # Isolated stars only: nothing else within 20 px, one clean sep detection.
        if any((x - a) ** 2 + (y - b) ** 2 < 400 and (a, b) != (x, y) for (a, b, _, _) in stars):
            continue
        d = (objs['x'] - x) ** 2 + (objs['y'] - y) ** 2
        i = int(np.argmin(d))
        if d[i] > 1 or flag[i] != 0 or objs['flag'][i] != 0 or objs['peak'][i] < 100:
            continue
        rows.append((x, y, 2 * r[i]))
    print(f"// {len(rows)} isolated stars of {count}; sep {sep.__version__}; pixel sum {int(pix.astype(np.uint64).sum())}")
    for x, y, hfd in rows:
        print(f"    {{{x:.4f}, {y:.4f}, {hfd:.4f}}},")


if __name__ == '__main__':
    main()
