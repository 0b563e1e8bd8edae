// SPDX-License-Identifier: Apache-2.0
// The enum name table and the codec helpers' named values, checked against
// the Khronos registry at test time so that no value can drift unseen.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <utility>

#include "DruLogger.h"
#include "tests/diag/registry.h"
#include "tests/kit/gl_tables.h"

namespace {

using kit::kOtherNamed;
using kit::kParamCounts;
using kit::kPixelFormats;
using kit::kPixelTypes;
using kit::kTypeSizes;
using kit::NamedCount;

// Counts the named rows only; the array has one more, the terminator at index kRows.
constexpr int kRows = 996;

struct ListedName {
    std::string name;
    std::optional<unsigned int> value;  // only for names the registry lacks
};

// Yields one row per line that still has a name once everything from '#' on is cut; without a '#',
// find gives npos and substr keeps the whole line. A list that cannot be opened comes back empty,
// which the callers' size assertion catches.
std::vector<ListedName> readNameList() {
    std::ifstream in(DRU_ENUM_NAMES);
    std::vector<ListedName> rows;
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line.substr(0, line.find('#')));
        ListedName row;
        std::string value;
        if (!(fields >> row.name)) continue;
        // Base 0 lets the prefix choose the radix, so 0x10 reads as 16 and 10 as ten.
        if (fields >> value) row.value = static_cast<unsigned int>(std::stoul(value, nullptr, 0));
        rows.push_back(row);
    }
    return rows;
}

// Loads the registry once for the suite and shares it between the tests, which only read it.
// SetUpTestSuite just records the result; the fatal failure in SetUp then keeps each test body
// from running against an empty or half-filled registry.
class EnumRegistryTest : public testing::Test {
protected:
    static void SetUpTestSuite() { loaded_ = registry_.load(DRU_GL_XML, DRU_EGL_DIR); }
    void SetUp() override {
        if (!loaded_)
            FAIL() << "Khronos registry not installed (" DRU_GL_XML ", " DRU_EGL_DIR
                      "): scripts/setup.sh installs khronos-api and libegl-dev";
    }
    static Registry registry_;
    static bool loaded_;
};

Registry EnumRegistryTest::registry_;
bool EnumRegistryTest::loaded_;

TEST(EnumTable, HasTheListedNamesInOrderAndEndsWithTheTerminator) {
    const auto list = readNameList();
    ASSERT_EQ(list.size(), static_cast<size_t>(kRows));
    // The array's real length is checked before any indexing, so the loops up to kRows and the
    // read of the terminator stay in bounds.
    ASSERT_EQ(sizeof gDruUtilsEnums / sizeof gDruUtilsEnums[0], static_cast<size_t>(kRows + 1));
    for (int i = 0; i < kRows; ++i) {
        // Must come before the comparison below, which reads the name as a C string against a
        // std::string and cannot take null.
        ASSERT_NE(gDruUtilsEnums[i].name, nullptr) << "row " << i;
        EXPECT_EQ(gDruUtilsEnums[i].name, list[i].name) << "row " << i;
    }
    EXPECT_EQ(gDruUtilsEnums[kRows].value, 0xFFFFu);
    EXPECT_EQ(gDruUtilsEnums[kRows].name, nullptr);
}

// A name the registry no longer defines must sit inside a run of
// consecutive values, which fixes its value; today only one such name.
TEST_F(EnumRegistryTest, EveryRowHasItsRegistryValue) {
    const auto list = readNameList();
    ASSERT_EQ(list.size(), static_cast<size_t>(kRows));
    std::set<std::string> absent;
    for (int i = 0; i < kRows; ++i) {
        const unsigned int v = gDruUtilsEnums[i].value;
        const auto reg = registry_.value(list[i].name);
        if (reg) {
            EXPECT_EQ(v, *reg) << "row " << i << " " << list[i].name;
            // The list may carry a value only for a name the registry lacks, so a leftover value
            // fails once the registry defines the name.
            EXPECT_FALSE(list[i].value) << list[i].name << " is listed with a value but defined";
            continue;
        }
        absent.insert(list[i].name);
        // The checks below read both neighbours, so the first and last rows cannot be vouched for
        // this way.
        ASSERT_TRUE(i > 0 && i + 1 < kRows) << list[i].name;
        // Example: EGL_PRESERVED_RESOURCES is 0x3030, so the row before must hold 0x302F and the
        // row after 0x3031.
        EXPECT_EQ(v, gDruUtilsEnums[i - 1].value + 1) << list[i].name;
        EXPECT_EQ(v, gDruUtilsEnums[i + 1].value - 1) << list[i].name;
    }
    // Compares the whole set, so the test fails both when another name drops out of the registry
    // and when this one returns.
    EXPECT_EQ(absent, std::set<std::string>{"EGL_PRESERVED_RESOURCES"});
}

// Value groups of the table: first and last row, and the value range of the
// rows that stand in order.
struct Group {
    // Row indices, both inclusive. low is the value at row first; high is that of the last row in
    // the group not named in kOutOfPlace.
    int first, last;
    unsigned int low, high;
};

