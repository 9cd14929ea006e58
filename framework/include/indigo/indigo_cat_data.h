#pragma once
// Built-in sky catalogues, read once from the data directory's sky tables
// (<exe_dir>/../share/velmora/sky, or $VELMORA_DATA_DIR/sky). Right ascension in hours,
// declination in degrees, J2000 at epoch J2000. The arrays live until the process ends;
// the first call loads them (thread-safe), later calls only return the pointer. A missing
// table gives an array holding just the terminator.

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  int hip;              // Hipparcos number; 0 terminates the array
  double ra;            // hours
  double dec;           // degrees
  double pmra;          // proper motion in RA times cos(dec), mas/year
  double pmdec;         // mas/year
  double parallax;      // mas
  double rv;            // radial velocity, km/s (0 when unknown)
  double mag;           // V
  const char *name;     // proper name, or null
  const char *designation; // e.g. "α CMa", or null
} indigo_star_entry;

typedef enum {
  INDIGO_DSO_UNKNOWN = 0,
  INDIGO_DSO_GALAXY,
  INDIGO_DSO_GALAXY_PAIR,
  INDIGO_DSO_GALAXY_TRIPLET,
  INDIGO_DSO_GALAXY_GROUP,
  INDIGO_DSO_OPEN_CLUSTER,
  INDIGO_DSO_GLOBULAR_CLUSTER,
  INDIGO_DSO_NEBULA,
  INDIGO_DSO_PLANETARY_NEBULA,
  INDIGO_DSO_REFLECTION_NEBULA,
  INDIGO_DSO_EMISSION_NEBULA,
  INDIGO_DSO_SUPERNOVA_REMNANT,
  INDIGO_DSO_HII_REGION,
  INDIGO_DSO_CLUSTER_NEBULA,
  INDIGO_DSO_STAR_ASSOCIATION,
  INDIGO_DSO_STAR,
  INDIGO_DSO_NOVA,
} indigo_dso_type;

typedef struct {
  const char *id;       // "M31", "NGC224", "IC434"; null terminates the array
  const char *other_ids;// e.g. "NGC224" for M31, or null
  indigo_dso_type type;
  double ra;            // hours
  double dec;           // degrees
  double mag;           // V, else B, else 0 when unknown
  double major;         // axes, arcminutes (0 when unknown)
  double minor;
  double pa;            // position angle, degrees
  const char *name;     // common name, or null
} indigo_dso_entry;

const indigo_star_entry *indigo_get_star_data(void);
const indigo_dso_entry *indigo_get_dso_data(void);

#ifdef __cplusplus
}
#endif
