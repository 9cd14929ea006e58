/*
 * Builds the map's object lists from the INDIGO star and deep-sky tables and from two text tables,
 * and places them for an observer. build filters by magnitude, parses the Milky Way outlines and
 * the constellation figures, links the figure lines to star entries, and collects one catalogue
 * input per star, deep-sky object and Milky Way point, in that order. computePlaces turns those
 * inputs and the bodies into a SkyPlaces value without changing the lists. applyPlaces then writes
 * that value back by walking the same order. copy re-points the figure lines so that a copy can be
 * placed on its own.
 */
#include "SkyCatalogue.h"

#include <QFile>
#include <QHash>
#include <QList>

#include <algorithm>
#include <unordered_map>

namespace {

struct Body {
  int id;
  const char *name;
  float mag;
  float size;  // arcminutes
};

// Body 3 (the Earth) is not shown.
constexpr Body BODIES[] = {
    {1, "Mercury", -2.6f, 0}, {2, "Venus", -4.9f, 0},  {4, "Mars", -3, 0},         {5, "Jupiter", -2.9f, 0},
    {6, "Saturn", -0.25f, 0}, {7, "Uranus", 5.3f, 0},  {8, "Neptune", 7.8f, 0},    {9, "Pluto", 13.65f, 0},
    {10, "Sun", -26, 300},    {11, "Moon", -12, 300},
};

// A file that cannot be opened only warns and yields an empty table, so the Milky Way or the
// figures are then simply absent.
QByteArray readTable(const QString &path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    qWarning("sky map: cannot read %s", qPrintable(path));
    return {};
  }
  return file.readAll();
}

// Data lines of a table: comments and empty lines skipped, fields split at blanks.
template <typename F> void forEachRow(const QByteArray &table, F &&row) {
  // Fields are split after simplified(), so runs of blanks or tabs count as one separator and no
  // empty field appears.
  for (const QByteArray &line : table.split('\n')) {
    const QByteArray trimmed = line.trimmed();
    if (trimmed.isEmpty() || trimmed.startsWith('#'))
      continue;
    row(trimmed.simplified().split(' '));
  }
}

} // namespace

// A zero magnitude is replaced by 10, and the size is the larger of the two axes. The name is the
// id alone, or the id, ", " and the record's name.
MapEntry SkyCatalogue::dsoEntry(const indigo_dso_entry &record) {
  QString name = QString::fromUtf8(record.id);
  if (record.name && *record.name)
    name += QStringLiteral(", ") + QString::fromUtf8(record.name);
  const double mag = record.mag == 0 ? 10 : record.mag;
  const double size = std::max(record.major, record.minor);
  return MapEntry(0, name, record.ra, record.dec, 0, 0, 0, 0, float(mag), float(size));
}

// Each row is a label followed by "ra,dec" pairs in degrees. RA is turned into hours, unreadable
// pairs are skipped, and outlines left with fewer than 3 points are dropped.
std::vector<std::vector<MapEntry>> SkyCatalogue::parseMilkyWay(const QByteArray &table) {
  std::vector<std::vector<MapEntry>> outlines;
  forEachRow(table, [&](const QList<QByteArray> &fields) {
    std::vector<MapEntry> outline;
    for (qsizetype k = 1; k < fields.size(); ++k) {
      const QList<QByteArray> parts = fields[k].split(',');
      bool raOk = false, decOk = false;
      const double ra = parts.value(0).toDouble(&raOk), dec = parts.value(1).toDouble(&decOk);
      if (raOk && decOk)
        outline.emplace_back(ra / 15, dec);
    }
    if (outline.size() >= 3)
      outlines.push_back(std::move(outline));
  });
  return outlines;
}

