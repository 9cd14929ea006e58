/*
 * Turns a search text into hits from the map's lists and into a request for the SIMBAD script
 * service, and reads the service's answer back into entries. localSearch works on the catalogue
 * alone. simbadRequest builds the address from simbadScript and passes the script through
 * encodeQueryValue. parseSimbadAnswer reads the text that this script makes the service return,
 * block by block, into MapEntry values. A private digits-only number check serves both the
 * Hipparcos search and the answer's HIP lines.
 */
#include "ObjectSearch.h"

#include "SkyCatalogue.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// A whole number written with digits only.
bool wholeNumber(QStringView text, int &value) {
  // At most 9 digits, so the value always fits an int; signs, blanks and empty text are refused,
  // so "HIP" alone or "HIP -5" is not a number.
  if (text.isEmpty() || text.size() > 9 || !std::all_of(text.begin(), text.end(), [](QChar c) { return c >= u'0' && c <= u'9'; }))
    return false;
  value = text.toInt();
  return true;
}

// Answer lines are bytes; Latin-1 turns each byte into one character, so the digit test sees
// exactly the bytes.
bool wholeNumber(QByteArrayView text, int &value) {
  return wholeNumber(QString::fromLatin1(text), value);
}

} // namespace

std::vector<SearchHit> localSearch(const SkyCatalogue &catalogue, const QString &text) {
  std::vector<SearchHit> hits;
  QString upper = text.toUpper();
  int number = 0;
  // A Hipparcos query gives at most one hit, and only for a star with a name. "HIP 12" fails the
  // digit test because of the blank and returns no hits without falling through to the name
  // search.
  if (upper.startsWith(QStringLiteral("HIP"))) {
    if (wholeNumber(QStringView(upper).mid(3), number)) {
      for (const MapEntry &star : catalogue.stars)
        if (star.id == number && !star.name.isEmpty()) {
          hits.push_back({QStringLiteral("HIP%1, %2").arg(number).arg(star.name), &star});
          break;
        }
    }
    return hits;
  }
  // Catalogue prefixes are normalised before the name search: "M031" becomes "M31" through toInt,
  // while "NGC 7000" fails the digit test and stays as typed. The loop stops at the first prefix
  // that matches, even when the rest is no number.
  for (const QString &prefix : {QStringLiteral("IC"), QStringLiteral("NGC"), QStringLiteral("M")})
    if (upper.startsWith(prefix)) {
      if (wholeNumber(QStringView(upper).mid(prefix.size()), number))
        upper = prefix + QString::number(number);
      break;
    }
  // Substring match on upper-cased names, so "M3" also matches names containing "M31". Stars come
  // first, then deep-sky objects, then bodies, each in list order. Hits point into the catalogue's
  // vectors.
  for (const MapEntry &star : catalogue.stars)
    if (!star.name.isEmpty() && star.name.toUpper().contains(upper))
      hits.push_back({QStringLiteral("HIP%1, %2").arg(star.id).arg(star.name), &star});
  for (const std::vector<MapEntry> *list : {&catalogue.dsos, &catalogue.solarsys})
    for (const MapEntry &e : *list)
      if (!e.name.isEmpty() && e.name.toUpper().contains(upper))
        hits.push_back({e.name, &e});
  return hits;
}

// Counts UTF-8 bytes, not characters: "M31" (3 bytes) stays local and "Vega" (4) also goes out,
// while two letters that take two bytes each already pass.
bool searchesSimbad(const QString &text) {
  return text.toUtf8().size() > 3;
}

QByteArray simbadScript(const QString &text) {
  // "\n" inside the format text is expanded by the service; the line break before "query" is real.
  return QByteArrayLiteral("format object \"BEGIN\\nRA %COO(d;A;ICRS; J2000)\\nDEC %COO(d;D;ICRS;J2000)\\n"
                           "PM_RA %PM(A)\\nPM_DEC %PM(D)\\nPLX %PLX(V)\\nRV %RV(V)\\nTYPE %OTYPE(3)\\n"
                           "MAG %FLUXLIST(V;F)\\nDIM_X %DIM(X)\\nDIM_Y %DIM(Y)\\nDIM_ANGLE %DIM(A)\\n"
                           "ID %MAIN_ID\\n%IDLIST\\nEND\"\nquery id ") +
         text.toUtf8();
}

// Anything outside the kept set becomes %XX with upper-case hex digits: a blank becomes %20, a
// quote %22 and the script's line break %0A. The u != 0 test is needed because strchr also finds
// the string's terminating zero, which would otherwise keep a NUL byte as it is.
QByteArray encodeQueryValue(const QByteArray &text) {
  static const char hex[] = "0123456789ABCDEF";
  QByteArray encoded;
  encoded.reserve(text.size() * 3);
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    const bool kept = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
                      std::strchr("-._~!$'()*,/:;?@", u) != nullptr;
    if (kept && u != 0) {
      encoded += c;
    } else {
      encoded += '%';
      encoded += hex[u >> 4];
      encoded += hex[u & 15];
    }
  }
  return encoded;
}

