// The real check: a camera simulator frame taken where the mount simulator points solves with
// astrometry.net at the mount's coordinates.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "BusClient.h"
#include "BusFixture.h"

namespace fs = std::filesystem;

namespace {

// Returns the command's standard output, which includes stderr only where the command redirects
// it. The result is empty if popen fails.
std::string run(const std::string &cmd) {
  std::string out;
  if (FILE *p = popen(cmd.c_str(), "r")) {
    char buf[512];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  return out;
}

double wcs_value(const std::string &info, const std::string &key) {
  auto at = info.find("\n" + key + " ");
  // The key must begin a line and be followed by a space. at points at the "\n", so key.size() + 2
  // skips the newline, the key and the space. Returns NAN when the key is absent; the caller
  // prepends "\n" so the first line can match.
  return at == std::string::npos ? NAN : std::atof(info.c_str() + at + key.size() + 2);
}

} // namespace

class SolveFieldTest : public DriverTest {};

TEST_F(SolveFieldTest, CameraFrameSolvesAtTheMountsCoordinates) {
  // The test is skipped, not failed, when solve-field is absent.
  if (run("command -v solve-field").empty()) GTEST_SKIP() << "astrometry.net is not installed";
  load("indigo_mount_simulator");
  load("indigo_ccd_simulator");
  velmora::test::BusClient client;
  const std::string mount = "Mount Simulator", camera = "CCD Imager Simulator";
  ASSERT_TRUE(client.connect(mount));
  ASSERT_TRUE(client.connect(camera));

  // A field near where the mount starts, so the slew is short: 0.3 h east, 4 degrees north.
  ASSERT_TRUE(client.wait_has(mount, "MOUNT_EQUATORIAL_COORDINATES"));
  // The target is 0.3 h east with RA wrapped at 24, and 4 degrees north.
  double ra = std::fmod(client.number(mount, "MOUNT_EQUATORIAL_COORDINATES", "RA") + 0.3, 24.0);
  double dec = client.number(mount, "MOUNT_EQUATORIAL_COORDINATES", "DEC") + 4;
  int n = client.updates(mount, "MOUNT_EQUATORIAL_COORDINATES");
  client.numbers(mount, "MOUNT_EQUATORIAL_COORDINATES", {{"RA", ra}, {"DEC", dec}});
  ASSERT_TRUE(client.until([&] {
    return client.updates(mount, "MOUNT_EQUATORIAL_COORDINATES") > n &&
           client.state(mount, "MOUNT_EQUATORIAL_COORDINATES") == INDIGO_OK_STATE;
  }));

  // 1600 x 5.2 um at 100 mm: a 4.8 x 3.6 degree field.
  client.numbers(camera, "CCD_LENS", {{"APERTURE", 5}, {"FOCAL_LENGTH", 10}});
  client.numbers(camera, "CCD_EXPOSURE", {{"EXPOSURE", 2}});
  ASSERT_TRUE(client.wait_state(camera, "CCD_EXPOSURE", INDIGO_BUSY_STATE));
  ASSERT_TRUE(client.wait_state(camera, "CCD_EXPOSURE", INDIGO_OK_STATE));
  auto blobs = client.blobs(camera, "CCD_IMAGE");
  // A fresh client has seen no earlier frames, so exactly one image is expected.
  ASSERT_EQ(blobs.size(), 1u);

  // The directory is named by process id so concurrent runs do not clash; it is cleared first.
  fs::path dir = fs::temp_directory_path() / ("velmora_solve_" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "tmp");
  std::ofstream(dir / "frame.fits", std::ios::binary)
      .write(reinterpret_cast<const char *>(blobs[0].second.data()), std::streamsize(blobs[0].second.size()));
  char cmd[2048];
  // The position hint is given in degrees (ra * 15 turns hours into degrees) with an 8 degree
  // search radius, and the scale is bounded to 9–12.5 arcsec per pixel. Only the WCS output file
  // is kept.
  std::snprintf(cmd, sizeof cmd,
                "cd '%s' && solve-field --no-plots --overwrite --temp-dir '%s/tmp' --dir '%s' --new-fits none "
                "--index-xyls none --axy none --match none --rdls none --corr none --solved none --wcs '%s/frame.wcs' "
                "--scale-units arcsecperpix --scale-low 9 --scale-high 12.5 --ra %.6f --dec %.6f --radius 8 "
                "--downsample 2 --cpulimit 60 frame.fits 2>&1",
                dir.c_str(), dir.c_str(), dir.c_str(), dir.c_str(), ra * 15, dec);
  std::string log = run(cmd);
  ASSERT_TRUE(fs::exists(dir / "frame.wcs")) << log;
  std::string info = "\n" + run("wcsinfo '" + (dir / "frame.wcs").string() + "'");
  double ra_c = wcs_value(info, "ra_center"), dec_c = wcs_value(info, "dec_center");
  // std::remainder wraps the RA difference into [-180, 180]. Scaling by cos(dec) turns it into
  // true sky distance: at dec 60, a 0.02 degree RA difference is 0.01 degree. hypot * 60 must come
  // out under one arcminute.
  double dra = std::remainder(ra_c - ra * 15, 360.0) * std::cos(dec * M_PI / 180);
  EXPECT_LT(std::hypot(dra, dec_c - dec) * 60, 1.0) << "solved at " << ra_c << " " << dec_c;
  fs::remove_all(dir);
}
