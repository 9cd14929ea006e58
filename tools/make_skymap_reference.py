#!/usr/bin/python3
"""Reference places for the sky map's tests (app/skymap/tests/CatalogueTest.cpp): a few bright
stars of the map's star table, the Moon and two planets, for one site and time, with astropy
offline (built-in ephemeris, UT1 = UTC, no refraction), and where each lands on a chart of
1000 points rotated by 30 degrees and flipped horizontally. Prints C++ table rows."""
import math
from pathlib import Path

from astropy import units as u
from astropy.coordinates import AltAz, EarthLocation, TETE, get_body, solar_system_ephemeris

from make_sky_reference import star_place, when  # also sets astropy up for offline use

WHEN = '2024-01-20T19:00:00'
LAT, LON, ELEV = 48.15, 17.11, 150.0
STARS = [32349, 91262, 27989, 24436, 11767, 24608]   # Sirius, Vega, Betelgeuse, Rigel, Polaris, Capella
BODIES = {11: 'moon', 5: 'jupiter', 7: 'uranus'}
SIDE, ROTATION, FLIP_H, FLIP_V = 1000.0, 30.0, -1.0, 1.0
TABLE = Path(__file__).resolve().parent.parent / 'resources' / 'sky' / 'stars_v8.tsv'


def chart(alt, az):
    """Canvas point: zenith-centred, north toward -y in projection units (y up), rotated
    clockwise on the screen, flipped, scaled to SIDE / 210 points a degree, y down."""
    r = 90 - alt
    x, y = math.sin(math.radians(az)) * r, -math.cos(math.radians(az)) * r
    a = math.radians(-ROTATION)
    xr, yr = x * math.cos(a) - y * math.sin(a), x * math.sin(a) + y * math.cos(a)
    s = SIDE / 210
    return SIDE / 2 + FLIP_H * s * xr, SIDE / 2 - FLIP_V * s * yr


def main():
    t = when(WHEN)
    loc = EarthLocation.from_geodetic(LON * u.deg, LAT * u.deg, ELEV * u.m)
    rows = {}
    for line in TABLE.read_text().splitlines():
        if line and not line.startswith('#'):
            f = line.split('\t')
            rows[int(f[0])] = f
    print(f'// {WHEN} UTC = {int(t.unix)}; site {LAT}, {LON}, {ELEV} m')
    print('// stars: hip -> apparent ra (h), dec, alt, az (deg), chart x, y')
    for hip in STARS:
        f = rows[hip]
        ra, dec, pmra, pmdec, plx = (float(v) for v in f[1:6])
        rv = float(f[6]) if f[6] else 0.0
        app, hor = star_place(t, loc, ra, dec, pmra, pmdec, plx, rv)
        x, y = chart(hor.alt.deg, hor.az.deg)
        print(f'    {{{hip}, {app.ra.hour:.9f}, {app.dec.deg:.8f}, {hor.alt.deg:.8f}, {hor.az.deg:.8f}, {x:.3f}, {y:.3f}}},')
    print('// bodies: id -> apparent topocentric ra (h), dec, alt, az (deg), chart x, y')
    for body_id, name in BODIES.items():
        with solar_system_ephemeris.set('builtin'):
            c = get_body(name, t, loc)
        app = c.transform_to(TETE(obstime=t, location=loc))
        hor = c.transform_to(AltAz(obstime=t, location=loc, pressure=0 * u.hPa))
        x, y = chart(hor.alt.deg, hor.az.deg)
        print(f'    {{{body_id}, {app.ra.hour:.9f}, {app.dec.deg:.8f}, {hor.alt.deg:.8f}, {hor.az.deg:.8f}, {x:.3f}, {y:.3f}}},')


if __name__ == '__main__':
    main()
