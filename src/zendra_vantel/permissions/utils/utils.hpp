#pragma once

// Helpers of the permission API: copying the shared fields between table models and transfer objects, and
// writing JSON texts in the one stored form.

#include <string>

#include "zendra/common/core/model.hpp"
#include "zendra/common/errors.hpp"
#include "zendra/common/json.hpp"
#include "zendra/web/errors.hpp"

namespace zendra_vantel::permissions::utils::utils {

using zendra::Json;

// Copies every field of `source` that `target` also declares (same name) into `target`, where it becomes a
// set field; fields that only one side has are passed over. A value that the target's field cannot hold (a
// null for a field that is never null, a number out of its range) throws ValueError naming the field; fields
// before it are already copied.
template <class Source, class Target>
void deepcopy_ignore_extra(const Source& source, Target& target) {
    const Json values = source.dump();
    for (const auto& [name, value] : values.items()) {
        const auto* field = Target::schema().find(name);
        if (field == nullptr) continue;
        zendra::common::core::model::Issues issues;
        if (!field->assign(target, value, Json::array({name}), issues)) {
            throw zendra::ValueError("cannot copy " + name + " = " + value.dump() + ": " +
                                     (issues.empty() ? std::string("unfit value") : issues.front().msg));
        }
    }
}

// The JSON text of a value as stored in text columns: one line, ", " between items, ": " between a key and
// its value, members in their order, every character outside ASCII as a \u escape (surrogate pairs beyond
// the basic plane), numbers in their shortest form ([3, 5], {"a": "\u4e2d"}, 1e-05).
std::string dumps(const Json& value);

}  // namespace zendra_vantel::permissions::utils::utils
