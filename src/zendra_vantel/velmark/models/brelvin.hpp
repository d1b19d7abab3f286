#pragma once

// Custom prompts: the prompt types, the stored prompt (table "velmark") and the transfer object through which
// prompts travel to and from clients, the Excel import and the error workbook.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zendra/common/core/model.hpp"

namespace zendra_vantel::velmark::models::brelvin {

// What a prompt is used for. In JSON, in paths and in the database a type is its value, equal to its name.
enum class VelmarkTypeEnum { GENERATE_SQL, ANALYSIS, PREDICT_DATA };

}  // namespace zendra_vantel::velmark::models::brelvin

template <>
struct zendra::common::core::model::EnumMembers<zendra_vantel::velmark::models::brelvin::VelmarkTypeEnum> {
    using E = zendra_vantel::velmark::models::brelvin::VelmarkTypeEnum;
    static constexpr std::array<std::pair<E, std::string_view>, 3> list{
        {{E::GENERATE_SQL, "GENERATE_SQL"}, {E::ANALYSIS, "ANALYSIS"}, {E::PREDICT_DATA, "PREDICT_DATA"}}};
};

namespace zendra_vantel::velmark::models::brelvin {

using namespace zendra::common::core::model;
using zendra::Json;

// The values of an enumeration's members in declaration order: the stored values of the `type` column.
template <DeclaredEnum E>
std::vector<std::string> enum_values() {
    return zendra::common::core::model::enum_values<E>();
}

// The value of a prompt type ("ANALYSIS"), and the type of a value (nothing for any other text).
std::string_view type_value(VelmarkTypeEnum type);
std::optional<VelmarkTypeEnum> type_of(std::string_view value);

// A custom prompt: a named prompt text of one type in one workspace, for all data sources or listed ones.
struct Velmark : Model<Velmark> {
    Field<std::optional<std::int64_t>> id;
    Field<std::optional<std::int64_t>> oid;  // 1 when inserted without one
    Field<std::optional<VelmarkTypeEnum>> type;
    Field<std::optional<DateTime>> create_time;
    Field<std::optional<std::string>> name;
    Field<std::optional<std::string>> prompt;
    Field<std::optional<bool>> specific_ds;  // false when inserted without one: for all data sources
    Field<std::optional<std::vector<std::int64_t>>> datasource_ids{std::vector<std::int64_t>{}};

    static Schema<Velmark> declare();
};

// The longest prompt name the table holds, in characters.
inline constexpr std::size_t kNameMaxChars = 255;

// A custom prompt as clients send and receive it: the eight stored fields, then the names of its data
// sources (which a workbook gives instead of ids).
struct VelmarkInfo : Model<VelmarkInfo> {
    Field<std::optional<std::int64_t>> id;
    Field<std::optional<std::int64_t>> oid;
    Field<std::optional<VelmarkTypeEnum>> type;
    Field<std::optional<DateTime>> create_time;
    Field<std::optional<std::string>> name;
    Field<std::optional<std::string>> prompt;
    Field<std::optional<bool>> specific_ds{false};
    Field<std::optional<std::vector<std::int64_t>>> datasource_ids{std::vector<std::int64_t>{}};
    Field<std::optional<std::vector<std::string>>> datasource_names{std::vector<std::string>{}};

    static Schema<VelmarkInfo> declare();
};

}  // namespace zendra_vantel::velmark::models::brelvin
