// The protocol stream pieces: base64, the XML writer and parser, INDI names and numbers.
#include "Base64.h"
#include "NameTable.h"
#include "XmlStream.h"
#include "XmlWriter.h"

#include <gtest/gtest.h>

#include <random>

using namespace velmora::net;

namespace {
// Seeding mt19937 with a fixed value gives the same bytes on every run, so a failure can be
// reproduced. The narrowing cast keeps the low 8 bits of each 32-bit draw, so all 256 byte values
// can occur, NUL included.
std::string randomBytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (auto &c : bytes)
    c = static_cast<char>(random());
  return bytes;
}

// Copies the decoded BLOB payload into a std::string so EXPECT_EQ can compare it. Building from
// data and size keeps any embedded NUL bytes.
std::string bytesOf(const WireItem &item) { return std::string(item.bytes.data(), item.bytes.size()); }

// The parser calls the lambda once for each complete message, and the lambda moves that message
// into messages. The lambda captures this, so a Collector must stay where it was built. messages
// is declared before parser, so it exists before any callback and is destroyed after the parser.
struct Collector {
  std::vector<WireMessage> messages;
  XmlStreamParser parser;
  explicit Collector(XmlStreamLimits limits = {})
      : parser([this](WireMessage &m) { messages.push_back(std::move(m)); }, limits) {}
};
} // namespace