// Trailing slashes are dropped so that a base ending in '/' does not give a double slash before
// "simbad". fromEncoded takes the bytes as already encoded, which is why the script is
// percent-encoded first.
QUrl simbadRequest(const QString &baseAddress, const QString &text) {
  QByteArray address = baseAddress.toUtf8();
  while (address.endsWith('/'))
    address.chop(1);
  return QUrl::fromEncoded(address + "/simbad/sim-script?script=" + encodeQueryValue(simbadScript(text)));
}

namespace {

// Numeric lines of a SIMBAD block and where their value goes.
struct NumberField {
  const char *prefix;
  void (*store)(MapEntry &entry, double value);
};

// Each prefix ends in a blank, so a prefix matches only its own key and not a longer one. The
// first prefix that matches owns the line. RA arrives in degrees and is stored in hours, both as
// the J2000 and as the current place, so 180 gives 12.
const NumberField NUMBER_FIELDS[] = {
    {"RA ", [](MapEntry &e, double v) { e.j2kRA = e.ra = v / 15; }},  // degrees to hours
    {"DEC ", [](MapEntry &e, double v) { e.j2kDec = e.dec = v; }},
    {"MAG ", [](MapEntry &e, double v) { e.mag = float(v); }},
    // The service gives arcminutes; diameters are degrees.
    {"DIM_X ", [](MapEntry &e, double v) { e.diameter = std::max(e.diameter, float(v / 60)); }},
    {"DIM_Y ", [](MapEntry &e, double v) { e.diameter = std::max(e.diameter, float(v / 60)); }},
    {"PM_RA ", [](MapEntry &e, double v) { e.promora = float(v); }},
    {"PM_DEC ", [](MapEntry &e, double v) { e.promodec = float(v); }},
    {"PLX ", [](MapEntry &e, double v) { e.px = float(v); }},
    {"RV ", [](MapEntry &e, double v) { e.rv = float(v); }},
};

// Reads a numeric line into the entry; true when the line was one (read or not).
bool readNumber(QByteArrayView line, MapEntry &entry) {
  // A line with a known prefix is consumed even when its value is empty or unreadable, so it never
  // reaches the identifier tests below, and the entry keeps its earlier value.
  for (const NumberField &field : NUMBER_FIELDS) {
    if (!line.startsWith(field.prefix))
      continue;
    bool ok = false;
    // Infinite or NaN results are skipped, like unreadable text.
    const double value = line.sliced(qstrlen(field.prefix)).trimmed().toDouble(&ok);
    if (ok && std::isfinite(value))
      field.store(entry, value);
    return true;
  }
  return false;
}

} // namespace

// Only END closes a block. The BEGIN line and any other unknown line match no branch and are
// ignored, and a last block without END is dropped. Each block starts from a fresh entry at 0,0,
// so a block without RA or DEC keeps 0 there.
std::vector<MapEntry> parseSimbadAnswer(const QByteArray &answer) {
  std::vector<MapEntry> found;
  MapEntry current(0.0, 0.0);
  // Adds a name to the comma-joined list unless it is already one of its parts, so an identifier
  // given both as the main one and in the identifier list appears once.
  auto append = [&current](QByteArrayView text) {
    const QString added = QString::fromUtf8(text);
    // The identifier list repeats the main identifier.
    if (added.isEmpty() || current.name.split(QStringLiteral(", ")).contains(added))
      return;
    current.name = current.name.isEmpty() ? added : current.name + QStringLiteral(", ") + added;
  };
  // Lines are views into the answer, not copies; a trailing '\r' is removed so that CRLF endings
  // read the same.
  for (qsizetype start = 0; start < answer.size();) {
    qsizetype end = answer.indexOf('\n', start);
    if (end < 0)
      end = answer.size();
    QByteArrayView line = QByteArrayView(answer).sliced(start, end - start);
    start = end + 1;
    if (line.endsWith('\r'))
      line.chop(1);
    if (line == "END") {
      if (!current.name.isEmpty())
        found.push_back(current);
      current = MapEntry(0.0, 0.0);
      continue;
    }
    if (readNumber(line, current))
      continue;
    int id = 0;
    // The Hipparcos number comes as the main identifier ("ID HIP n") or from the list ("HIP n");
    // either sets the id, the later one wins, and it never becomes part of the name.
    if (line.startsWith("HIP ") || line.startsWith("ID HIP ")) {
      if (wholeNumber(line.sliced(line.startsWith("HIP ") ? 4 : 7), id))
        current.id = id;
    } else if (line.startsWith("NGC ")) {
      // NGC identifiers are kept with their prefix.
      append(line);
    } else if (line.startsWith("IC ")) {
      // An IC identifier replaces the names gathered so far instead of being appended.
      current.name = QString::fromUtf8(line);
    } else if (line.startsWith("ID NAME ")) {
      // "ID NAME " must be tested before the plain "ID ", or the name would keep its "NAME "
      // prefix.
      append(line.sliced(8));
    } else if (line.startsWith("ID ")) {
      append(line.sliced(3));
    } else if (line.startsWith("NAME ")) {
      append(line.sliced(5));
    }
  }
  return found;
}
