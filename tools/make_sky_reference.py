#!/usr/bin/python3
"""Reference apparent places for the sky tests (framework/sky/tests/ApparentPlaceTest.cpp).
Stars, horizon and sidereal time with astropy offline (UT1 = UTC, no refraction); Sun, Moon
and planets with the Swiss Ephemeris command-line program (Debian packages swetest and
swe-basic-data, JPL-derived, independent of ERFA's series). Prints C++ table rows."""
import subprocess
import warnings

import numpy as np
from astropy import units as u
from astropy.coordinates import AltAz, Distance, EarthLocation, SkyCoord, TETE
from astropy.time import Time
from astropy.utils import iers

iers.conf.auto_download = False
iers.conf.iers_degraded_accuracy = 'ignore'
warnings.simplefilter('ignore')

TIMES = ['2000-01-01T12:00:00', '2022-03-20T21:15:00', '2026-12-12T20:00:00']
SITES = [(48.15, 17.11, 150.0), (-33.9, 18.4, 0.0), (19.82, -155.47, 4200.0)]
# HIP, RA deg, Dec deg, pmRA cos Dec, pmDec (mas/yr), parallax (mas), RV (km/s): as in stars_v8.tsv
STARS = [
    (32349, 101.287155, -16.716116, -546.01, -1223.07, 379.21, -5.5),   # Sirius
    (11767, 37.946619, 89.264135, 44.48, -11.85, 7.54, -16.4),          # Polaris
    (104214, 316.712372, 38.741934, 4155.10, 3258.90, 285.95, 0.0),     # 61 Cyg A
    (91262, 279.234735, 38.783692, 200.94, 286.23, 130.23, -20.6),      # Vega
]
# our body number -> Swiss Ephemeris letter
BODIES = {1: '2', 2: '3', 4: '4', 5: '5', 6: '6', 7: '7', 8: '8', 9: '9', 10: '0', 11: '1'}


def swetest(jd_tt, body, *flags):
    out = subprocess.run(['swetest', f'-bj{jd_tt:.8f}', f'-p{body}', '-fad', '-head',
                          '-edir/usr/share/libswe/ephe', *flags],
                         check=True, capture_output=True, text=True).stdout.split()
    return float(out[0]) / 15, float(out[1])


def when(s):
    t = Time(s, scale='utc')
    t.delta_ut1_utc = 0.0
    return t


def star_place(t, loc, ra, dec, pmra, pmdec, plx, rv):
    """Apparent place (true equator and equinox) and horizon place of a catalogue star at t."""
    c = SkyCoord(ra=ra * u.deg, dec=dec * u.deg, pm_ra_cosdec=pmra * u.mas / u.yr,
                 pm_dec=pmdec * u.mas / u.yr, distance=Distance(parallax=plx * u.mas),
                 radial_velocity=rv * u.km / u.s, frame='icrs', obstime=Time('J2000'))
    moved = c.apply_space_motion(new_obstime=t)
    return (moved.transform_to(TETE(obstime=t, location=loc)),
            moved.transform_to(AltAz(obstime=t, location=loc, pressure=0 * u.hPa)))


def main():
    print('// stars: utc, lat, lon, elev, ra, dec, pmra, pmdec, parallax, rv -> ra, dec, alt, az')
    for k, s in enumerate(TIMES):
        t = when(s)
        lat, lon, elev = SITES[k % len(SITES)]
        loc = EarthLocation.from_geodetic(lon * u.deg, lat * u.deg, elev * u.m)
        for (hip, ra, dec, pmra, pmdec, plx, rv) in STARS:
            app, hor = star_place(t, loc, ra, dec, pmra, pmdec, plx, rv)
            print(f'    {{{int(t.unix)}, {lat}, {lon}, {elev}, {ra / 15:.9f}, {dec}, {pmra}, {pmdec}, {plx}, {rv}, '
                  f'{app.ra.hour:.9f}, {app.dec.deg:.8f}, {hor.alt.deg:.8f}, {hor.az.deg:.8f}}},')
    print('// sidereal time: utc, lon -> local apparent, Greenwich mean (hours)')
    for s in TIMES + ['2024-06-30T03:33:20']:
        t = when(s)
        for lon in (0.0, 17.11, -155.47):
            last = t.sidereal_time('apparent', longitude=lon * u.deg, model='IAU2006A').hour
            gmst = t.sidereal_time('mean', longitude=0 * u.deg, model='IAU2006').hour
            print(f'    {{{int(t.unix)}, {lon}, {last:.10f}, {gmst:.10f}}},')
    print('// bodies: utc, lat, lon, elev, id -> J2000 ra, dec (geocentric), apparent topocentric ra, dec')
    for s in TIMES[1:]:
        t = when(s)
        lat, lon, elev = SITES[0]
        loc = EarthLocation.from_geodetic(lon * u.deg, lat * u.deg, elev * u.m)
        for body_id, letter in BODIES.items():
            ra_j2k, dec_j2k = swetest(t.tt.jd, letter, '-j2000', '-icrs', '-noaberr', '-nodefl')
            ra, dec = swetest(t.tt.jd, letter, f'-topo{lon},{lat},{elev}')
            print(f'    {{{int(t.unix)}, {lat}, {lon}, {elev}, {body_id}, {ra_j2k:.9f}, {dec_j2k:.8f}, '
                  f'{ra:.9f}, {dec:.8f}}},')


if __name__ == '__main__':
    main()
