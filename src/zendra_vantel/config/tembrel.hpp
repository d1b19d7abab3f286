#pragma once

// The HTTP API of the appearance settings of the user interface: the argument group "appearance" (the web
// logo, the login logo, the login background and any other argument), saved together with uploaded images,
// and the stored pictures.
//
// Routes, under the router prefix "/system/appearance" (tag "system/appearance"), in this order:
//   GET  /picture/{file_id}  a stored picture, streamed; public (the login page shows it before anyone logs
//   in) GET  /ui                 the group's arguments, names without "appearance."; public for the same
//   reason POST ""                  saves arguments from the form field "data" with images under "files"; the
//                            administrator only (401 without a token, 403 for anyone else)

#include <string>
#include <string_view>

#include "zendra/common/core/db.hpp"
#include "zendra/common/json.hpp"
#include "zendra/web/routing.hpp"

namespace zendra_vantel::config::tembrel {

using Session = zendra::common::core::db::Session;
using zendra::Json;

// The name of the argument group; a stored key is the group name, a dot and the argument name.
inline constexpr std::string_view arg_flag = "appearance";

// The headers every picture answer carries: the content type is never guessed from the bytes, and nothing
// served from the storage (an uploaded SVG or HTML file) can run scripts in this origin.
inline constexpr std::string_view PICTURE_CSP =
    "default-src 'none'; img-src data:; style-src 'unsafe-inline'; sandbox";

const zendra::web::Router& router();

// The stored file of `file_id`, streamed in pieces of at most 64 KiB: "image/svg+xml" when the id ends with
// ".svg" in any letter case, else "image/jpeg". An id of another shape than the storage's, or one with no
// regular file behind it, answers HTTPException 404 "File not found" without opening anything.
zendra::web::Response picture(const std::string& file_id);

// The group's rows in display order as JSON objects, each "pkey" with every "appearance." removed. The
// stored rows are not changed.
Json get_args(Session& session);

// Saves the arguments that the request's form carries (see the README for the form), with the uploaded
// images under "files" checked by their flag and stored first. A missing "data" field or text in it that is
// no JSON list fails with ValueError (an internal server error); items of the wrong shape, and a key given
// twice with a value each time, answer 422. The files a request stores are removed when its save fails, and
// when no argument takes them.
void save_args(Session& session, const zendra::web::Request& request);

}  // namespace zendra_vantel::config::tembrel