const Group kGroups[] = {
    {0, 124, 0x0000, 0x0DE1},   {125, 207, 0x1100, 0x2A00}, {208, 313, 0x3000, 0x3339},
    {314, 321, 0x4000, 0x4007}, {322, 381, 0x8000, 0x80E1}, {382, 427, 0x8126, 0x83F3},
    {428, 491, 0x846D, 0x84FF}, {492, 620, 0x8500, 0x85BB}, {621, 645, 0x8622, 0x87FF},
    {646, 722, 0x8800, 0x898F}, {723, 737, 0x8A11, 0x8A3B}, {738, 810, 0x8B30, 0x8BDC},
    {811, 872, 0x8C00, 0x8CEF}, {873, 917, 0x8D00, 0x8DFD}, {918, 936, 0x8E22, 0x8FC4},
    {937, 954, 0x90DD, 0x91BF}, {955, 995, 0x9250, 0x93DD},
};

// The rows that stand out of ascending order, with their values.
const std::pair<int, unsigned int> kOutOfPlace[] = {
    {306, 0x3140}, {403, 0x821D}, {411, 0x82DA}, {423, 0x8C43}, {424, 0x8C4C},
    {425, 0x8C4D}, {426, 0x8C4E}, {427, 0x8C4F}, {725, 0x8A4F}, {735, 0x8A40},
    {939, 0x911A}, {950, 0x9122}, {951, 0x912F},
};

TEST(EnumTable, AscendsExceptTheOutOfPlaceRows) {
    std::set<int> outOfPlace;
    for (const auto& [row, value] : kOutOfPlace) {
        EXPECT_EQ(gDruUtilsEnums[row].value, value) << "row " << row;
        outOfPlace.insert(row);
    }
    // With the listed rows taken out, the remaining values must rise strictly across the whole
    // table, group borders included. Row 310 stays in, so 0x3140 has its ordered place there while
    // its twin at row 306 is left out.
    std::vector<int> inPlace;
    for (int i = 0; i < kRows; ++i) {
        if (!outOfPlace.count(i)) inPlace.push_back(i);
    }
    for (size_t k = 1; k < inPlace.size(); ++k)
        EXPECT_LT(gDruUtilsEnums[inPlace[k - 1]].value, gDruUtilsEnums[inPlace[k]].value)
            << "rows " << inPlace[k - 1] << ", " << inPlace[k];
    for (const Group& g : kGroups) {
        EXPECT_EQ(gDruUtilsEnums[g.first].value, g.low) << "group from row " << g.first;
        int last = g.last;
        // Steps back over out-of-place rows at the group's end. For {382, 427} rows 427 down to
        // 423 are all listed, so last becomes 422, the row that must hold 0x83F3.
        while (outOfPlace.count(last))
            --last;
        EXPECT_EQ(gDruUtilsEnums[last].value, g.high) << "group from row " << g.first;
    }
    // Covers the out-of-place rows too, which the ordering check skips, and so keeps every named
    // row below the terminator's 0xFFFF.
    for (int i = 0; i < kRows; ++i)
        EXPECT_LE(gDruUtilsEnums[i].value, 0x93DDu) << "row " << i;
}

TEST(EnumTable, OnlyEglNativeBufferAndroidIsDuplicated) {
    // Rows are pushed in index order, so each list is ascending and can be compared with {306,
    // 310} directly.
    std::map<unsigned int, std::vector<int>> rowsOf;
    for (int i = 0; i < kRows; ++i)
        rowsOf[gDruUtilsEnums[i].value].push_back(i);
    for (const auto& [value, rows] : rowsOf) {
        if (value == 0x3140)
            EXPECT_EQ(rows, (std::vector<int>{306, 310}));
        else
            EXPECT_EQ(rows.size(), 1u) << std::hex << value;
    }
    EXPECT_STREQ(gDruUtilsEnums[306].name, "EGL_NATIVE_BUFFER_ANDROID");
    EXPECT_STREQ(gDruUtilsEnums[310].name, "EGL_NATIVE_BUFFER_ANDROID");
}

// The named values the codec helpers' tests use agree with the registry.
TEST_F(EnumRegistryTest, CodecHelperTablesMatchTheRegistry) {
    // The arrays are copied into vectors so that tables of different lengths fit one loop.
    const std::pair<const char*, std::vector<NamedCount>> tables[] = {
        {"type sizes", {std::begin(kTypeSizes), std::end(kTypeSizes)}},
        {"parameter counts", {std::begin(kParamCounts), std::end(kParamCounts)}},
        {"pixel types", {std::begin(kPixelTypes), std::end(kPixelTypes)}},
        {"pixel formats", {std::begin(kPixelFormats), std::end(kPixelFormats)}},
        {"other values", {std::begin(kOtherNamed), std::end(kOtherNamed)}},
    };
    for (const auto& [table, rows] : tables) {
        for (const NamedCount& row : rows) {
            const auto reg = registry_.value(row.name);
            // A missing name ends the whole test, since *reg below needs a value; a wrong value is
            // reported and the loop goes on.
            ASSERT_TRUE(reg) << table << ": " << row.name << " not in the registry";
            EXPECT_EQ(row.value, *reg) << table << ": " << row.name;
        }
    }
}

}  // namespace