// Each row is an abbreviation followed by Hipparcos numbers and becomes one polyline. Rows with
// the same abbreviation join one figure, and figures keep the order in which they were first seen.
// Fields that are not numbers are skipped.
std::vector<ConstellationFigure> SkyCatalogue::parseFigures(const QByteArray &table) {
  std::vector<ConstellationFigure> figures;
  QHash<QString, size_t> index;  // a constellation's lines are joined wherever they stand
  forEachRow(table, [&](const QList<QByteArray> &fields) {
    const QString abbreviation = QString::fromUtf8(fields.first());
    auto found = index.constFind(abbreviation);
    if (found == index.constEnd()) {
      found = index.insert(abbreviation, figures.size());
      figures.push_back({abbreviation, {}});
    }
    std::vector<int> polyline;
    for (qsizetype k = 1; k < fields.size(); ++k) {
      bool ok = false;
      const int hip = fields[k].toInt(&ok);
      if (ok)
        polyline.push_back(hip);
    }
    figures[*found].polylines.push_back(std::move(polyline));
  });
  return figures;
}

std::shared_ptr<SkyCatalogue> SkyCatalogue::load(const QString &dataDirectory, time_t utc) {
  return build(indigo_get_star_data(), indigo_get_dso_data(), readTable(dataDirectory + QStringLiteral("/sky/milkyway.txt")),
               readTable(dataDirectory + QStringLiteral("/sky/figures_western.txt")), utc);
}

std::shared_ptr<SkyCatalogue> SkyCatalogue::build(const indigo_star_entry *starData, const indigo_dso_entry *dsoData,
                                                  const QByteArray &milkyWayTable, const QByteArray &figureTable,
                                                  time_t utc, const CatalogueLimits &limits) {
  auto catalogue = std::make_shared<SkyCatalogue>();
  SkyCatalogue &c = *catalogue;

  std::vector<std::pair<int, size_t>> figureStars;  // Hipparcos number, index in stars
  // Both source arrays end in a sentinel (hip 0 or a null id), and a null array gives an empty
  // list. The negated comparison also drops stars whose magnitude is NaN.
  for (const indigo_star_entry *s = starData; s && s->hip != 0; ++s) {
    if (!(s->mag < limits.starMagnitude))
      continue;
    c.stars.emplace_back(s->hip, s->name ? QString::fromUtf8(s->name) : QString(), s->ra, s->dec, float(s->pmra),
                         float(s->pmdec), float(s->parallax), float(s->rv), float(s->mag), 0.0f);
    // Figure stars are remembered by index, not by pointer, because c.stars may still reallocate
    // while it is filled; pointers are taken only after the loop.
    if (s->mag < limits.figureStarMagnitude)
      figureStars.emplace_back(s->hip, c.stars.size() - 1);
  }
  for (const indigo_dso_entry *d = dsoData; d && d->id; ++d)
    if (d->mag < limits.dsoMagnitude)
      c.dsos.push_back(dsoEntry(*d));
  c.milkyway = parseMilkyWay(milkyWayTable);
  for (const Body &body : BODIES) {
    // Bodies start at 0,0 without motion data and are not among the inputs. They are placed
    // separately in bodyIds order, which applyPlaces matches by index.
    c.solarsys.emplace_back(body.id, QString::fromLatin1(body.name), 0, 0, 0, 0, 0, 0, body.mag, body.size);
    c.bodyIds.push_back(body.id);
  }
  c.FIGURES = parseFigures(figureTable);

  std::vector<std::pair<int, const MapEntry *>> byNumber;
  byNumber.reserve(figureStars.size());
  for (const auto &[hip, index] : figureStars)
    byNumber.emplace_back(hip, &c.stars[index]);
  c.resolveFigures(byNumber);

  // The input order (stars, then deep-sky objects, then Milky Way points) must match the walk in
  // applyPlaces, which consumes one place per entry in the same order.
  auto input = [](const MapEntry &e) {
    return indigo_catalogue_place{e.j2kRA, e.j2kDec, e.promora, e.promodec, e.px, e.rv};
  };
  for (const MapEntry &e : c.stars)
    c.inputs.push_back(input(e));
  for (const MapEntry &e : c.dsos)
    c.inputs.push_back(input(e));
  for (const auto &outline : c.milkyway)
    for (const MapEntry &e : outline)
      c.inputs.push_back(input(e));

  // A first placing for latitude, longitude and elevation 0 gives every entry a position before
  // any observer is known.
  c.applyPlaces(c.computePlaces(utc, 0, 0, 0));
  return catalogue;
}

