// ParamList: head insertion, the add-if-absent rule and byte-exact keys.
#include "filter/param_list.h"

#include <gtest/gtest.h>
#include <string>

namespace {

// Passes the value's length plus one as its size, so the terminator is stored too: "3" gets size
// 2.
void add(ParamList &list, const char *key, const std::string &value, bool always) {
    param_list_add(list, key, value.c_str(), static_cast<int32_t>(value.size() + 1), always);
}

// With always set, each add goes to the head even for an existing key, so three adds make three
// nodes, newest first.
TEST(FilterParamList, NewestNodeIsTheHead) {
    ParamList list = nullptr;
    EXPECT_EQ(param_list_count(list), 0);
    EXPECT_EQ(param_list_find(list, "A"), nullptr);
    add(list, "A", "1", true);
    add(list, "B", "2", true);
    add(list, "A", "3", true);
    ASSERT_EQ(param_list_count(list), 3);
    EXPECT_STREQ(list->key, "A");
    EXPECT_STREQ(list->value, "3");
    EXPECT_EQ(list->size, 2);
    EXPECT_STREQ(list->next->key, "B");
    EXPECT_STREQ(list->next->next->value, "1");
    EXPECT_STREQ(param_list_find(list, "A"), "3") << "the head-most node wins";
    param_list_free(list);
    // Freeing empties the caller's list, and freeing an empty list again must do nothing.
    EXPECT_EQ(list, nullptr);
    param_list_free(list);
}

// With always unset an add is skipped only when a node has the same key bytes, so "pagesize" and
// "PageSize " (trailing blank) are new keys.
TEST(FilterParamList, AddIfAbsentComparesBytesExactly) {
    ParamList list = nullptr;
    add(list, "PageSize", "A4", false);
    add(list, "PageSize", "Letter", false);
    add(list, "pagesize", "Legal", false);
    add(list, "PageSize ", "B5", false);
    EXPECT_EQ(param_list_count(list), 3);
    EXPECT_STREQ(param_list_find(list, "PageSize"), "A4");
    EXPECT_STREQ(param_list_find(list, "pagesize"), "Legal");
    EXPECT_EQ(param_list_find(list, "Page"), nullptr);
    param_list_free(list);
}

// The size, not the first NUL, decides how many value bytes are kept; an empty key is accepted.
TEST(FilterParamList, KeepsValueBytesAfterANul) {
    ParamList list = nullptr;
    const char value[] = {'a', '\0', 'b', '\0'};
    param_list_add(list, "", value, sizeof value, true);
    ASSERT_EQ(param_list_count(list), 1);
    EXPECT_STREQ(list->key, "");
    EXPECT_EQ(list->size, 4);
    EXPECT_EQ(std::string(list->value, 4), std::string(value, 4));
    param_list_free(list);
}

}  // namespace
