#pragma once

// Models and migration steps that the database tests declare, the way a module of the system would.

#include <array>
#include <string_view>
#include <utility>

#include "zendra/common/core/db.hpp"
#include "zendra/common/core/migrations.hpp"
#include "zendra/common/core/model.hpp"

namespace zendra::testing::dbsuite {

using namespace zendra::common::core::model;
using namespace zendra::common::core::db;
namespace mig = zendra::common::core::migrations;

enum class Mood { calm, busy };

}  // namespace zendra::testing::dbsuite

template <>
struct zendra::common::core::model::EnumMembers<zendra::testing::dbsuite::Mood> {
    static constexpr std::array<std::pair<zendra::testing::dbsuite::Mood, std::string_view>, 2> list{
        {{zendra::testing::dbsuite::Mood::calm, "CALM"}, {zendra::testing::dbsuite::Mood::busy, "BUSY"}}};
};

namespace zendra::testing::dbsuite {

struct Note : Model<Note> {
    Field<std::optional<std::int64_t>> id;
    Field<std::optional<std::string>> title;
    Field<bool> done{false};
    Field<std::optional<std::int64_t>> owner;
    Field<std::optional<std::int32_t>> rank;
    Field<std::optional<Mood>> mood;
    Field<std::optional<std::string>> body;
    Field<Json> doc;
    Field<std::optional<DateTime>> created;
    Field<std::optional<std::vector<std::int64_t>>> refs{std::vector<std::int64_t>{}};

    static Schema<Note> declare() {
        return {"note",
                {column(&Note::id, "id", identity64()), column(&Note::title, "title", varchar(16)),
                 column(&Note::done, "done", boolean().not_null().default_on_insert(false)),
                 column(&Note::owner, "owner", int64().default_on_insert(1)),
                 column(&Note::rank, "rank", int32()), column(&Note::mood, "mood", enumeration(8)),
                 column(&Note::body, "body", text()), column(&Note::doc, "doc", json()),
                 column(&Note::created, "created", datetime()), column(&Note::refs, "refs", json())}};
    }
};

// A 32-bit identity and a required name.
struct Tag : Model<Tag> {
    Field<std::optional<std::int32_t>> id;
    Field<std::optional<std::string>> name;

    static Schema<Tag> declare() {
        return {"tag",
                {column(&Tag::id, "id", identity32()), column(&Tag::name, "name", varchar(32).not_null())}};
    }
};

inline std::vector<mig::Migration> steps_v1() {
    return {{1, "create note", [](Backend b) { return mig::create_table(Note::table(), b); }}};
}

inline std::vector<mig::Migration> steps_v2() {
    auto steps = steps_v1();
    steps.push_back({2, "create tag", [](Backend b) { return mig::create_table(Tag::table(), b); }});
    steps.push_back(mig::sql_step(3, "tag name index", {"CREATE INDEX tag_name ON tag (name)"},
                                  {"CREATE INDEX tag_name ON tag (name)"}));
    return steps;
}

// Order-insensitive comparison of JSON objects (JSONB keeps keys in its own order).
inline nlohmann::json plain(const Json& j) {
    return nlohmann::json::parse(j.dump());
}

}  // namespace zendra::testing::dbsuite
