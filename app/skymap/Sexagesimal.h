#pragma once
// Degrees or hours as sexagesimal text and back, as every coordinate field shows them.

#include <QString>

#include <optional>

// "d<first>mm<second>ss.s" (or "ss" rounded when the preference "highPrecision" is false), or
// "d<first>mm" with rounded minutes when there is no second separator; a leading "-" for
// negative values. Rounded parts that reach 60 are shown as 60.
QString formatSexagesimal(double value, const QString &first, const std::optional<QString> &second);
// Splits at ':', ' ' and '\''; parts that are not numbers count as 0; negative when the text has a "-".
double parseSexagesimal(const QString &text);
