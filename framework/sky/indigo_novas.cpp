// Apparent places on ERFA. The time- and observer-dependent part (Earth's position and velocity,
// precession-nutation, the observer's place) is computed once per UTC second and observer and
// kept per thread, so a sweep over a catalogue pays for it once.

#include "indigo/indigo_novas.h"

#include <erfa.h>

#include <algorithm>
#include <cmath>
#include <thread>

namespace {

constexpr double kDeg = M_PI / 180;
constexpr double kHour = M_PI / 12;
constexpr double kMas = M_PI / (180.0 * 3600 * 1000);
constexpr double kAuPerDay = 173.1446326846693;  // speed of light, au/day

struct Context {
  time_t utc = -1;
  double lat = NAN, lon = NAN, elev = NAN;
  double tt1 = 0, tt2 = 0;     // TT (TDB close enough for the ephemerides)
  eraASTROM astrom{};          // ICRS to topocentric CIRS, observer included
  double eo = 0;               // equation of the origins: apparent RA = CIRS RA - eo
  double last = 0;             // local apparent sidereal time, radians
  double sin_lat = 0, cos_lat = 1;
};

void utc_parts(time_t utc, double &u1, double &u2) {
  const long long days = (long long)std::floor(utc / 86400.0);
  u1 = 2440587.5 + double(days);
  u2 = double(utc - days * 86400LL) / 86400.0;
}

// UT1 taken as UTC and no polar motion: no Earth orientation data are bundled.
const Context &context(time_t utc, double lat, double lon, double elev) {
  thread_local Context c;
  if (c.utc == utc && c.lat == lat && c.lon == lon && c.elev == elev) return c;
  c.utc = utc;
  c.lat = lat;
  c.lon = lon;
  c.elev = elev;
  double u1, u2, tai1, tai2;
  utc_parts(utc, u1, u2);
  eraUtctai(u1, u2, &tai1, &tai2);
  eraTaitt(tai1, tai2, &c.tt1, &c.tt2);
  eraApco13(u1, u2, 0, lon * kDeg, lat * kDeg, elev, 0, 0, 0, 0, 0, 0, &c.astrom, &c.eo);
  c.last = eraAnp(c.astrom.eral - c.eo);
  c.sin_lat = std::sin(lat * kDeg);
  c.cos_lat = std::cos(lat * kDeg);
  return c;
}

time_t now_or(const time_t *utc) { return utc ? *utc : time(nullptr); }

void star_place(const Context &c, double pmra, double pmdec, double parallax, double rv, double &ra, double &dec) {
  const double rc = ra * kHour, dc = dec * kDeg;
  const double cosd = std::max(std::cos(dc), 1e-9);
  double ri, di;
  eraAtciq(rc, dc, pmra * kMas / cosd, pmdec * kMas, parallax / 1000, rv, const_cast<eraASTROM *>(&c.astrom), &ri, &di);
  ra = eraAnp(ri - c.eo) / kHour;
  dec = di / kDeg;
}

void horizontal(const Context &c, double ra, double dec, double &alt, double &az) {
  // Same as eraHd2ae, with the observer's sine and cosine kept.
  const double h = c.last - ra * kHour, d = dec * kDeg;
  const double sh = std::sin(h), ch = std::cos(h), sd = std::sin(d), cd = std::cos(d);
  const double x = -ch * cd * c.sin_lat + sd * c.cos_lat, y = -sh * cd, z = ch * cd * c.cos_lat + sd * c.sin_lat;
  const double r = std::sqrt(x * x + y * y);
  double a = r != 0 ? std::atan2(y, x) : 0;
  if (a < 0) a += 2 * M_PI;
  az = a / kDeg;
  alt = std::atan2(z, r) / kDeg;
}

// Pluto, heliocentric ecliptic J2000 from mean Keplerian elements (valid 1800-2050, about
// an arcminute), then rotated to the equator.
void pluto_heliocentric(double tt1, double tt2, double p[3]) {
  const double T = ((tt1 - INDIGO_JD2000) + tt2) / 36525;
  const double a = 39.48211675 - 0.00031596 * T, e = 0.24882730 + 0.00005170 * T;
  const double I = (17.14001206 + 0.00004818 * T) * kDeg;
  const double L = (238.92903833 + 145.20780515 * T) * kDeg;
  const double peri = (224.06891629 - 0.04062942 * T) * kDeg;
  const double node = (110.30393684 - 0.01183482 * T) * kDeg;
  const double w = peri - node;
  const double M = std::remainder(L - peri, 2 * M_PI);
  double E = M + e * std::sin(M);
  for (int k = 0; k < 20; k++) E -= (E - e * std::sin(E) - M) / (1 - e * std::cos(E));
  const double xo = a * (std::cos(E) - e), yo = a * std::sqrt(1 - e * e) * std::sin(E);
  const double cw = std::cos(w), sw = std::sin(w), cn = std::cos(node), sn = std::sin(node);
  const double ci = std::cos(I), si = std::sin(I);
  const double x = (cw * cn - sw * sn * ci) * xo + (-sw * cn - cw * sn * ci) * yo;
  const double y = (cw * sn + sw * cn * ci) * xo + (-sw * sn + cw * cn * ci) * yo;
  const double z = (sw * si) * xo + (cw * si) * yo;
  const double eps = 84381.406 / 3600 * kDeg;
  p[0] = x;
  p[1] = y * std::cos(eps) - z * std::sin(eps);
  p[2] = y * std::sin(eps) + z * std::cos(eps);
}

// Barycentric position of a body at TT (tt1 + tt2), au. False for an unknown number.
bool body_position(int id, double tt1, double tt2, const double sun[3], double p[3]) {
  double pv[2][3];
  if (id == INDIGO_SUN) {
    std::copy(sun, sun + 3, p);
    return true;
  }
  if (id == INDIGO_MOON) {
    double h[2][3], b[2][3];
    eraEpv00(tt1, tt2, h, b);
    eraMoon98(tt1, tt2, pv);
    for (int k = 0; k < 3; k++) p[k] = b[0][k] + pv[0][k];
    return true;
  }
  if (id == INDIGO_PLUTO) {
    pluto_heliocentric(tt1, tt2, pv[0]);
  } else if (id >= INDIGO_MERCURY && id <= INDIGO_NEPTUNE && id != INDIGO_EARTH) {
    if (eraPlan94(tt1, tt2, id, pv) < 0) return false;
  } else {
    return false;
  }
  for (int k = 0; k < 3; k++) p[k] = sun[k] + pv[0][k];
  return true;
}

// Direction from `from` (barycentric, au) to the body as light left it; returns it in `u`.
bool light_time_direction(int id, const Context &c, const double from[3], const double sun[3], double u[3]) {
  double tau = 0, p[3];
  for (int k = 0; k < 3; k++) {
    if (!body_position(id, c.tt1, c.tt2 - tau, sun, p)) return false;
    double d[3];
    eraPmp(p, const_cast<double *>(from), d);
    tau = eraPm(d) / kAuPerDay;
    eraCp(d, u);
  }
  return true;
}

}  // namespace

