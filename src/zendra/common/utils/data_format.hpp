#pragma once

#include <string>
#include <utility>
#include <vector>

#include "zendra/apps/chat/models/chat_model.hpp"
#include "zendra/common/json.hpp"

namespace zendra::common::utils::data_format {

using zendra::apps::chat::models::chat_model::AxisObj;

// Table rows: one inner list per row, values in column order.
using TableRows = std::vector<std::vector<Json>>;

class DataFormat {
  public:
    // Turns row maps into table rows for a data frame or a workbook. Returns exactly two values, to be
    // unpacked as `auto [rows, titles] = DataFormat::convert_object_array_for_pandas(axes, maps);`:
    //  - rows: one list per row map, in their order, holding for each column (in the order of `axes`) the
    //  value
    //    that the map has under that column's `value` key, null when the map lacks the key;
    //  - titles: the `name` of each column, in the order of `axes`.
    // A row map that is not a JSON object is a TypeError (naming its position); values are passed through as
    // they are (texts, numbers, lists, null). The key order of the maps plays no part.
    static std::pair<TableRows, std::vector<std::string>> convert_object_array_for_pandas(
        const std::vector<AxisObj>& axes, const std::vector<Json>& row_maps);
};

}  // namespace zendra::common::utils::data_format
