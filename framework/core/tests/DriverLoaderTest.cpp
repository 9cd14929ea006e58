/*
 * Tests loading and removing driver plug-ins. The fixture creates a temporary directory for each
 * process holding a copy of the test driver, the same library under another name, a text file, an
 * empty file, and two bare ELF headers for a foreign CPU and for a 32-bit build. It then points
 * VELMORA_DRIVER_DIR at that directory. The tests check that loading, duplicate loading, removing
 * and reloading behave as expected, and that every bad file fails with a specific result and a
 * null entry.
 */
#include <elf.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "BusFixture.h"
#include "BusClient.h"

namespace fs = std::filesystem;

// Loads from a temporary driver directory holding a copy of the test plug-in and broken files.
class DriverLoaderTest : public BusTest {
 protected:
  void SetUp() override {
    BusTest::SetUp();
    // The process id in the directory name keeps parallel test runs from sharing files.
    dir = fs::temp_directory_path() / ("velmora-drivers-" + std::to_string(getpid()));
    fs::create_directories(dir);
    fs::copy_file(fs::path(VELMORA_TEST_DRIVER_DIR) / "velmora_test_driver.so", dir / "velmora_test_driver.so",
                  fs::copy_options::overwrite_existing);
    // The same library under another name has no entry point of that name.
    fs::copy_file(dir / "velmora_test_driver.so", dir / "no_entry.so", fs::copy_options::overwrite_existing);
    std::ofstream(dir / "garbage.so") << "this is not a library";
    std::ofstream(dir / "empty.so");
    // Picks whichever 64-bit machine type differs from the host, so the file is always foreign to
    // it.
    write_elf("other_cpu.so", ELFCLASS64, EM_AARCH64 == host() ? EM_X86_64 : EM_AARCH64);
    write_elf("other_width.so", ELFCLASS32, EM_386);
    setenv("VELMORA_DRIVER_DIR", dir.c_str(), 1);
  }
  void TearDown() override {
    BusTest::TearDown();
    // The environment variable is cleared after the base teardown, and the directory is then
    // removed.
    unsetenv("VELMORA_DRIVER_DIR");
    fs::remove_all(dir);
  }
  static uint16_t host() {
#if defined(__aarch64__)
    return EM_AARCH64;
#else
    return EM_X86_64;
#endif
  }
  // Writes only a 64-byte header: magic, class, little-endian data and version in the ident bytes,
  // ET_DYN at offset 16, and the machine at offset 18, low byte first to match ELFDATA2LSB.
  void write_elf(const char *name, unsigned char elf_class, uint16_t machine) {
    unsigned char header[64] = {0x7f, 'E', 'L', 'F', elf_class, ELFDATA2LSB, EV_CURRENT};
    header[16] = ET_DYN;
    header[18] = machine & 0xff;
    header[19] = machine >> 8;
    std::ofstream(dir / name, std::ios::binary).write(reinterpret_cast<char *>(header), sizeof header);
  }
  fs::path dir;
};

// After loading, a client sees the driver's device define its property, and a second load returns
// INDIGO_DUPLICATED with the same entry. Removing the driver deletes the property, and removing it
// again fails. Reloading hands back the same entry pointer.
TEST_F(DriverLoaderTest, LoadsOnceRemovesAndLoadsAgain) {
  EXPECT_EQ(fs::path(indigo_driver_directory()), dir);
  velmora::test::BusClient client("client", {.attach = false});
  indigo_attach_client(&client.client);

  indigo_driver_entry *entry = nullptr;
  ASSERT_EQ(indigo_load_driver("velmora_test_driver", true, &entry), INDIGO_OK);
  ASSERT_NE(entry, nullptr);
  EXPECT_STREQ(entry->description, "Loader test driver");
  EXPECT_TRUE(entry->initialized);
  EXPECT_EQ(client.take_events(), (std::vector<std::string>{"define Loader Test Device.VALUE"}));
  EXPECT_EQ(indigo_find_driver("velmora_test_driver"), entry);

  indigo_driver_entry *again = nullptr;
  EXPECT_EQ(indigo_load_driver("velmora_test_driver", true, &again), INDIGO_DUPLICATED);
  EXPECT_EQ(again, entry);

  EXPECT_EQ(indigo_remove_driver(entry), INDIGO_OK);
  EXPECT_EQ(client.take_events(), (std::vector<std::string>{"delete Loader Test Device.VALUE"}));
  EXPECT_EQ(indigo_find_driver("velmora_test_driver"), nullptr);
  EXPECT_NE(indigo_remove_driver(entry), INDIGO_OK);

  ASSERT_EQ(indigo_load_driver("velmora_test_driver", true, &again), INDIGO_OK);
  EXPECT_EQ(again, entry);  // entries are stable
  EXPECT_EQ(indigo_remove_driver(entry), INDIGO_OK);
}

TEST_F(DriverLoaderTest, BadFilesFailWithoutCrashing) {
  struct Case {
    const char *name;
    indigo_result expected;
  };
  const Case cases[] = {
      {"missing", INDIGO_NOT_FOUND},          {"garbage", INDIGO_FAILED},
      {"empty", INDIGO_FAILED},               {"no_entry", INDIGO_FAILED},
      {"other_cpu", INDIGO_UNSUPPORTED_ARCH}, {"other_width", INDIGO_UNSUPPORTED_ARCH},
      {"../velmora_test_driver", INDIGO_FAILED}, {"", INDIGO_FAILED},
  };
  for (const Case &c : cases) {
    // The entry starts as a non-null dummy so the test can check that every failing load writes
    // null into it.
    indigo_driver_entry *entry = reinterpret_cast<indigo_driver_entry *>(1);
    EXPECT_EQ(indigo_load_driver(c.name, true, &entry), c.expected) << c.name;
    EXPECT_EQ(entry, nullptr) << c.name;
  }
  // Expects zero registered drivers afterwards, so none of the failed loads remains listed.
  EXPECT_EQ(indigo_get_drivers(nullptr, 0), 0);
}
