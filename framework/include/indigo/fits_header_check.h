#pragma once
// CFITSIO parses header cards into fixed-size buffers and trusts that a card's value, a
// column name or a column number is within what the standard allows; a file that is not
// can make it write past those buffers. Every header is checked here before CFITSIO
// reads it.

#include <cstdint>
#include <string>

namespace velmora {

// The header that starts at `offset` of the file's real bytes (what lies past them is read as
// zero padding), numbered `unit` from 1 for messages. Returns why CFITSIO must not read it, or
// an empty string when every card up to END (or the end of the bytes) is within bounds.
std::string fits_header_problem(const uint8_t *bytes, int64_t size, int64_t offset, int unit);

} // namespace velmora
