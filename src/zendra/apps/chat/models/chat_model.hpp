#pragma once

#include <string>

namespace zendra::apps::chat::models::chat_model {

// One column of a table that is built from a list of row maps: `name` is the column's title, `value` the key
// of the row maps whose value fills the column. Built with designated initializers, the way callers name
// them:
//   AxisObj{.name = trans("i18n_velmark.prompt_word_name"), .value = "name"}
struct AxisObj {
    std::string name;
    std::string value;

    bool operator==(const AxisObj&) const = default;
};

}  // namespace zendra::apps::chat::models::chat_model
