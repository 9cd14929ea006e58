#pragma once
// INDI 1.7 names of commonly used properties and items and their INDIGO counterparts.
// Peers speaking 1.7 (INDI servers, INDI driver programs, INDI clients of our server)
// use the INDI names; the bus always uses INDIGO names. Names without a row pass
// through unchanged.
#include <string>
#include <string_view>

namespace velmora::net {

std::string indigoPropertyName(std::string_view indiProperty);
std::string indiPropertyName(std::string_view indigoProperty);
// Items are translated within their property (given by its name on the respective side).
std::string indigoItemName(std::string_view indiProperty, std::string_view indiItem);
std::string indiItemName(std::string_view indigoProperty, std::string_view indigoItem);

// Reads a number as peers write it: decimal (a decimal comma is accepted) or sexagesimal
// "D:M:S", "D:M", "D M S", "D;M;S" with optional sign and fractions. False on anything else.
bool parseNumber(std::string_view text, double &value);
// Formats a value with a number format from a peer: a single printf conversion
// (e, f, g, with flags, width and precision) or the sexagesimal %<w>.<f>m. Anything else
// falls back to %g, so a hostile format never reaches printf.
std::string formatNumber(std::string_view format, double value);

} // namespace velmora::net