// The vectors leave zero, one and two bytes over a multiple of three. This covers no padding, one
// '=' and two '='.
TEST(Base64, KnownVectorsAndRoundTrips) {
  const std::pair<const char *, const char *> vectors[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (const auto &[plain, encoded] : vectors) {
    EXPECT_EQ(base64Encode(plain), encoded);
    std::string decoded;
    EXPECT_TRUE(base64Decode(encoded, decoded)) << encoded;
    EXPECT_EQ(decoded, plain);
  }
  // Sizes modulo 3 take every remainder, and 65537 makes a long input. Each size is its own seed,
  // so every size gets fixed bytes of its own.
  for (std::size_t size : {1u, 2u, 3u, 5u, 6u, 7u, 8u, 9u, 13u, 1000u, 65537u}) {
    const std::string bytes = randomBytes(size, unsigned(size));
    std::string decoded;
    ASSERT_TRUE(base64Decode(base64Encode(bytes), decoded));
    EXPECT_EQ(decoded, bytes);
  }
}

TEST(Base64, RejectsInvalidTextAcceptsWrappedLines) {
  // The bad inputs are lengths that are not a multiple of four, padding in the wrong place or
  // followed by more data, padding only, a character outside the alphabet, and a byte above 0x7f.
  for (const char *bad : {"A", "ABC", "A===", "AB=C", "Zg==Zg==", "Zm9v!", "====", "Zm9vY", "Zg=", "Z\x80g="}) {
    std::string decoded;
    EXPECT_FALSE(base64Decode(bad, decoded)) << bad;
  }
  std::string decoded;
  // Newline, CR LF, space and tab are skipped wherever they appear. The 16 remaining characters
  // decode to 10 bytes.
  EXPECT_TRUE(base64Decode("Zm9v\nYmFy\r\n Zm9v\tYg==\n", decoded));
  EXPECT_EQ(decoded, "foobarfoob");
  // Long text goes through the fast loops: a stray character anywhere is still caught, a line
  // break anywhere still skipped.
  const std::string bytes = randomBytes(60, 3);
  // 60 bytes encode to 80 characters with no padding. Positions 0 to 24 are all full groups inside
  // that text.
  const std::string text = base64Encode(bytes);
  // At each position the text is tried once with a character replaced and once with a newline
  // inserted. decoded is reused, so the equality check after the wrapped case shows that decoding
  // rewrites it rather than appending to it.
  for (std::size_t at = 0; at <= 24; ++at) {
    std::string broken = text, wrapped = text;
    broken[at] = '*';
    wrapped.insert(at, "\n");
    EXPECT_FALSE(base64Decode(broken, decoded)) << at;
    EXPECT_TRUE(base64Decode(wrapped, decoded)) << at;
    EXPECT_EQ(decoded, bytes) << at;
  }
}

// 301 bytes encode to 101 groups, 404 characters ending in "==". The newline at 72 lands inside
// the text, so some splits fall on either side of it.
TEST(Base64, IncrementalDecodingMatchesWholeAtEverySplit) {
  const std::string bytes = randomBytes(301, 7);
  std::string text = base64Encode(bytes);
  text.insert(72, "\n");
  // A step of 5 puts splits at every offset inside a four-character group. The decoder must
  // therefore carry a partial group from one feed call to the next. finish() then has to accept
  // the complete text.
  for (std::size_t split = 0; split <= text.size(); split += 5) {
    Base64Decoder decoder;
    std::string out;
    ASSERT_TRUE(decoder.feed(std::string_view(text).substr(0, split), out));
    ASSERT_TRUE(decoder.feed(std::string_view(text).substr(split), out));
    ASSERT_TRUE(decoder.finish());
    EXPECT_EQ(out, bytes) << split;
  }
  // The eight characters decode to six bytes. With 5 passed to the constructor, feed must report
  // failure.
  Base64Decoder bounded(5);
  std::string out;
  EXPECT_FALSE(bounded.feed("Zm9vYmFy", out));
}

// What INDI peers send: single quotes, whitespace and line breaks between elements,
// sexagesimal numbers, unknown elements, both deletion spellings; fed one byte at a time.
TEST(XmlStream, ParsesPeerStreamInAnyPieces) {
  const std::string blob = randomBytes(1000, 3);
  // The parser delivers ten messages from this stream. unknownThing and the defNumber nested in it
  // give none, and neither XML declaration gives one.
  std::string stream =
      "<?xml version='1.0'?>\n  <getProperties version='1.7' switch=\"2.0\" client='x'/>\n"
      "<defNumberVector device='Telescope Simulator' name='EQUATORIAL_EOD_COORD' label='Eq. &amp; Co' group='Main'"
      " state='Idle' perm='rw' timeout='60'>\n"
      "  <defNumber name='RA' label='RA (hh:mm:ss)' format='%010.6m' min='0' max='24' step='0'>\n   12:30:00\n  </defNumber>\n"
      "  <defNumber name='DEC' format='%g' min='-90' max='90' step='0' target='5'>5</defNumber>\n"
      "</defNumberVector>\n"
      "<unknownThing a='1'><defNumber name='X'>1</defNumber></unknownThing>\n"
      "<setBLOBVector device='CCD Simulator' name='CCD1' state='Ok'>\n"
      "  <oneBLOB name='CCD1' size='1000' format='.fits'>\n" +
      base64Encode(blob) +
      "\n  </oneBLOB>\n</setBLOBVector>\n"
      "<setBLOBVector device='CCD' name='CCD_IMAGE' state='Ok'><oneBLOB name='IMAGE' url='http://h:1/blob/1.fits'/></setBLOBVector>"
      "<enableBLOB device='CCD Simulator'> Also </enableBLOB>"
      "<newSwitchVector device='D' name='CONNECTION' token='FA01'><oneSwitch name='CONNECT'> On </oneSwitch></newSwitchVector>"
      "<delProperty device='D' name='P'/><deleteProperty device='D'/>"
      "<message device='D' message='hello'/><?xml version=\"1.0\" encoding=\"UTF-8\"?><switchProtocol version='2.0'/>";
  Collector c;
  // A truncated message is held back, never delivered in part.
  ASSERT_TRUE(c.parser.feed(stream.substr(0, 40)));
  EXPECT_TRUE(c.messages.empty());
  for (char byte : stream.substr(40))
    ASSERT_TRUE(c.parser.feed(&byte, 1)) << c.parser.error();
  // Pieces that end anywhere inside a BLOB's text or tags give the same BLOB.
  const auto blobStart = stream.find("<setBLOBVector");
  // 16 is the length of "</setBLOBVector>". find returns the first setBLOBVector, which is the one
  // carrying inline base64 data.
  const auto blobEnd = stream.find("</setBLOBVector>") + 16;
  // The split starts at blobStart, so the first case feeds an empty piece. The last case leaves a
  // single '>' for the second feed.
  for (std::size_t split = blobStart; split < blobEnd; ++split) {
    Collector pieces;
    ASSERT_TRUE(pieces.parser.feed(stream.substr(blobStart, split - blobStart)));
    ASSERT_TRUE(pieces.parser.feed(stream.substr(split, blobEnd - split)));
    ASSERT_EQ(pieces.messages.size(), 1u) << split;
    EXPECT_EQ(bytesOf(pieces.messages[0].items.at(0)), blob) << split;
  }
  ASSERT_EQ(c.messages.size(), 10u);
  EXPECT_EQ(c.messages[0].kind, MessageKind::GetProperties);
  EXPECT_EQ(c.messages[0].version, "1.7");
  EXPECT_EQ(c.messages[0].switchTo, "2.0");
  const WireMessage &def = c.messages[1];
  EXPECT_EQ(def.kind, MessageKind::Define);
  EXPECT_EQ(def.type, INDIGO_NUMBER_VECTOR);
  EXPECT_EQ(def.label, "Eq. & Co");
  ASSERT_EQ(def.items.size(), 2u);
  // Whitespace and newlines around the text are trimmed. The sexagesimal text is kept as written,
  // not turned into a number.
  EXPECT_EQ(def.items[0].value, "12:30:00");
  EXPECT_EQ(def.items[0].format, "%010.6m");
  // hasTarget is false for RA, which has no target attribute. DEC has one, checked next.
  EXPECT_FALSE(def.items[0].hasTarget);
  EXPECT_EQ(def.items[1].target, "5");
  // The inline base64 is decoded into the item's bytes and hasData is set. Message 3 carries only
  // a url, so hasData stays false.
  EXPECT_EQ(c.messages[2].type, INDIGO_BLOB_VECTOR);
  EXPECT_EQ(bytesOf(c.messages[2].items.at(0)), blob);
  EXPECT_TRUE(c.messages[2].items[0].hasData);
  EXPECT_EQ(c.messages[3].items.at(0).url, "http://h:1/blob/1.fits");
  EXPECT_FALSE(c.messages[3].items[0].hasData);
  // The text " Also " comes back trimmed. The switch value " On " below is trimmed the same way.
  EXPECT_EQ(c.messages[4].text, "Also");
  EXPECT_EQ(c.messages[5].token, "FA01");
  EXPECT_EQ(c.messages[5].items.at(0).value, "On");
  // delProperty and deleteProperty both map to Delete. deleteProperty has no name attribute, so
  // name stays empty.
  EXPECT_EQ(c.messages[6].kind, MessageKind::Delete);
  EXPECT_EQ(c.messages[7].kind, MessageKind::Delete);
  EXPECT_TRUE(c.messages[7].name.empty());
  EXPECT_EQ(c.messages[8].message, "hello");
  // The second XML declaration is skipped mid-stream, so switchProtocol is the last message.
  EXPECT_EQ(c.messages[9].kind, MessageKind::SwitchProtocol);
}

// A message that breaks a value bound is dropped; the stream goes on.
TEST(XmlStream, DropsOversizedOrInvalidMessagesAndContinues) {
  XmlStreamLimits limits;
  // A 17-byte payload breaks blobBytes = 16, and four switches break items = 3.
  limits.blobBytes = 16;
  limits.items = 3;
  const std::string longName(200, 'N');
  // The bad cases, in order: a 200-character device name, a 200-character item name, a bad base64
  // character, 17 decoded bytes, truncated base64, four items, a missing device, and an item with
  // no name.
  const std::string cases[] = {
      "<setTextVector device='" + longName + "' name='P'><oneText name='T'>x</oneText></setTextVector>",
      "<setTextVector device='D' name='P'><oneText name='" + longName + "'>x</oneText></setTextVector>",
      "<setBLOBVector device='D' name='B'><oneBLOB name='B'>Zm9v!!!!</oneBLOB></setBLOBVector>",
      "<setBLOBVector device='D' name='B'><oneBLOB name='B'>" + base64Encode(std::string(17, 'x')) + "</oneBLOB></setBLOBVector>",
      "<setBLOBVector device='D' name='B'><oneBLOB name='B'>Zm9vY</oneBLOB></setBLOBVector>",
      "<setSwitchVector device='D' name='S'><oneSwitch name='A'>On</oneSwitch><oneSwitch name='B'>Off</oneSwitch>"
      "<oneSwitch name='C'>Off</oneSwitch><oneSwitch name='D'>Off</oneSwitch></setSwitchVector>",
      "<setNumberVector name='P'><oneNumber name='N'>1</oneNumber></setNumberVector>",
      "<setNumberVector device='D' name='P'><oneNumber>1</oneNumber></setNumberVector>",
  };
  for (const auto &bad : cases) {
    Collector c(limits);
    // feed still returns true, and the message that follows is delivered. Each case uses a fresh
    // Collector, so dropped() counts only this one drop.
    EXPECT_TRUE(c.parser.feed(bad + "<message device='D' message='after'/>")) << bad;
    ASSERT_EQ(c.messages.size(), 1u) << bad;
    EXPECT_EQ(c.messages[0].message, "after");
    EXPECT_EQ(c.parser.dropped(), 1u);
  }
  // Display strings are cut instead.
  Collector c;
  ASSERT_TRUE(c.parser.feed("<message device='D' message='" + std::string(2000, 'm') + "'/>"));
  ASSERT_EQ(c.messages.size(), 1u);
  // The over-long message is kept and cut, not dropped as with the value bounds above.
  EXPECT_EQ(c.messages[0].message.size(), std::size_t(INDIGO_VALUE_SIZE - 1));
}

// Broken grammar or byte bounds end the stream; nothing half-parsed is delivered.
TEST(XmlStream, BreaksOnMalformedOrUnboundedInput) {
  XmlStreamLimits limits;
  // 200000 spaces of body break messageBytes. 110000 characters of BLOB text break both bounds.
  limits.messageBytes = 100000;
  limits.blobBytes = 1000;
  // The cases are a mismatched close tag, a raw '<' in an attribute, a run of '<', 40 nested
  // elements, a 70000-space start tag, two unterminated bodies, a DOCTYPE with an entity, and a
  // stray close tag.
  const std::string cases[] = {
      "<setTextVector device='D' name='P'><oneText name='T'>x</oneTxt></setTextVector>",
      "<message device='D' message='x<y'/>",
      "<a>" + std::string(40, '<') ,
      [] { std::string s; for (int i = 0; i < 40; ++i) s += "<x>"; return s; }(),
      "<setTextVector device='D' name='P' " + std::string(70000, ' ') + ">",
      "<setTextVector device='D' name='P'>" + std::string(200000, ' '),
      "<setBLOBVector device='D' name='B'><oneBLOB name='B'>" + std::string(110000, 'A'),
      "<!DOCTYPE x [<!ENTITY a 'b'>]><message device='D'/>",
      "</stream><message device='D'/>",
  };
  for (const auto &bad : cases) {
    Collector c(limits);
    const bool ok = c.parser.feed(bad);
    // If the first feed fails, && skips the second call. If it passed because the input was only
    // incomplete, the parser must refuse the next message. Either way "after" never arrives.
    EXPECT_FALSE(ok && c.parser.feed("<message device='D' message='after'/>")) << bad.substr(0, 60);
    EXPECT_TRUE(c.messages.empty());
    EXPECT_FALSE(c.parser.error().empty());
  }
}

TEST(XmlWriter, EscapesAndCleansTextSoItParsesBack) {
  // The text mixes markup and quote characters, newline and tab, a control byte, a lone high byte,
  // a complete two-byte UTF-8 sequence and a three-byte sequence cut short.
  const std::string nasty = std::string("a<b>&'\"\n\tc\x01 \xff\xc3\xa9 \xe2\x82") + "end";
  std::string out;
  XmlWriter w(out);
  w.open("setTextVector").attr("device", "D").attr("name", nasty).endOpen();
  w.open("oneText").attr("name", "T").endOpen().text(nasty).close("oneText");
  w.open("oneText").attr("name", "U").endOpen().close("oneText");
  w.close("setTextVector");
  Collector c;
  ASSERT_TRUE(c.parser.feed(out)) << c.parser.error() << out;
  ASSERT_EQ(c.messages.size(), 1u);
  // Escaped characters, newline and tab come back unchanged, and the complete sequence survives.
  // The control byte, the lone byte and each byte of the cut-off sequence become '?'.
  const std::string expected = "a<b>&'\"\n\tc? ?\xc3\xa9 ??end";
  EXPECT_EQ(c.messages[0].name, expected);
  EXPECT_EQ(c.messages[0].items.at(0).value, expected);
  EXPECT_EQ(c.messages[0].items.at(1).value, "");
  // formatWireNumber gives the shortest text that reads back as the same double. Very small
  // magnitudes use an exponent.
  EXPECT_EQ(formatWireNumber(0.1), "0.1");
  EXPECT_EQ(formatWireNumber(-1e-20), "-1e-20");
}

TEST(NameTable, TranslatesBothWaysAndPassesUnknownNames) {
  struct Row {
    const char *indiProperty, *indiItem, *indigoProperty, *indigoItem;
  };
  const Row rows[] = {
      {"CONNECTION", "CONNECT", "CONNECTION", "CONNECTED"},
      {"CCD_EXPOSURE", "CCD_EXPOSURE_VALUE", "CCD_EXPOSURE", "EXPOSURE"},
      {"CCD1", "CCD1", "CCD_IMAGE", "IMAGE"},
      {"CCD_FRAME", "X", "CCD_FRAME", "LEFT"},
      {"CCD_FRAME", "WIDTH", "CCD_FRAME", "WIDTH"},
      {"EQUATORIAL_EOD_COORD", "RA", "MOUNT_EQUATORIAL_COORDINATES", "RA"},
      {"TELESCOPE_PARK", "UNPARK", "MOUNT_PARK", "UNPARKED"},
      {"FILTER_NAME", "FILTER_SLOT_NAME_12", "WHEEL_SLOT_NAME", "SLOT_NAME_12"},
      {"ABS_FOCUS_POSITION", "FOCUS_ABSOLUTE_POSITION", "FOCUSER_POSITION", "POSITION"},
      {"GEOGRAPHIC_COORD", "LONG", "GEOGRAPHIC_COORDINATES", "LONGITUDE"},
      {"SOME_DRIVER_THING", "ITEM", "SOME_DRIVER_THING", "ITEM"},
  };
  // Each row is checked in both directions, so these mappings must be one-to-one. The last row
  // shows that an unknown name passes through unchanged.
  for (const auto &row : rows) {
    EXPECT_EQ(indigoPropertyName(row.indiProperty), row.indigoProperty);
    EXPECT_EQ(indigoItemName(row.indiProperty, row.indiItem), row.indigoItem);
    EXPECT_EQ(indiPropertyName(row.indigoProperty), row.indiProperty);
    EXPECT_EQ(indiItemName(row.indigoProperty, row.indigoItem), row.indiItem);
  }
  EXPECT_EQ(indigoPropertyName("EQUATORIAL_COORD"), "EQUATORIAL_COORD");
  // A numbered slot name keeps its number across the mapping, as in FILTER_SLOT_NAME_12. With no
  // number after the underscore, the name is left as is.
  EXPECT_EQ(indigoItemName("FILTER_NAME", "FILTER_SLOT_NAME_"), "FILTER_SLOT_NAME_");
}

TEST(Numbers, ParsesDecimalAndSexagesimal) {
  // Comma works as a decimal point, and ':' ' ' and ';' all separate parts. The sign applies to
  // the whole value: "-0:30" is -0.5, and "12 30 36" is 12 + 0.5 + 0.01 = 12.51.
  const std::pair<const char *, double> good[] = {
      {"1.5", 1.5}, {" -2 ", -2}, {"3,25", 3.25}, {"1e3", 1000}, {"12:30:00", 12.5}, {"-0:30", -0.5},
      {"12 30 36", 12.51}, {"+5;15", 5.25}, {"23:59:59.5", 23 + 59 / 60.0 + 59.5 / 3600}, {".5", 0.5}};
  for (const auto &[text, expected] : good) {
    double value = 0;
    ASSERT_TRUE(parseNumber(text, value)) << text;
    EXPECT_NEAR(value, expected, 1e-12) << text;
  }
  // Also rejected are more than three parts, nan and inf, a doubled sign, and 1e999, which
  // overflows a double.
  for (const char *bad : {"", "abc", "1:2:3:4", "1..2", "nan", "inf", "1:x", "--1", "1e999", "1 2 3 4"}) {
    double value = 0;
    EXPECT_FALSE(parseNumber(bad, value)) << bad;
  }
}

TEST(Numbers, FormatsPeerFormatsSafely) {
  // %m precision picks the fields: .3 is h:mm, .5 adds tenths of a minute (2.51 gives 2:30.6), .6
  // is h:mm:ss, .8 and .9 add one and two decimals of seconds. A '0' flag still pads with spaces.
  // A formats that is not one plain numeric conversion falls back to "1", as does a huge value,
  // which prints with an exponent. 1.005 is stored just below itself, so it rounds to 1.00.
  const std::tuple<const char *, double, const char *> cases[] = {
      {"%g", 2.5, "2.5"},
      {"%.2f", 1.005, "1.00"},
      {"%10.6m", 12.5, "  12:30:00"},
      {"%010.6m", -1.25, "  -1:15:00"},
      {"%.9m", 5.5 + 1.0 / 3600, "5:30:01.00"},
      {"%.8m", 1.0 + 0.5 / 3600, "1:00:00.5"},
      {"%.5m", 2.51, "2:30.6"},
      {"%.3m", 2.5, "2:30"},
      {"%s", 1.0, "1"},
      {"%n", 1.0, "1"},
      {"%f%f", 1.0, "1"},
      {"%*f", 1.0, "1"},
      {"%lld", 1.0, "1"},
      {"%.6m", 1e300, "1e+300"},
      {"x%.1fy", 2.0, "x2.0y"},
  };
  for (const auto &[format, value, expected] : cases)
    EXPECT_EQ(formatNumber(format, value), expected) << format;
}
