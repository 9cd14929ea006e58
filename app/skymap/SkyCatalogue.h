#pragma once
// The sky map's model: the object lists built once from the platform's star and deep-sky
// catalogues and the Milky Way and figure tables, and the places of every object for an
// observer. Places are computed as a batch on any thread (`computePlaces`, which only reads what
// loading built) and written into the entries on the thread that owns them (`applyPlaces`), so
// a drawing pass never reads an entry that another thread writes.

#include "MapEntry.h"

#include "indigo/indigo_cat_data.h"
#include "indigo/indigo_novas.h"

#include <QString>

#include <array>
#include <ctime>
#include <memory>
#include <vector>

// Which catalogue objects are kept: strictly brighter than these magnitudes.
struct CatalogueLimits {
  double starMagnitude = 8;
  double dsoMagnitude = 8;
  double figureStarMagnitude = 6.6;  // stars figures may use
};

// One constellation of the figure table: polylines of Hipparcos numbers.
struct ConstellationFigure {
  QString abbreviation;
  std::vector<std::vector<int>> polylines;
};

// Places of every object for one observer and time, in the order of the lists.
struct SkyPlaces {
  time_t utc = 0;
  double latitude = 0, longitude = 0, elevation = 0;
  std::vector<indigo_apparent_place> catalogue;  // stars, deep-sky objects, Milky Way points
  struct Body {
    bool found = false;
    double j2kRA = 0, j2kDec = 0;
    indigo_apparent_place place{};
  };
  std::vector<Body> bodies;  // in the order of solarsys
};

class SkyCatalogue {
public:
  std::vector<MapEntry> stars;                   // brighter than magnitude 8
  std::vector<MapEntry> dsos;                    // brighter than 8 or without magnitude
  std::vector<MapEntry> solarsys;                // Mercury to Pluto, Sun, Moon
  std::vector<std::vector<MapEntry>> milkyway;   // outlines
  std::vector<ConstellationFigure> FIGURES;      // the figure table
  // Per constellation of FIGURES, its polylines of entries of `stars` (missing stars left out).
  std::vector<std::vector<std::vector<const MapEntry *>>> figures;

  // Builds the lists from the platform's catalogues and the data directory's tables
  // (sky/milkyway.txt, sky/figures_western.txt), places computed for latitude, longitude and
  // elevation 0 at `utc`.
  static std::shared_ptr<SkyCatalogue> load(const QString &dataDirectory, time_t utc);
  // The same from given catalogue arrays and table texts.
  static std::shared_ptr<SkyCatalogue> build(const indigo_star_entry *starData, const indigo_dso_entry *dsoData,
                                             const QByteArray &milkyWayTable, const QByteArray &figureTable,
                                             time_t utc, const CatalogueLimits &limits = {});

  // The entry a deep-sky catalogue record becomes: a magnitude of 0 (unknown) counts as 10, the
  // larger axis is its size, the common name follows the identifier.
  static MapEntry dsoEntry(const indigo_dso_entry &record);
  // Milky Way outlines from "name ra,dec ra,dec ..." lines (degrees; a ",s" suffix is ignored).
  static std::vector<std::vector<MapEntry>> parseMilkyWay(const QByteArray &table);
  // Figure table from "ABBR hip hip ..." lines, one polyline a line, grouped by constellation.
  static std::vector<ConstellationFigure> parseFigures(const QByteArray &table);

  // Places of every object for the observer at `utc`. Thread-safe: reads only what loading
  // built. Uses every core.
  SkyPlaces computePlaces(time_t utc, double latitude, double longitude, double elevation) const;
  // Writes computed places into the entries. On the thread that owns the entries.
  void applyPlaces(const SkyPlaces &places);

  // A copy of its own: the figures point into the copy's stars.
  std::shared_ptr<SkyCatalogue> copy() const;

  // Number of catalogue places (stars + deep-sky objects + Milky Way points).
  size_t placeCount() const { return inputs.size(); }

private:
  void resolveFigures(const std::vector<std::pair<int, const MapEntry *>> &figureStars);
  std::vector<indigo_catalogue_place> inputs;  // J2000 places of stars, dsos, Milky Way points
  std::vector<int> bodyIds;                     // of solarsys
};
