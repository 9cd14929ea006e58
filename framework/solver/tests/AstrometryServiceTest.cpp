// The local astrometry service over loopback HTTP, as the application's solver panel calls it:
// an upload with hints in its headers, then status polling until the calibration comes.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <random>
#include <thread>

#include "Socket.h"
#include "indigo/sim/image_writers.h"
#include "indigo/sim/sky_renderer.h"
#include "indigo/solver/astrometry_service.h"

using namespace velmora;

namespace {

// Code stays 0 when the connection fails or the reply has no "HTTP/1.1 " status line; body holds
// everything after the blank line that ends the headers.
struct Reply {
  int code = 0;
  std::string body;
};

// One request on its own connection; the service closes it after answering.
Reply http(int port, const std::string &head, const std::vector<uint8_t> &body = {}) {
  Reply r;
  std::string error;
  int fd = net::connectTcp("127.0.0.1", port, 5, error);
  if (fd < 0) return r;
  net::sendAll(fd, head.data(), head.size());
  if (!body.empty()) net::sendAll(fd, body.data(), body.size());
  std::string all;
  char buf[4096];
  // The reply is read until receiveSome returns zero or less, so the end of the reply is the
  // service closing the connection and no Content-Length is parsed.
  for (long n; (n = net::receiveSome(fd, buf, sizeof buf, 30)) > 0;) all.append(buf, size_t(n));
  net::closeSocket(fd);
  // The status code is read from the nine characters after the start, so "HTTP/1.1 413 ..." gives
  // 413.
  if (all.rfind("HTTP/1.1 ", 0) == 0) r.code = std::atoi(all.c_str() + 9);
  if (size_t p = all.find("\r\n\r\n"); p != std::string::npos) r.body = all.substr(p + 4);
  return r;
}

// Hints are whole header lines, each ending in CRLF, placed ahead of Content-Disposition; name
// goes into the filename unchanged, so a path-like name reaches the service as sent.
Reply upload(int port, const std::vector<uint8_t> &bytes, const std::string &hints, const char *name = "image.fits") {
  return http(port,
              "PUT /api/upload HTTP/1.1\r\nHost: 127.0.0.1\r\n" + hints + "Content-Disposition: attachment; filename=\"" +
                  name + "\"\r\nContent-Length: " + std::to_string(bytes.size()) + "\r\n\r\n",
              bytes);
}

// A number member of the answer ("key": value), NaN when absent.
double member(const std::string &json, const std::string &key) {
  const size_t p = json.find("\"" + key + "\":");
  // The offset key.size() + 3 skips the two quotes and the colon, and strtod skips the space after
  // it: for "\"ra\": 279.2" and key "ra" it parses 279.2.
  return p == std::string::npos ? NAN : std::strtod(json.c_str() + p + key.size() + 3, nullptr);
}
std::string status(const std::string &json) {
  const size_t p = json.find("\"status\": \"");
  // Takes the text from just after the 11-character prefix "\"status\": \"" up to the next quote;
  // an empty string when the prefix is absent.
  return p == std::string::npos ? "" : json.substr(p + 11, json.find('"', p + 11) - p - 11);
}

// Polls like the panel until the solve has ended.
std::string wait_end(int port) {
  const auto t0 = std::chrono::steady_clock::now();
  // After 60 seconds the loop gives up and returns an empty body, whose status is "", so the
  // caller's check fails and prints it.
  while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(60)) {
    Reply r = http(port, "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    // Any status other than busy ends the wait, including "" from a request that got no answer.
    if (status(r.body) != "busy") return r.body;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return {};
}

bool have_indexes() {
  for (const auto &f : solver::index_families())
    if (f.installed) return true;
  return false;
}

}  // namespace

TEST(AstrometryService, SolvesAnUploadWithHeaderHintsAndRefusesBadRequests) {
  if (!have_indexes()) GTEST_SKIP() << "no astrometry index files";
  solver::AstrometryService service;
  std::string error;
  // Port 0 is passed and the port in use is read back through port().
  ASSERT_TRUE(service.start(0, true, error)) << error;
  const int port = service.port();
  EXPECT_EQ(status(http(port, "GET /api/status HTTP/1.1\r\n\r\n").body), "idle");

  // A 2 x 1.5 degree field near Vega, as FITS.
  static auto cat = sim::StarCatalog::load(std::string(VELMORA_SOURCE_DIR) + "/resources/sky/stars_v105.txt.gz");
  sim::RenderParams p;
  p.width = p.sensor_width = 2000;
  p.height = p.sensor_height = 1500;
  p.focal_length_mm = 300;
  p.ra_hours = 18.6157, p.dec_deg = 38.7837, p.angle_deg = 30;
  p.exposure_s = 2;
  p.mag_limit = 12;
  std::vector<uint16_t> px;
  sim::SkyRenderer(cat).render(p, px);
  const auto fits = sim::encode_fits({p.width, p.height, 16, px.data()}, {});

  // The hints are near the rendered field: 18.6157 h × 15 = 279.24° against ra_center 279.5, and
  // dec 38.78 against 38.5, both well inside the 3° radius.
  Reply r = upload(port, fits, "ra_center: 279.5\r\ndec_center: 38.5\r\nradius: 3\r\ndownsample_factor: 2\r\ncpulimit: 30\r\n");
  ASSERT_EQ(r.code, 200);
  // The upload is answered before the solve ends: 200 with "success" means accepted, and the
  // result comes from polling.
  EXPECT_EQ(status(r.body), "success");
  const std::string done = wait_end(port);
  ASSERT_EQ(status(done), "done") << done;
  const double k = M_PI / 180, ra = member(done, "ra") * k, dec = member(done, "dec") * k;
  const double ra0 = p.ra_hours * 15 * k, dec0 = p.dec_deg * k;
  // Great-circle distance by the spherical law of cosines, with RA hours × 15 to degrees and the
  // result in arcseconds.
  const double sep = std::acos(std::sin(dec) * std::sin(dec0) + std::cos(dec) * std::cos(dec0) * std::cos(ra - ra0)) / k * 3600;
  EXPECT_LT(sep, 5) << done;
  // 5.2 µm pixels at 300 mm give 5.2 / 300e3 rad ≈ 1.733e-5 rad, about 3.575 arcseconds per pixel.
  EXPECT_NEAR(member(done, "pixscale"), 5.2 / 300e3 / k * 3600, 0.02);
  EXPECT_EQ(member(done, "parity"), 1);  // stored rows run north to south: negative

  // What is refused at once, and what fails after the upload was taken.
  struct Case {
    const char *what;
    std::string head;
    std::vector<uint8_t> body;
    int code;
  };
  // 3000 bytes from a fixed seed, so every run sends the same body; they serve as a refused body
  // and as the unreadable upload below.
  std::vector<uint8_t> garbage(3000);
  std::mt19937 rng(5);
  for (auto &b : garbage) b = uint8_t(rng());
  const std::vector<Case> refused = {
      {"hint that is no number", "PUT /api/upload HTTP/1.1\r\nra_center: 12; rm -rf\r\ndec_center: 1\r\nradius: 2\r\nContent-Length: 3000\r\n\r\n", garbage, 400},
      {"no length", "PUT /api/upload HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", {}, 411},
      {"too large", "PUT /api/upload HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n", {}, 413},
      {"unknown page", "GET /api/../../etc/passwd HTTP/1.1\r\n\r\n", {}, 404},
  };
  // Each refused request must carry its own code, the status "error" and an "errormessage" member.
  for (const auto &c : refused) {
    SCOPED_TRACE(c.what);
    r = http(port, c.head, c.body);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(status(r.body), "error");
    EXPECT_NE(r.body.find("errormessage"), std::string::npos);
  }
  // Still the last solve's result: nothing refused replaced it.
  EXPECT_EQ(status(http(port, "GET /api/status HTTP/1.1\r\n\r\n").body), "done");

  // Random bytes under a path-like name are still taken with 200; the failure shows up only in the
  // polled status.
  r = upload(port, garbage, "", "../../evil.fits");
  ASSERT_EQ(r.code, 200);
  const std::string failed = wait_end(port);
  EXPECT_EQ(status(failed), "failed");
  EXPECT_NE(failed.find("Can't read the image"), std::string::npos) << failed;
  service.stop();
}
