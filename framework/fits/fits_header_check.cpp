#include "indigo/fits_header_check.h"

#include <algorithm>
#include <string_view>
#include <vector>

namespace velmora {

namespace {

constexpr int64_t CARD = 80;
// CFITSIO's value buffer holds 70 characters and a terminator.
constexpr std::size_t MAX_VALUE = 70;
// A column name is copied without its quotes into a 70-byte field: an unquoted value
// must leave room for the terminator there.
constexpr std::size_t MAX_UNQUOTED = 69;
constexpr long MAX_COLUMNS = 999;

// A card as CFITSIO sees it: 80 bytes read as a C string, so it ends at the first NUL;
// past the real bytes the buffer it reads is zero padding.
std::string_view cardAt(const uint8_t *bytes, int64_t size, int64_t at) {
  const int64_t available = std::min(CARD, size - at);
  std::string_view text(reinterpret_cast<const char *>(bytes) + at, std::size_t(available));
  return text.substr(0, text.find('\0'));
}

std::string text(std::string_view view) { return std::string(view); }

bool keywordCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

struct ParsedCard {
  std::string_view name;
  std::string_view value; // as written, quotes included; empty when the card has none
  bool quoted = false;
};

// Splits name and value the way CFITSIO's card parser does; a message when either is out
// of bounds.
std::string parseCard(std::string_view card, ParsedCard &parsed) {
  std::size_t valueAt = std::string_view::npos;
  if (card.substr(0, 9) == "HIERARCH ") {
    parsed.name = card.substr(0, 8);
    if (const std::size_t equals = card.find('='); equals != std::string_view::npos)
      valueAt = equals + 1;
  } else {
    const std::string_view field = card.substr(0, 8);
    std::size_t length = 0;
    while (length < field.size() && keywordCharacter(field[length]))
      ++length;
    if (field.find_first_not_of(' ', length) != std::string_view::npos)
      return "the keyword name has characters a name may not hold";
    parsed.name = field.substr(0, length);
    const bool commentary = parsed.name.empty() || parsed.name == "COMMENT" || parsed.name == "HISTORY" ||
                            parsed.name == "END" || parsed.name == "CONTINUE";
    if (card.size() >= 9 && !commentary) {
      if (card.substr(8, 2) == "= ")
        valueAt = 10;
      else if (const std::size_t equals = card.find('='); equals != std::string_view::npos)
        valueAt = equals + 1;
    }
  }
  if (valueAt == std::string_view::npos)
    return {};
  const std::size_t start = card.find_first_not_of(' ', valueAt);
  if (start == std::string_view::npos || card[start] == '/')
    return {};
  std::size_t end = 0; // one past the value
  if (card[start] == '\'') {
    std::size_t i = start + 1;
    for (;; ++i) {
      if (i >= card.size())
        return "the string value of " + text(parsed.name) + " has no closing quote";
      if (card[i] != '\'')
        continue;
      if (i + 1 < card.size() && card[i + 1] == '\'')
        ++i; // a quote written twice stands for one
      else
        break;
    }
    end = i + 1;
    parsed.quoted = true;
  } else if (card[start] == '(') {
    const std::size_t close = card.find(')', start);
    if (close == std::string_view::npos)
      return "the complex value of " + text(parsed.name) + " has no closing parenthesis";
    end = close + 1;
  } else {
    end = std::min(card.find_first_of(" /", start), card.size());
  }
  parsed.value = card.substr(start, end - start);
  const std::size_t limit = parsed.quoted ? MAX_VALUE : MAX_UNQUOTED;
  if (parsed.value.size() > limit)
    return "the value of " + text(parsed.name) + " is " + std::to_string(parsed.value.size()) +
           " characters long, more than " + std::to_string(limit);
  return {};
}

std::string_view unquoted(std::string_view value) {
  if (value.size() >= 2 && value.front() == '\'')
    value = value.substr(1, value.size() - 2);
  while (!value.empty() && value.back() == ' ')
    value.remove_suffix(1);
  return value;
}

// The column a TTYPEn, TFORMn, TUNITn or TDIMn keyword describes; 0 for other keywords.
long columnOf(std::string_view name) {
  for (std::string_view prefix : {"TTYPE", "TFORM", "TUNIT", "TDIM"}) {
    if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix)
      continue;
    long column = 0;
    for (char c : name.substr(prefix.size())) {
      if (c < '0' || c > '9')
        return 0;
      column = column * 10 + (c - '0'); // at most four digits fit in a name
    }
    return column == 0 ? -1 : column;
  }
  return 0;
}

bool parseCount(std::string_view value, long &count) {
  if (value.empty() || value.size() > 9)
    return false;
  std::size_t i = value[0] == '+' ? 1 : 0;
  if (i == value.size())
    return false;
  count = 0;
  for (; i < value.size(); ++i) {
    if (value[i] < '0' || value[i] > '9')
      return false;
    count = count * 10 + (value[i] - '0');
  }
  return true;
}

} // namespace

std::string fits_header_problem(const uint8_t *bytes, int64_t size, int64_t offset, int unit) {
  const auto problem = [unit](int64_t card, const std::string &what) {
    return "FITS header of unit " + std::to_string(unit) + ", card " + std::to_string(card + 1) + ": " + what;
  };
  bool table = false;
  long fields = -1;
  struct ColumnKeyword {
    int64_t card;
    std::string_view name;
    long column;
  };
  std::vector<ColumnKeyword> columnKeywords;
  // Cards wholly past the real bytes are zero padding, which CFITSIO reads as blank.
  for (int64_t k = 0; offset >= 0 && offset + k * CARD < size; ++k) {
    ParsedCard card;
    if (std::string why = parseCard(cardAt(bytes, size, offset + k * CARD), card); !why.empty())
      return problem(k, why);
    if (k == 0 && card.name == "XTENSION") {
      const std::string_view type = unquoted(card.value);
      table = type == "BINTABLE" || type == "TABLE" || type == "A3DTABLE" || type == "3DTABLE";
    }
    if (card.name == "END")
      break;
    if (card.name == "TFIELDS" && (!parseCount(card.value, fields) || fields > MAX_COLUMNS))
      return problem(k, "TFIELDS must be a count of columns from 0 to " + std::to_string(MAX_COLUMNS));
    if (const long column = columnOf(card.name))
      columnKeywords.push_back({k, card.name, column});
  }
  if (!table)
    return {};
  if (fields < 0)
    return "FITS header of unit " + std::to_string(unit) + ": a table without TFIELDS";
  for (const ColumnKeyword &keyword : columnKeywords)
    if (keyword.column < 1 || keyword.column > fields)
      return problem(keyword.card, text(keyword.name) + " describes a column the table's " + std::to_string(fields) +
                                       " columns do not have");
  return {};
}

} // namespace velmora