void SkyCatalogue::resolveFigures(const std::vector<std::pair<int, const MapEntry *>> &figureStars) {
  std::unordered_map<int, const MapEntry *> table;
  for (const auto &[hip, entry] : figureStars)
    table[hip] = entry;  // the last one wins
  figures.clear();
  for (const ConstellationFigure &constellation : FIGURES) {
    auto &lines = figures.emplace_back();
    for (const std::vector<int> &polyline : constellation.polylines) {
      auto &line = lines.emplace_back();
      for (int hip : polyline)
        if (auto found = table.find(hip); found != table.end())
          line.push_back(found->second);
    }
  }
}

// A plain copy would keep figure pointers into this catalogue's stars, so each pointer is re-based
// by its offset: a pointer to stars[42] becomes twin->stars.data() + 42.
std::shared_ptr<SkyCatalogue> SkyCatalogue::copy() const {
  auto twin = std::make_shared<SkyCatalogue>(*this);
  for (auto &constellation : twin->figures)
    for (auto &polyline : constellation)
      for (const MapEntry *&star : polyline)
        star = twin->stars.data() + (star - stars.data());
  return twin;
}

// Writes only into the returned value and changes no entry. A body the library cannot place is
// marked not found and gets no horizontal position.
SkyPlaces SkyCatalogue::computePlaces(time_t utc, double latitude, double longitude, double elevation) const {
  SkyPlaces places;
  places.utc = utc;
  places.latitude = latitude;
  places.longitude = longitude;
  places.elevation = elevation;
  places.catalogue.resize(inputs.size());
  indigo_topo_places(utc, latitude, longitude, elevation, int(inputs.size()), inputs.data(), places.catalogue.data());
  for (int id : bodyIds) {
    SkyPlaces::Body &out = places.bodies.emplace_back();
    out.found = indigo_topo_planet_at(utc, latitude, longitude, elevation, id, &out.j2kRA, &out.j2kDec, &out.place.ra,
                                      &out.place.dec) == INDIGO_OK;
    if (out.found)
      indigo_eq2hor(&utc, latitude, longitude, elevation, out.place.ra, out.place.dec, &out.place.alt, &out.place.az);
  }
  return places;
}

void SkyCatalogue::applyPlaces(const SkyPlaces &places) {
  // Places computed for a list of a different size are ignored as a whole, because the sequential
  // walk below would give them to the wrong entries.
  if (places.catalogue.size() != inputs.size())
    return;
  const indigo_apparent_place *p = places.catalogue.data();
  auto apply = [&p](MapEntry &e) {
    e.ra = p->ra;
    e.dec = p->dec;
    e.alt = p->alt;
    e.az = p->az;
    ++p;
  };
  for (MapEntry &e : stars)
    apply(e);
  for (MapEntry &e : dsos)
    apply(e);
  for (auto &outline : milkyway)
    for (MapEntry &e : outline)
      apply(e);
  // Bodies are matched to solarsys by index; a body that was not found keeps its previous place.
  for (size_t k = 0; k < solarsys.size() && k < places.bodies.size(); ++k) {
    MapEntry &body = solarsys[k];
    const SkyPlaces::Body &b = places.bodies[k];
    if (!b.found)
      continue;
    body.j2kRA = b.j2kRA;
    body.j2kDec = b.j2kDec;
    body.ra = b.place.ra;
    body.dec = b.place.dec;
    body.alt = b.place.alt;
    body.az = b.place.az;
  }
}
