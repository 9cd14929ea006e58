/*
 * Unit tests of the property helpers, run without attaching anything to the bus. They cover switch
 * rules, copying values and targets between properties, text values longer than the inline buffer,
 * sorting items by label, filter matching, resizing, and reusing an allocation for another type.
 * The switches helper builds a switch property with items named "A", "B" and so on, and values
 * reads back their states, so each case can be written as a table of booleans.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "indigo/indigo_bus.h"

namespace {

// Item i is named after the letter 'A' + i, so index 2 is "C".
indigo_property *switches(indigo_rule rule, std::vector<bool> on) {
  auto *p = indigo_init_switch_property(nullptr, "D", "S", "Main", "S", INDIGO_OK_STATE, INDIGO_RW_PERM, rule,
                                        static_cast<int>(on.size()));
  for (size_t i = 0; i < on.size(); i++)
    indigo_init_switch_item(p->items + i, std::string(1, static_cast<char>('A' + i)).c_str(), "", on[i]);
  return p;
}

std::vector<bool> values(const indigo_property *p) {
  std::vector<bool> v;
  for (int i = 0; i < p->count; i++) v.push_back(p->items[i].sw.value);
  return v;
}

}  // namespace

// Under ONE_OF_MANY, turning on an item turns off the others, and turning off the only item that
// is on is ignored. AT_MOST_ONE allows all items to be off, and ANY_OF_MANY sets each item on its
// own.
TEST(PropertyTest, SetSwitchHonoursTheRule) {
  struct Case {
    indigo_rule rule;
    std::vector<bool> before;
    int item;
    bool value;
    std::vector<bool> after;
  };
  const Case cases[] = {
      {INDIGO_ONE_OF_MANY_RULE, {true, false, false}, 2, true, {false, false, true}},
      {INDIGO_ONE_OF_MANY_RULE, {true, false, false}, 0, false, {true, false, false}},  // keeps exactly one on
      {INDIGO_AT_MOST_ONE_RULE, {true, false, false}, 1, true, {false, true, false}},
      {INDIGO_AT_MOST_ONE_RULE, {true, false, false}, 0, false, {false, false, false}},
      {INDIGO_ANY_OF_MANY_RULE, {true, false, false}, 2, true, {true, false, true}},
      {INDIGO_ANY_OF_MANY_RULE, {true, false, true}, 0, false, {false, false, true}},
  };
  for (const Case &c : cases) {
    auto *p = switches(c.rule, c.before);
    indigo_set_switch(p, p->items + c.item, c.value);
    EXPECT_EQ(values(p), c.after) << "rule " << c.rule << " item " << c.item << " -> " << c.value;
    indigo_release_property(p);
  }
}

TEST(PropertyTest, CopyValuesMatchesItemsByNameAndAppliesTheSwitchRule) {
  auto *target = switches(INDIGO_ONE_OF_MANY_RULE, {true, false, false});
  // A request naming items in another order, with an unknown item.
  auto *request = indigo_init_switch_property(nullptr, "D", "S", "", "", INDIGO_BUSY_STATE, INDIGO_RW_PERM,
                                              INDIGO_ANY_OF_MANY_RULE, 3);
  indigo_init_switch_item(request->items, "A", "", false);
  indigo_init_switch_item(request->items + 1, "X", "", true);
  indigo_init_switch_item(request->items + 2, "C", "", true);
  // Items are matched by name, so "X" is ignored and "C" is turned on. The target's ONE_OF_MANY
  // rule then leaves only C on, and the state is copied from the request as BUSY.
  indigo_property_copy_values(target, request, true);
  EXPECT_EQ(values(target), (std::vector<bool>{false, false, true}));
  EXPECT_EQ(target->state, INDIGO_BUSY_STATE);
  indigo_release_property(request);
  indigo_release_property(target);

  auto *focus = indigo_init_number_property(nullptr, "D", "N", "", "", INDIGO_OK_STATE, INDIGO_RW_PERM, 1);
  indigo_init_number_item(focus->items, "POSITION", "", 0, 100, 1, 50);
  auto *change = indigo_init_number_property(nullptr, "D", "N", "", "", INDIGO_OK_STATE, INDIGO_RW_PERM, 1);
  indigo_init_number_item(change->items, "POSITION", "", 0, 0, 0, 0);
  change->items[0].number.target = 250;
  // The target of 250 lies above the maximum of 100, so the copied value becomes 100.
  indigo_property_copy_targets(focus, change, false);
  EXPECT_EQ(focus->items[0].number.value, 100);  // clamped to the maximum
  indigo_release_property(change);
  indigo_release_property(focus);
}

TEST(PropertyTest, LongTextsAreKeptWholeAndCopied) {
  std::string long_text(3000, 'x');
  long_text += "end";
  auto *p = indigo_init_text_property(nullptr, "D", "T", "", "", INDIGO_OK_STATE, INDIGO_RW_PERM, 2);
  indigo_init_text_item(p->items, "SCRIPT", "Script", "%s", long_text.c_str());
  indigo_init_text_item(p->items + 1, "NAME", "Name", "short %d", 1);
  EXPECT_EQ(indigo_get_text_item_value(p->items), long_text);
  // The 3003-character text is kept whole elsewhere. The inline value holds only INDIGO_VALUE_SIZE
  // - 1 characters, and length counts the terminator, giving 3004.
  EXPECT_EQ(strlen(p->items[0].text.value), INDIGO_VALUE_SIZE - 1u);  // inline part cut to fit
  EXPECT_EQ(p->items[0].text.length, static_cast<long>(long_text.size() + 1));
  EXPECT_STREQ(indigo_get_text_item_value(p->items + 1), "short 1");

  auto *copy = indigo_init_text_property(nullptr, "D", "T", "", "", INDIGO_OK_STATE, INDIGO_RW_PERM, 1);
  indigo_init_text_item(copy->items, "SCRIPT", "Script", "%s", "");
  indigo_property_copy_values(copy, p, false);
  // The original is released before the copy is read, which shows that the copy does not depend on
  // the original's text.
  indigo_release_property(p);  // the copy owns its own text
  EXPECT_EQ(indigo_get_text_item_value(copy->items), long_text);
  // A short value set after a long one must replace the long value completely.
  indigo_set_text_item_value(copy->items, "short again");
  EXPECT_STREQ(indigo_get_text_item_value(copy->items), "short again");
  indigo_release_property(copy);
}

TEST(PropertyTest, SortByLabelMatchAndResize) {
  auto *p = indigo_init_switch_property(nullptr, "Wheel", "FILTERS", "", "", INDIGO_OK_STATE, INDIGO_RW_PERM,
                                        INDIGO_ONE_OF_MANY_RULE, 4);
  const char *labels[] = {"None", "Red", "Blue", "Green"};
  for (int i = 0; i < 4; i++) indigo_init_switch_item(p->items + i, labels[i], labels[i], i == 0);
  // The argument 1 keeps the first item in place and sorts the rest by label: Blue, Green, Red.
  indigo_property_sort_items(p, 1);  // keep "None" first
  EXPECT_STREQ(p->items[0].label, "None");
  EXPECT_STREQ(p->items[1].label, "Blue");
  EXPECT_STREQ(p->items[2].label, "Green");
  EXPECT_STREQ(p->items[3].label, "Red");

  // A filter with an empty device and an empty name matches like no filter at all. Once the
  // property is hidden, it matches nothing, even a null filter.
  auto *filter = indigo_init_text_property(nullptr, "", "", "", "", INDIGO_OK_STATE, INDIGO_RO_PERM, 0);
  EXPECT_TRUE(indigo_property_match(p, nullptr));
  EXPECT_TRUE(indigo_property_match(p, filter));
  strcpy(filter->device, "Wheel");
  strcpy(filter->name, "FILTERS");
  EXPECT_TRUE(indigo_property_match(p, filter));
  strcpy(filter->name, "OTHER");
  EXPECT_FALSE(indigo_property_match(p, filter));
  p->hidden = true;
  EXPECT_FALSE(indigo_property_match(p, nullptr));
  indigo_release_property(filter);

  // Resizing returns the property pointer, which may differ, so it is reassigned. The existing
  // items keep their names, and the new items start with empty names.
  p = indigo_resize_property(p, 600);  // beyond the first allocation
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->count, 600);
  EXPECT_STREQ(p->items[3].name, "Red");
  EXPECT_STREQ(p->items[599].name, "");
  // Passing an existing property reinitialises it in place as a two-item number vector.
  p = indigo_init_number_property(p, "Wheel", "REUSED", "", "", INDIGO_OK_STATE, INDIGO_RW_PERM, 2);
  EXPECT_EQ(p->type, INDIGO_NUMBER_VECTOR);
  EXPECT_EQ(p->count, 2);
  indigo_release_property(p);
}
