#pragma once

// The add-on's file storage: uploaded files kept in the folder UPLOAD_DIR (made on demand) under ids the
// storage makes itself.
//
// A stored-file id is 32 lower-case hexadecimal digits (128 random bits), followed by the extension of the
// uploaded file's name when it has one of 1 to 16 ASCII letters and digits, letter case kept:
// "3f9c0a...e1.png", "0b4d...77.SVG". Every operation that takes an id accepts exactly that shape and nothing
// else, so no id from outside ("..", a slash, a NUL, the name of some other file) ever names a path.
//
// The name of an upload carries the appearance slot it is meant for: "<flag>:<file name>", for example
// "login_bg:beach.jpg". The flag is everything before the first colon.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zendra/web/request.hpp"

namespace zendra_vantel::file_utils {

using zendra::web::UploadFile;

class ZendraFileUtils {
  public:
    // What the default check of check_file allows.
    static const std::vector<std::string>& default_file_types();
    static constexpr std::size_t DEFAULT_LIMIT_FILE_SIZE = 10u * 1024u * 1024u;

    // True for ids of the shape this storage makes.
    static bool is_file_id(std::string_view file_id) noexcept;

    // Where the file with this id is kept (it need not exist); none for an id this storage never makes.
    static std::optional<std::filesystem::path> get_file_path(std::string_view file_id);

    // "<flag>:<file name>" as (file name, flag). A name without a colon or with an empty flag throws
    // ValueError.
    static std::pair<std::string, std::string> split_filename_and_flag(std::string_view filename);

    // Refuses with HTTPException 400 a file whose name's extension (letter case ignored) is not among
    // `file_types`, or that is larger than `limit_file_size` bytes.
    static void check_file(const UploadFile& file);
    static void check_file(const UploadFile& file, const std::vector<std::string>& file_types,
                           std::size_t limit_file_size);

    // Stores the file's content under a new id and gives the id. The content is written to a temporary
    // file in the folder and renamed into place, so a reader never sees half a file. Failures throw
    // RuntimeError; nothing is left behind.
    static std::string upload(const UploadFile& file);

    // Removes the stored file with this id. An id of another shape is never touched; false when nothing was
    // removed. A failure other than a missing file throws RuntimeError.
    static bool delete_file(std::string_view file_id);
    // Removes the stored files of `ids` for work that has already succeeded or failed on its own: a file that
    // cannot be removed is logged as a warning, never thrown.
    static void delete_files_quietly(const std::vector<std::string>& ids);
};

}  // namespace zendra_vantel::file_utils
