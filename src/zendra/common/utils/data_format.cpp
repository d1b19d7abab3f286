/*
 * Lays out JSON objects as a table with one row per object and one cell per axis, taking titles
 * from the axes' names and cells from the objects' keys.
 */
#include "zendra/common/utils/data_format.hpp"

#include "zendra/common/errors.hpp"

namespace zendra::common::utils::data_format {

std::pair<TableRows, std::vector<std::string>> DataFormat::convert_object_array_for_pandas(
    const std::vector<AxisObj>& axes, const std::vector<Json>& row_maps) {
    std::vector<std::string> titles;
    titles.reserve(axes.size());
    for (const AxisObj& axis : axes)
        titles.push_back(axis.name);

    TableRows rows;
    rows.reserve(row_maps.size());
    for (std::size_t i = 0; i < row_maps.size(); ++i) {
        const Json& map = row_maps[i];
        // Checked before any lookup; one bad row ends the whole conversion and no partial table is
        // returned.
        if (!map.is_object()) {
            throw TypeError("row " + std::to_string(i) + " is not a mapping but " +
                            std::string(map.type_name()));
        }
        std::vector<Json> row;
        row.reserve(axes.size());
        for (const AxisObj& axis : axes) {
            const auto found = map.find(axis.value);
            // A missing key still fills its cell, which keeps each row as long as the title list.
            row.push_back(found == map.end() ? Json() : *found);
        }
        rows.push_back(std::move(row));
    }
    return {std::move(rows), std::move(titles)};
}

}  // namespace zendra::common::utils::data_format
