/*
 * Opens the byte vector read-only as an in-memory FITS file and returns one keyword's value text.
 * It returns an empty string if the keyword is missing and "<unreadable>" if opening fails, and it
 * fills NAXIS1 when asked.
 */
#pragma once
// Reads one header keyword of a FITS file held in memory.
#include <fitsio.h>

#include <cstdint>
#include <string>
#include <vector>

inline std::string fits_key(const std::vector<uint8_t> &bytes, const char *key, long *naxis1 = nullptr) {
  fitsfile *f = nullptr;
  int status = 0;
  void *mem = const_cast<uint8_t *>(bytes.data());
  size_t size = bytes.size();
  if (fits_open_memfile(&f, "frame.fits", READONLY, &mem, &size, 0, nullptr, &status)) return "<unreadable>";
  char value[FLEN_VALUE] = "";
  if (fits_read_keyword(f, key, value, nullptr, &status)) value[0] = 0;
  if (naxis1) {
    int s2 = 0;
    fits_read_key(f, TLONG, "NAXIS1", naxis1, nullptr, &s2);
  }
  int s3 = 0;
  fits_close_file(f, &s3);
  return value;
}
