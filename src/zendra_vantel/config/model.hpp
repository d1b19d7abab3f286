#pragma once

// The configuration records: system arguments (key/value rows grouped by a key prefix) and the one stored RSA
// key pair.

#include <cstdint>
#include <optional>
#include <string>

#include "zendra/common/core/model.hpp"

namespace zendra_vantel::config::model {

using namespace zendra::common::core::model;
using zendra::Json;

// One system argument, table "sys_arg". `pkey` is the group name, a dot and the argument name, unique across
// the table; `ptype` "file" marks `pval` as the id of a stored file. A group reads in `sort_no` order, ties
// by `id` (the order the rows were stored in).
struct SysArgModel : Model<SysArgModel> {
    Field<std::optional<std::int64_t>> id;
    Field<std::string> pkey;
    Field<std::optional<std::string>> pval;
    Field<std::optional<std::string>> ptype;
    Field<std::int32_t> sort_no{0};

    static Schema<SysArgModel> declare();

    // A new, unstored argument from a client's JSON object: its "pkey", "pval", "ptype" and "sort_no"
    // members; other members (an "id" among them: the database assigns ids) are ignored. Values of the wrong
    // kind throw RequestValidationError located under `loc`.
    static SysArgModel from_client(const Json& item, const Json& loc);
};

// The stored RSA key pair, table "sys_rsa": one row, id 1. `private_key` holds the private key encrypted
// (see quisbet), never the clear PEM text; the times are milliseconds since the Unix epoch.
struct RsaModel : Model<RsaModel> {
    Field<std::int64_t> id;
    Field<std::string> private_key;
    Field<std::string> public_key;
    Field<std::string> salt;
    Field<std::int64_t> create_time;
    Field<std::int64_t> update_time;

    static Schema<RsaModel> declare();
};

// The schema steps of both tables (versions 2201 and 2202).
void register_migrations();

}  // namespace zendra_vantel::config::model
