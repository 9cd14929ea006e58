// Catalogue arrays as read from the project's sky tables.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "indigo/indigo_cat_data.h"

namespace {

// Loads the star table from two threads at once, then checks the row count, the magnitude limit
// and every field of Sirius.
TEST(Catalogue, StarsFromTheTable) {
  const indigo_star_entry *first = nullptr, *second = nullptr;
  std::thread t([&] { second = indigo_get_star_data(); });  // concurrent first use loads once
  first = indigo_get_star_data();
  t.join();
  // Equal pointers show both callers got the one static table.
  ASSERT_EQ(first, second);
  int n = 0;
  const indigo_star_entry *sirius = nullptr, *polaris = nullptr;
  // The walk stops at the zero-hip entry closing the array.
  for (const indigo_star_entry *s = first; s->hip; s++, n++) {
    // Every row must be brighter than magnitude 8.
    EXPECT_LT(s->mag, 8.0);
    if (s->hip == 32349) sirius = s;
    if (s->hip == 11767) polaris = s;
  }
  // The count excludes the terminator.
  EXPECT_EQ(n, 40176);
  ASSERT_NE(sirius, nullptr);
  // RA comes back in hours, the table's degrees divided by 15.
  EXPECT_NEAR(sirius->ra, 101.287155 / 15, 1e-9);
  EXPECT_NEAR(sirius->dec, -16.716116, 1e-9);
  EXPECT_DOUBLE_EQ(sirius->pmra, -546.01);
  EXPECT_DOUBLE_EQ(sirius->pmdec, -1223.07);
  EXPECT_DOUBLE_EQ(sirius->parallax, 379.21);
  EXPECT_DOUBLE_EQ(sirius->rv, -5.5);
  EXPECT_DOUBLE_EQ(sirius->mag, -1.45);
  EXPECT_STREQ(sirius->name, "Sirius");
  EXPECT_STREQ(sirius->designation, "α CMa");
  ASSERT_NE(polaris, nullptr);
  EXPECT_STREQ(polaris->name, "Polaris");
}

TEST(Catalogue, DeepSkyObjectsFromTheTable) {
  int n = 0;
  const indigo_dso_entry *m31 = nullptr, *m40 = nullptr;
  // The walk stops at the entry with a null id.
  for (const indigo_dso_entry *d = indigo_get_dso_data(); d->id; d++, n++) {
    if (!std::strcmp(d->id, "M31")) m31 = d;
    if (!std::strcmp(d->id, "M40")) m40 = d;
  }
  // Row count without the null-id terminator.
  EXPECT_EQ(n, 10831);
  ASSERT_NE(m31, nullptr);
  EXPECT_EQ(m31->type, INDIGO_DSO_GALAXY);
  EXPECT_NEAR(m31->ra, 0.712, 0.001);
  EXPECT_NEAR(m31->dec, 41.27, 0.01);
  EXPECT_GT(m31->major, m31->minor);
  EXPECT_STREQ(m31->name, "Andromeda Galaxy");
  ASSERT_NE(m40, nullptr);  // empty fields: no axes, no other ids
  EXPECT_EQ(m40->major, 0);
  EXPECT_EQ(m40->other_ids, nullptr);
  EXPECT_DOUBLE_EQ(m40->mag, 9.65);
}

}  // namespace
