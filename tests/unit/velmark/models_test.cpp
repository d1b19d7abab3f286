// The custom-prompt model and the parts of the import that need no server: upload names, random tags.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "zendra/web/errors.hpp"
#include "zendra_vantel/velmark/api/velmark.hpp"
#include "zendra_vantel/velmark/curd/velmark.hpp"
#include "zendra_vantel/velmark/models/brelvin.hpp"

namespace zendra_vantel::velmark {
namespace {

using models::brelvin::enum_values;
using models::brelvin::VelmarkInfo;
using models::brelvin::VelmarkTypeEnum;
using zendra::Json;

TEST(VelmarkModel, TypesAndTransferObjectDefaults) {
    // The vectors are compared element by element, so the order of the enumeration's values is
    // checked along with their spelling.
    EXPECT_EQ(enum_values<VelmarkTypeEnum>(),
              (std::vector<std::string>{"GENERATE_SQL", "ANALYSIS", "PREDICT_DATA"}));
    EXPECT_EQ(models::brelvin::type_of("ANALYSIS"), VelmarkTypeEnum::ANALYSIS);
    // The lookup is case-sensitive: the lower-case spelling gives an empty result, not an
    // exception.
    EXPECT_FALSE(models::brelvin::type_of("analysis"));

    // Parsing accepts an object without any key, and dump() still writes all nine, so an absent
    // field reaches a client as null, false or an empty list.
    const Json empty = VelmarkInfo::from_json(Json::object()).dump();
    EXPECT_EQ(empty, (Json{{"id", nullptr},
                           {"oid", nullptr},
                           {"type", nullptr},
                           {"create_time", nullptr},
                           {"name", nullptr},
                           {"prompt", nullptr},
                           {"specific_ds", false},
                           {"datasource_ids", Json::array()},
                           {"datasource_names", Json::array()}}));
    EXPECT_THROW(VelmarkInfo::from_json({{"type", "SUMMARY"}}), zendra::web::RequestValidationError);
    // Each object has its own lists.
    VelmarkInfo a;
    VelmarkInfo b;
    a.datasource_names.mut()->push_back("x");
    EXPECT_TRUE(b.datasource_names.get()->empty());
}

TEST(VelmarkImport, UploadNamesKeepOnlyASafeLastComponent) {
    struct Case {
        std::string sent, stem, extension;
    };
    // The stem ends at the first dot of the last path component, the extension starts after its
    // last one: "my.prompts.xlsx" gives "my" and "xlsx". Both slash kinds separate components, and
    // control characters are dropped, not replaced.
    const std::vector<Case> cases{
        {"Prompts.XLSX", "Prompts", "XLSX"},
        {"my.prompts.xlsx", "my", "xlsx"},
        {".xlsx", "", "xlsx"},
        {"sub/prompts.xlsx", "prompts", "xlsx"},
        {"..\\..\\windows\\evil.xls", "evil", "xls"},
        {"C:evil.xlsx", "evil", "xlsx"},
        {"/etc/../passwd.xlsx", "passwd", "xlsx"},
        {"tab\there\x01\x7f.xlsx", "tabhere", "xlsx"},
        {"line\nbreak/../x.xlsx", "x", "xlsx"},
    };
    for (const auto& c : cases) {
        const auto name = api::velmark::upload_name(c.sent);
        EXPECT_EQ(name.stem, c.stem) << c.sent;
        EXPECT_EQ(name.extension, c.extension) << c.sent;
    }
    std::string long_stem;
    // 200 characters make 600 bytes, well over the 120 bytes a stem may keep.
    for (int i = 0; i < 200; ++i)
        long_stem += "提";  // three bytes each
    const auto cut = api::velmark::upload_name(long_stem + ".xlsx");
    EXPECT_LE(cut.stem.size(), 120u);
    EXPECT_EQ(cut.stem.size() % 3, 0u) << "cut on a character boundary";
    EXPECT_EQ(cut.stem, long_stem.substr(0, cut.stem.size()));
}

TEST(VelmarkImport, RandomTagsAreTenHexDigits) {
    // A repeated tag would fold into one entry, so a final size of 200 proves them all different.
    // With evenly drawn digits, 19,900 pairs over 16^10 values make a chance repeat about 2 in 100
    // million.
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string tag = api::velmark::random_tag();
        EXPECT_EQ(tag.size(), 10u);
        EXPECT_TRUE(std::all_of(tag.begin(), tag.end(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        })) << tag;
        seen.insert(tag);
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST(VelmarkImport, JoinKeepsEmptyParts) {
    using curd::velmark::join;
    // An empty part keeps its separators: three separators for four parts.
    EXPECT_EQ(join({"a", "b", "", "c"}, ", "), "a, b, , c");
    EXPECT_EQ(join({"", "x"}, ", "), ", x");
    EXPECT_EQ(join({}, ", "), "");
}

TEST(VelmarkImport, StripRemovesUnicodeWhiteSpace) {
    using curd::velmark::strip;
    EXPECT_EQ(strip(" \t a b \r\n"), "a b");
    EXPECT_EQ(strip("\u3000名称\u00a0"), "名称");
    EXPECT_EQ(strip("\u2003 \u2003"), "");
    EXPECT_EQ(strip("x\u3000y"), "x\u3000y");
    // Two- and three-byte spaces at either end, and texts ending in look-alike bytes that are not spaces.
    EXPECT_EQ(strip("\u1680\u0085a\u205f\u2029"), "a");
    EXPECT_EQ(strip("\u00a0"), "");
    // U+00A1 is C2 A1 and the no-break space C2 A0: comparing the lead byte alone would cut a real
    // character.
    EXPECT_EQ(strip("名\u00a1"), "名\u00a1");
    // The same for three bytes: U+3001 differs from the space U+3000 in its last byte only.
    EXPECT_EQ(strip("\u3001名\u2030"), "\u3001名\u2030");
}

}  // namespace
}  // namespace zendra_vantel::velmark