double indigo_mean_gst(const time_t *utc) {
  double u1, u2, tai1, tai2, tt1, tt2;
  utc_parts(now_or(utc), u1, u2);
  eraUtctai(u1, u2, &tai1, &tai2);
  eraTaitt(tai1, tai2, &tt1, &tt2);
  return eraGmst06(u1, u2, tt1, tt2) / kHour;
}

double indigo_lst(const time_t *utc, double longitude) {
  return context(now_or(utc), 0, longitude, 0).last / kHour;
}

void indigo_eq2hor(const time_t *utc, double latitude, double longitude, double elevation, double ra, double dec,
                   double *alt, double *az) {
  double a, z;
  horizontal(context(now_or(utc), latitude, longitude, elevation), ra, dec, a, z);
  if (alt) *alt = a;
  if (az) *az = z;
}

void indigo_topo_star_at(time_t utc, double latitude, double longitude, double elevation, double pmra,
                         double pmdec, double parallax, double rv, double *ra, double *dec) {
  star_place(context(utc, latitude, longitude, elevation), pmra, pmdec, parallax, rv, *ra, *dec);
}

void indigo_topo_star(double latitude, double longitude, double elevation, double pmra, double pmdec,
                      double parallax, double rv, double *ra, double *dec) {
  indigo_topo_star_at(time(nullptr), latitude, longitude, elevation, pmra, pmdec, parallax, rv, ra, dec);
}

