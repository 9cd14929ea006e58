// Catalogue arrays from the sky tables. Each table is read whole into memory that lives until
// exit; fields are cut in place (tabs become terminators) so names need no copies.

#include "indigo/indigo_cat_data.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "indigo/sim/sky_renderer.h"

namespace {

// Reads the whole file in 64 KiB chunks. If it cannot be opened, a message goes to stderr and an
// empty vector comes back with no terminators added.
std::vector<char> read_file(const std::string &path) {
  std::vector<char> text;
  FILE *f = std::fopen(path.c_str(), "rb");
  if (!f) {
    std::fprintf(stderr, "velmora: cannot read sky table %s\n", path.c_str());
    return text;
  }
  char buf[1 << 16];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.insert(text.end(), buf, buf + n);
  std::fclose(f);
  // The newline ends a last line that lacks one, and the trailing NUL lets strchr and the C-string
  // fields stop inside the buffer.
  text.push_back('\n');
  text.push_back('\0');
  return text;
}

// Splits each data line into `n` tab-separated fields, terminating them in place.
template <typename F> void for_each_row(std::vector<char> &text, int n, F &&row) {
  // end points at the final NUL, so memchr never scans it and the appended newline is found before
  // end.
  char *p = text.data(), *end = text.data() + text.size() - 1;
  std::vector<char *> field(n);
  while (p < end) {
    char *eol = static_cast<char *>(std::memchr(p, '\n', end - p));
    if (!eol) eol = end;
    *eol = '\0';
    // A CRLF line's carriage return is cut, so it does not end up in the last field.
    if (eol > p && eol[-1] == '\r') eol[-1] = '\0';
    // Lines starting with '#' and empty lines are skipped.
    if (*p != '#' && *p) {
      int k = 0;
      char *q = p;
      for (; k < n; k++) {
        field[k] = q;
        char *tab = std::strchr(q, '\t');
        if (!tab) break;
        *tab = '\0';
        q = tab + 1;
      }
      // Only rows with at least n-1 tabs reach row. With n = 11, a line of 10 tabs breaks out at k
      // = 10 and is taken, 9 tabs stop at k = 9 and the line is dropped, and text after an
      // eleventh tab is cut off.
      if (k >= n - 1) row(field.data());
    }
    p = eol + 1;
  }
}

// Empty fields read as 0.
double number(const char *s) { return *s ? std::strtod(s, nullptr) : 0.0; }
// Non-empty text comes back as a pointer into the table buffer, empty text as null.
const char *text_or_null(const char *s) { return *s ? s : nullptr; }

// Linear search over the type codes; any code not listed, an empty one included, gives
// INDIGO_DSO_UNKNOWN.
indigo_dso_type dso_type(std::string_view t) {
  static const struct {
    const char *code;
    indigo_dso_type type;
  } table[] = {
      {"Gx", INDIGO_DSO_GALAXY},          {"AGx", INDIGO_DSO_GALAXY},           {"IGx", INDIGO_DSO_GALAXY_PAIR},
      {"RGx", INDIGO_DSO_GALAXY},         {"QSO", INDIGO_DSO_GALAXY},           {"QSO?", INDIGO_DSO_GALAXY},
      {"BLA", INDIGO_DSO_GALAXY},         {"BLL", INDIGO_DSO_GALAXY},           {"PartOfGx", INDIGO_DSO_GALAXY},
      {"GxCl", INDIGO_DSO_GALAXY_GROUP},  {"OC", INDIGO_DSO_OPEN_CLUSTER},      {"Cl", INDIGO_DSO_OPEN_CLUSTER},
      {"GC", INDIGO_DSO_GLOBULAR_CLUSTER}, {"PN", INDIGO_DSO_PLANETARY_NEBULA}, {"HII", INDIGO_DSO_HII_REGION},
      {"RN", INDIGO_DSO_REFLECTION_NEBULA}, {"CN", INDIGO_DSO_CLUSTER_NEBULA},  {"SNR", INDIGO_DSO_SUPERNOVA_REMNANT},
      {"EN", INDIGO_DSO_EMISSION_NEBULA}, {"EMO", INDIGO_DSO_EMISSION_NEBULA},  {"BN", INDIGO_DSO_NEBULA},
      {"DN", INDIGO_DSO_NEBULA},          {"ISM", INDIGO_DSO_NEBULA},           {"MolCld", INDIGO_DSO_NEBULA},
      {"SA", INDIGO_DSO_STAR_ASSOCIATION}, {"*", INDIGO_DSO_STAR},
  };
  for (const auto &e : table)
    if (t == e.code) return e.type;
  return INDIGO_DSO_UNKNOWN;
}

// text is declared before entries and holds the bytes that designation and name point into, so it
// must live as long as entries.
struct Stars {
  std::vector<char> text;
  std::vector<indigo_star_entry> entries;
  Stars() {
    text = read_file(velmora::sim::data_dir() + "/sky/stars_v8.tsv");
    entries.reserve(41000);
    // HIP RA Dec pmRA pmDec plx RV V B-V designation name
    for_each_row(text, 11, [&](char **f) {
      indigo_star_entry e{};
      e.hip = std::atoi(f[0]);
      // atoi yields 0 for a non-numeric HIP, so such rows, a header line for instance, are
      // skipped.
      if (e.hip <= 0) return;
      // The table's RA is in degrees and is stored in hours: 101.287155 / 15 = 6.7525 h.
      e.ra = number(f[1]) / 15;
      e.dec = number(f[2]);
      e.pmra = number(f[3]);
      e.pmdec = number(f[4]);
      e.parallax = number(f[5]);
      e.rv = number(f[6]);
      e.mag = number(f[7]);
      e.designation = text_or_null(f[9]);
      e.name = text_or_null(f[10]);
      entries.push_back(e);
    });
    // An all-zero entry closes the array; callers walk until hip is 0.
    entries.push_back(indigo_star_entry{});
  }
};

struct Dsos {
  std::vector<char> text;
  std::vector<indigo_dso_entry> entries;
  Dsos() {
    text = read_file(velmora::sim::data_dir() + "/sky/dso_ngcic.tsv");
    entries.reserve(11000);
    // id other_ids type RA Dec V B major minor PA name
    for_each_row(text, 11, [&](char **f) {
      if (!*f[0]) return;
      indigo_dso_entry e{};
      e.id = f[0];
      e.other_ids = text_or_null(f[1]);
      e.type = dso_type(f[2]);
      e.ra = number(f[3]) / 15;
      e.dec = number(f[4]);
      // V if present, else the B column; both empty gives 0.
      e.mag = *f[5] ? number(f[5]) : number(f[6]);
      e.major = number(f[7]);
      e.minor = number(f[8]);
      e.pa = number(f[9]);
      e.name = text_or_null(f[10]);
      entries.push_back(e);
    });
    // An all-zero entry with a null id marks the end.
    entries.push_back(indigo_dso_entry{});
  }
};

}  // namespace

const indigo_star_entry *indigo_get_star_data(void) {
  // The vector is never modified after construction, so the returned pointer stays valid until
  // exit.
  static const Stars stars;  // loaded once; C++ makes the first call's initialisation thread-safe
  return stars.entries.data();
}

const indigo_dso_entry *indigo_get_dso_data(void) {
  static const Dsos dsos;
  return dsos.entries.data();
}
