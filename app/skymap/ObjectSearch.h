#pragma once
// The rules of the object search: matching names in the map's lists, the request sent to the
// SIMBAD script service, and reading its answer. No network and no widgets here.

#include "MapEntry.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <vector>

class SkyCatalogue;

struct SearchHit {
  QString title;
  const MapEntry *entry;
};

// Hits in the lists for the text: "HIP<n>" finds that Hipparcos star by number; otherwise
// named stars, deep-sky objects and bodies whose name contains the upper-cased text ("ngc7000"
// and "M031" are read as "NGC7000" and "M31").
std::vector<SearchHit> localSearch(const SkyCatalogue &catalogue, const QString &text);

// Whether the text also goes to SIMBAD (more than 3 bytes of UTF-8).
bool searchesSimbad(const QString &text);

// The script asking SIMBAD for the object, and the full request address.
QByteArray simbadScript(const QString &text);
QUrl simbadRequest(const QString &baseAddress, const QString &text);
// The text encoded as a value of a URL query: unreserved and sub-delimiter characters stay,
// everything else (and '&', '=', '+', which would end or change the value) becomes %XX.
QByteArray encodeQueryValue(const QByteArray &text);

// Objects of a SIMBAD answer: one for every block that ends in "END" and has a name. Never
// fails: lines it does not know, and numbers it cannot read, are ignored.
std::vector<MapEntry> parseSimbadAnswer(const QByteArray &answer);
