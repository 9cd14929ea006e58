#pragma once
// What the PTP/IP camera tests share: the small DNG a camera "takes", a throw-away HOME for
// libgphoto2's own settings file, and the skip when the standard event port cannot be had.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "PtpIpCamera.h"

namespace ptptest {

inline std::vector<uint8_t> dng_fixture() {
  std::ifstream f(VELMORA_SOURCE_DIR "/app/images/tests/fixtures/mosaic.dng", std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

// libgphoto2 keeps a settings file under HOME; tests keep theirs to themselves.
inline std::filesystem::path private_home() {
  auto home = std::filesystem::temp_directory_path() / ("velmora-ptp-" + std::to_string(getpid()));
  std::filesystem::create_directories(home);
  setenv("HOME", home.c_str(), 1);
  setenv("VELMORA_CONFIG_DIR", (home / "config").c_str(), 1);
  return home;
}

inline PtpIpCamera::Options dng_camera(std::string model = "Emulated Body") {
  PtpIpCamera::Options o;
  o.model = std::move(model);
  o.capture = {"IMG_0001.DNG", dng_fixture(), 0x3000};
  return o;
}

} // namespace ptptest

#define SKIP_WITHOUT_EVENT_PORT(camera)                                                                   \
  if (!(camera).usable()) GTEST_SKIP() << "127.0.0.1:15740 (the PTP/IP event port libgphoto2 always uses) " \
                                          "is held by another program"
