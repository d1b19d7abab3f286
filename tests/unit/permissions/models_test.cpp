// The permission transfer objects, the field copy and the stored JSON text form, without a database.
#include <gtest/gtest.h>

#include <thread>

#include "zendra/web/errors.hpp"
#include "zendra_vantel/permissions/models/herrimot.hpp"
#include "zendra_vantel/permissions/models/lunqvar.hpp"
#include "zendra_vantel/permissions/utils/utils.hpp"

namespace {

using zendra::Json;
using zendra_vantel::permissions::models::herrimot::Herrimot;
using zendra_vantel::permissions::models::herrimot::RuleDTO;
using zendra_vantel::permissions::models::lunqvar::Lunqvar;
using zendra_vantel::permissions::models::lunqvar::PermissionDTO;
using zendra_vantel::permissions::utils::utils::deepcopy_ignore_extra;
using zendra_vantel::permissions::utils::utils::dumps;
namespace lunqvar = zendra_vantel::permissions::models::lunqvar;
namespace herrimot = zendra_vantel::permissions::models::herrimot;

TEST(PermissionJsonText, IsWrittenLikeTheStandardWriter) {
    // Pairs of a value and its expected text. Non-ASCII characters become UTF-16 escapes: U+1F600
    // lies beyond 16 bits and takes the pair d83d, de00, while U+00E9 takes one escape. A slash
    // stays bare, but 0x7f is escaped although JSON would allow it raw. Object keys keep their
    // input order, b before a.
    const std::pair<Json, std::string> cases[] = {
        {Json::array({3, 5}), "[3, 5]"},
        {Json::array(), "[]"},
        {Json::object(), "{}"},
        {Json::parse(R"({"b": 1, "a": [true, false, null]})"), R"({"b": 1, "a": [true, false, null]})"},
        {Json::parse(R"({"a": "中"})"), R"({"a": "\u4e2d"})"},
        {"😀é", R"("\ud83d\ude00\u00e9")"},
        {"q\"b\\s/\n\r\t\b\f\x01\x7f~", "\"q\\\"b\\\\s/\\n\\r\\t\\b\\f\\u0001\\u007f~\""},
        {Json::array({1e-05, 1.0, 2.5, -7, 1e16}), "[1e-05, 1.0, 2.5, -7, 1e+16]"},
        {Json::parse("18446744073709551615"), "18446744073709551615"},
        // Bytes that start no well-formed sequence: one U+FFFD each.
        {std::string("a\xC3"), R"("a\ufffd")"},
        {std::string("\xE0\x80\x80\xED\xA0\x80z"), R"("\ufffd\ufffd\ufffd\ufffd\ufffd\ufffdz")"},
    };
    for (const auto& [value, text] : cases)
        EXPECT_EQ(dumps(value), text) << value.dump();
}

// The creation default is read once, when the model is loaded, so two objects built at different
// moments carry the same time.
TEST(PermissionTransferObjects, DefaultsAreFilledAndTheCreationDefaultIsTheLoadInstant) {
    const auto p = PermissionDTO::from_json(Json::object());
    // Long enough that a default taken at each call would give two different times.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const auto later = PermissionDTO::from_json(Json::object());
    // The whole dump is compared, so a field added to the transfer object must be added here too.
    EXPECT_EQ(p.dump(), Json::parse(R"({"id": null, "name": null, "enable": true, "auth_target_type": "user",
        "auth_target_id": null, "type": "row", "ds_id": null, "table_id": null, "expression_tree": "{}",
        "permissions": "[]", "white_list_user": "[]", "create_time": ")" +
                                    lunqvar::loaded_at().iso() + R"(", "tree": null, "permission_list": [],
        "ds_name": null, "table_name": null})"));
    EXPECT_EQ(*later.create_time, *p.create_time);

    const auto r = RuleDTO::from_json(Json::object());
    EXPECT_EQ(r.dump(),
              Json::parse(R"({"id": null, "oid": null, "enable": true, "name": "", "description": "",
        "permission_list": "[]", "user_list": "[]", "white_list_user": "[]", "create_time": ")" +
                          herrimot::loaded_at().iso() + R"(", "permissions": [], "users": []})"));
    // The time expected for rules comes from their own model, which has its own load instant, not
    // earlier than the one for records.
    EXPECT_LE(lunqvar::loaded_at(), herrimot::loaded_at());

    // Request parts: tree items unchecked, column items with their defaults, a record without keys.
    const auto rule = RuleDTO::from_json(Json::parse(R"({"users": [1, "u", {"k": []}], "permissions": [
        {"tree": {"items": [{"any": 1}, 2, "x"]}, "permission_list": [{"field_id": 4}, {}]}, {}]})"));
    EXPECT_EQ(rule.users->json, Json::parse(R"([1, "u", {"k": []}])"));
    ASSERT_EQ(rule.permissions->size(), 2u);
    const auto& first = rule.permissions->front();
    // The missing logic is filled with an empty text, while the items come through as sent.
    EXPECT_EQ(first.tree->json, Json::parse(R"({"logic": "", "items": [{"any": 1}, 2, "x"]})"));
    EXPECT_EQ(first.permission_list->json,
              Json::parse(R"([{"field_id": 4, "enable": true}, {"field_id": null, "enable": true}])"));
    // The second permission was an empty object and still gets the default type.
    EXPECT_EQ(rule.permissions->back().type.get(), "row");
    // Items may take any form, but logic must be a text.
    EXPECT_THROW(PermissionDTO::from_json(Json::parse(R"({"tree": {"logic": 3}})")),
                 zendra::web::RequestValidationError);
}

TEST(PermissionCopy, MovesSharedFieldsAsSetFieldsAndRefusesWhatTheTargetCannotHold) {
    auto item = PermissionDTO::from_json(Json::parse(R"({"id": 9, "name": "n", "ds_name": "skipped"})"));
    Lunqvar record;
    deepcopy_ignore_extra(item, record);
    // The dump above has 16 keys. The record shares 12 of them; tree, permission_list, ds_name and
    // table_name exist on the transfer object alone and are skipped.
    EXPECT_EQ(record.fields_set().size(), 12u) << "every shared field, defaults included, becomes set";
    EXPECT_EQ(record.dump()["id"], 9);
    EXPECT_EQ(record.dump()["type"], "row");
    EXPECT_EQ(record.dump()["create_time"], lunqvar::loaded_at().iso());

    Herrimot row;
    row.name = "r";  // description, lists and time left null
    RuleDTO dto;
    // The null description has no place in a transfer object whose default is an empty text, so
    // the copy throws instead of filling in the default.
    EXPECT_THROW(deepcopy_ignore_extra(row, dto), zendra::ValueError);

    auto big = RuleDTO::from_json(Json::parse(R"({"id": 4294967296})"));
    Herrimot target;
    // 4294967296 is 2 to the 32nd, past the largest signed 32-bit value, 2147483647. The transfer
    // object accepts it, so the range check falls to the copy.
    EXPECT_THROW(deepcopy_ignore_extra(big, target), zendra::ValueError) << "a rule id is 32-bit";
}

}  // namespace