indigo_result indigo_topo_planet_at(time_t utc, double latitude, double longitude, double elevation, int id,
                                    double *ra_j2k, double *dec_j2k, double *ra, double *dec) {
  const Context &c = context(utc, latitude, longitude, elevation);
  double h[2][3], b[2][3], sun[3];
  eraEpv00(c.tt1, c.tt2, h, b);
  eraPmp(b[0], h[0], sun);
  // Astrometric place from the Earth's centre.
  double u[3], r, d;
  if (!light_time_direction(id, c, b[0], sun, u)) return INDIGO_FAILED;
  eraC2s(u, &r, &d);
  if (ra_j2k) *ra_j2k = eraAnp(r) / kHour;
  if (dec_j2k) *dec_j2k = d / kDeg;
  // Apparent place from the observer: light deflection by the Sun (not for the Sun itself),
  // annual and diurnal aberration, precession-nutation, then from CIRS to the true equinox.
  double from[3];
  eraCp(const_cast<double *>(c.astrom.eb), from);
  light_time_direction(id, c, from, sun, u);
  double dist, n[3], p[3], q[3];
  eraPn(u, &dist, n);
  if (id != INDIGO_SUN && id != INDIGO_MOON) eraLdsun(n, const_cast<double *>(c.astrom.eh), c.astrom.em, p);
  else eraCp(n, p);
  eraAb(p, const_cast<double *>(c.astrom.v), c.astrom.em, c.astrom.bm1, q);
  eraRxp(const_cast<double(*)[3]>(c.astrom.bpn), q, p);
  eraC2s(p, &r, &d);
  if (ra) *ra = eraAnp(r - c.eo) / kHour;
  if (dec) *dec = d / kDeg;
  return INDIGO_OK;
}

indigo_result indigo_topo_planet(double latitude, double longitude, double elevation, int id, double *ra_j2k,
                                 double *dec_j2k, double *ra, double *dec) {
  return indigo_topo_planet_at(time(nullptr), latitude, longitude, elevation, id, ra_j2k, dec_j2k, ra, dec);
}

void indigo_topo_places(time_t utc, double latitude, double longitude, double elevation, int count,
                        const indigo_catalogue_place *in, indigo_apparent_place *out) {
  if (count <= 0) return;
  auto work = [&](int first, int last) {
    const Context &c = context(utc, latitude, longitude, elevation);
    for (int k = first; k < last; k++) {
      double ra = in[k].ra, dec = in[k].dec;
      star_place(c, in[k].pmra, in[k].pmdec, in[k].parallax, in[k].rv, ra, dec);
      out[k].ra = ra;
      out[k].dec = dec;
      horizontal(c, ra, dec, out[k].alt, out[k].az);
    }
  };
  const int threads = std::clamp(int(std::thread::hardware_concurrency()), 1, 8);
  if (threads == 1 || count < 2000) {
    work(0, count);
    return;
  }
  std::thread pool[8];
  const int chunk = (count + threads - 1) / threads;
  for (int t = 1; t < threads; t++) pool[t] = std::thread(work, std::min(count, t * chunk), std::min(count, (t + 1) * chunk));
  work(0, std::min(count, chunk));
  for (int t = 1; t < threads; t++) pool[t].join();
}
