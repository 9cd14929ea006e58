// The rules that turn a body's configuration texts into DSLR_* items and numbers, and the
// network addresses a user may give.
#include <gtest/gtest.h>

#include "camera_settings.h"
#include "ptpip_link.h"

using namespace velmora::ptp;

// A readable time gives seconds, a bulb-like text gives 0 (including 429496.7295s, the all-ones
// 32-bit value in 1/10000 s), and anything unreadable gives -1. Fractions, an "s" or " sec"
// suffix, inch marks and spaces are accepted; exponents and negatives are not.
TEST(CameraRules, ShutterTextsInTheFormsBodiesUse) {
  const std::pair<const char *, double> cases[] = {
      {"1/4000", 1.0 / 4000}, {"1/4000s", 1.0 / 4000}, {"30", 30},  {"2.5", 2.5},    {"0.3", 0.3},
      {"1.0000s", 1},          {"30\"", 30},           {"0\"3", 0.3}, {"1/2 sec", 0.5}, {" 15 ", 15},
      {"Bulb", 0},             {"bulb", 0},            {"Time", 0},   {"429496.7295s", 0},
      {"Auto", -1},            {"", -1},               {"1/0", -1},   {"x/2", -1},      {"1e3", -1}, {"-1", -1},
  };
  for (auto [text, seconds] : cases) EXPECT_DOUBLE_EQ(shutter_seconds(text), seconds) << text;
}

// The percent sign is optional, 250% is clamped to 100, the words Full, Low and Empty give 100, 25
// and 0, and unreadable text gives -1.
TEST(CameraRules, BatteryTexts) {
  const std::pair<const char *, double> cases[] = {{"80%", 80}, {"100", 100}, {"Full", 100}, {"Low", 25},
                                                   {"Empty", 0}, {"250%", 100}, {"n/a", -1},   {"", -1}};
  for (auto [text, percent] : cases) EXPECT_DOUBLE_EQ(battery_percent(text), percent) << text;
}

TEST(CameraRules, ItemsKeepTheBodysLabelsWithUniqueProtocolNames) {
  // The choices hold a repeated "1", the bulb text and a control byte; each choice must still
  // yield exactly one item.
  ConfigEntry shutter{"shutterspeed", "Shutter Speed", ConfigEntry::Kind::Choice, "1/60",
                      {"1/60", "1", "1", "429496.7295s", std::string("odd\x01name")}};
  auto items = items_of(shutter, true);
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[0].name, "1/60");
  EXPECT_EQ(items[1].name, "1");
  EXPECT_EQ(items[2].name, "1#2");  // a repeated text still gets an item of its own
  EXPECT_EQ(items[3].label, "Bulb");
  EXPECT_EQ(items[4].name, "odd_name");
  EXPECT_EQ(current_item(shutter, true), "1/60");
  // The "#2" suffix leads back to the repeated text; a name matching no item gives an empty
  // string.
  EXPECT_EQ(choice_of_item(shutter, "1#2", true), "1");
  EXPECT_EQ(choice_of_item(shutter, "nothing", true), "");
  // Outside the shutter a huge number is only a number.
  EXPECT_EQ(items_of(shutter, false)[3].label, "429496.7295s");
}

TEST(CameraRules, RawIsPreferredAndNamesStayDistinct) {
  // Raw extensions rank 2, JPEG 1, and anything else, including no extension, 0; case does not
  // matter.
  EXPECT_EQ(picture_rank("IMG_0001.CR3"), 2);
  EXPECT_EQ(picture_rank("DSC_0001.nef"), 2);
  EXPECT_EQ(picture_rank("IMG_0001.JPG"), 1);
  EXPECT_EQ(picture_rank("MVI_0001.MOV"), 0);
  EXPECT_EQ(picture_rank("noextension"), 0);
  std::vector<std::string> names = {"Canon EOS 600D", "Canon EOS 600D #2"};
  auto taken = [&](const std::string &n) { return std::find(names.begin(), names.end(), n) != names.end(); };
  // The bare name and "#2" are both taken, so "#3" is the first free suffix; an untaken name comes
  // back unchanged.
  EXPECT_EQ(unique_name("Canon EOS 600D", taken), "Canon EOS 600D #3");
  EXPECT_EQ(unique_name("Nikon D750", taken), "Nikon D750");
}

TEST(CameraRules, OnlyPlainIPv4AddressesReachTheLibrary) {
  // Without a port, 15740 is filled in; surrounding spaces are trimmed.
  EXPECT_EQ(parse_address("192.168.1.1")->port_path(), "ptpip:192.168.1.1:15740");
  EXPECT_EQ(parse_address(" 10.0.0.7:15741 ")->port_path(), "ptpip:10.0.0.7:15741");
  for (const char *bad : {"", "camera.local", "1.2.3", "1.2.3.4:0", "1.2.3.4:65536", "1.2.3.4:", "1.2.3.4:80x",
                          "1.2.3.4/../x", "ptpip:1.2.3.4", "1.2.3.4:15740:1", "01.2.3.4"})
    EXPECT_FALSE(parse_address(bad)) << bad;
  std::vector<std::string> bad;
  auto list = parse_address_list("192.168.1.1, 192.168.1.1;10.0.0.2:99 nonsense", bad);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].port, 99);
  EXPECT_EQ(bad, std::vector<std::string>{"nonsense"});
}

TEST(CameraRules, HandshakeAnswers) {
  // Little-endian length (counting the 8-byte header), then the type, then the payload.
  auto packet = [](uint32_t type, std::vector<uint8_t> payload) {
    std::vector<uint8_t> p;
    const uint32_t length = uint32_t(8 + payload.size());
    for (uint32_t v : {length, type})
      for (int i = 0; i < 4; ++i) p.push_back(uint8_t(v >> (8 * i)));
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
  };
  // InitFail (type 5) with reason 2 reads as busy and with 1 as refused, the same reasons the
  // emulated camera sends.
  auto busy = packet(5, {2, 0, 0, 0});
  EXPECT_EQ(parse_handshake_answer(busy.data(), busy.size()).outcome, Handshake::Busy);
  auto refused = packet(5, {1, 0, 0, 0});
  EXPECT_EQ(parse_handshake_answer(refused.data(), refused.size()).outcome, Handshake::Refused);
  // An accepted answer carries 4 bytes of connection number, 16 more bytes, the name in UTF-16LE
  // with its terminator, then a 32-bit value.
  std::vector<uint8_t> ack(4 + 16, 0);
  for (char c : std::string("D750")) ack.insert(ack.end(), {uint8_t(c), 0});
  ack.insert(ack.end(), {0, 0, 0, 0, 1, 0});
  auto accepted = packet(2, ack);
  auto answer = parse_handshake_answer(accepted.data(), accepted.size());
  EXPECT_EQ(answer.outcome, Handshake::Accepted);
  EXPECT_EQ(answer.name, "D750");
  auto http = std::string("HTTP/1.1 400 Bad Request\r\n");
  EXPECT_EQ(parse_handshake_answer(reinterpret_cast<const uint8_t *>(http.data()), http.size()).outcome, Handshake::NotPtpIp);
  // Fewer than the 8 header bytes count as no answer at all.
  EXPECT_EQ(parse_handshake_answer(busy.data(), 3).outcome, Handshake::NoAnswer);
}
