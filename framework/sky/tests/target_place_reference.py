#!/usr/bin/python3
# Prints the reference values of TargetPlaceTest.cpp with astropy (Debian's python3-astropy):
# UT1 taken as UTC and no polar motion, as the code under test does.
import numpy as np
from astropy import units as u
from astropy.coordinates import AltAz, EarthLocation, SkyCoord, TETE
from astropy.time import Time
from astropy.utils import iers

iers.conf.auto_download = False
iers.conf.iers_degraded_accuracy = 'ignore'
site = EarthLocation(lat=50.0 * u.deg, lon=14.0 * u.deg, height=300 * u.m)
t0 = Time('2026-12-13T21:00:00', scale='utc')
t0.delta_ut1_utc = 0


def at(t):
    t = Time(t, scale='utc')
    t.delta_ut1_utc = 0
    return t


def place(star, t):
    tete = star.transform_to(TETE(obstime=t, location=site))
    aa = star.transform_to(AltAz(obstime=t, location=site))
    last = t.sidereal_time('apparent', longitude=site.lon).hour
    ha = (last - tete.ra.hour + 12) % 24 - 12
    return tete, aa, ha


def root(f, a, b):
    for _ in range(40):
        m = (a + b) / 2
        if np.sign(f(m)) == np.sign(f(a)):
            a = m
        else:
            b = m
    return (a + b) / 2


for name, ra, dec in [('M31', 0.7123, 41.269), ('Vega', 18.6157, 38.7837), ('Sirius', 6.7525, -16.7161)]:
    star = SkyCoord(ra=ra * 15 * u.deg, dec=dec * u.deg, frame='icrs')
    tete, aa, ha = place(star, t0)
    # Transit nearest now: hour angle zero; rise and set: geometric altitude -0.5667 degrees.
    hours = lambda h: at(t0 + h * u.hour)
    transit = root(lambda h: (place(star, hours(h))[2] + 12) % 24 - 12 if abs(place(star, hours(h))[2]) < 11 else place(star, hours(h))[2], -ha - 0.5, -ha + 0.5)
    alt = lambda h: star.transform_to(AltAz(obstime=hours(h), location=site)).alt.deg + 0.5667
    rise = root(alt, transit - 12, transit)
    sett = root(alt, transit, transit + 12)
    day = lambda h: ((t0 + h * u.hour).datetime.hour + (t0 + h * u.hour).datetime.minute / 60 + (t0 + h * u.hour).datetime.second / 3600)
    print('{"%s", %.4f, %.4f, %.8f, %.8f, %.7f, %.7f, %.6f, %.8f, %.5f, %.5f, %.5f},' % (
        name, ra, dec, tete.ra.hour, tete.dec.deg, aa.alt.deg, aa.az.deg, aa.secz if aa.alt.deg > 0 else 0, ha,
        day(rise), day(transit), day(sett)))
