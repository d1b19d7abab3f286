/*
 * Stores uploaded files flat in the configured upload folder under random ids, and finds or
 * deletes them by id. An upload gets 32 hex digits plus a short extension from its file name, is
 * written to a temporary file and then renamed to that id. Looking up or deleting starts with the
 * id's shape, so a string of another form never becomes a path. Type and size are limited only
 * when the caller runs check_file before upload, which does not call it. Nothing is held in memory
 * between calls; the folder is the only shared state.
 */
#include "zendra_vantel/file_utils.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "zendra/common/core/config.hpp"
#include "zendra/common/logging.hpp"
#include "zendra/web/errors.hpp"
#include "zendra_vantel/common.hpp"

namespace zendra_vantel::file_utils {
namespace {

constexpr std::size_t kHexDigits = 32;
constexpr std::size_t kMaxExtension = 16;

bool is_ascii_alnum(char c) noexcept {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

char ascii_lower(char c) noexcept {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The extension an id takes from a file name: what follows its last dot, when that is 1 to 16 letters and
// digits; else nothing.
std::string id_extension(std::string_view name) {
    // For "scan.tar.gz" this gives "gz", without the dot. A name ending in a dot, or with a space
    // or slash after its last dot, gives nothing, so the id built from it still passes is_file_id.
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return {};
    std::string_view ext = name.substr(dot + 1);
    if (ext.empty() || ext.size() > kMaxExtension) return {};
    for (char c : ext) {
        if (!is_ascii_alnum(c)) return {};
    }
    return std::string(ext);
}

std::string random_hex() {
    unsigned char raw[kHexDigits / 2];
    // RAND_bytes returns 1 only on success; otherwise the buffer must not be used, so no id is
    // made.
    if (RAND_bytes(raw, sizeof raw) != 1) throw RuntimeError("no secure random source");
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(kHexDigits);
    for (unsigned char b : raw) {
        // High half first: the byte 0xa7 becomes "a7", so 16 bytes give 32 digits.
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

std::filesystem::path upload_dir() {
    return std::filesystem::path(zendra::common::core::config::settings().UPLOAD_DIR);
}

std::string errno_text(int error) {
    return std::error_code(error, std::generic_category()).message();
}

// Writes all of `data` to `fd`, retrying short writes.
bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            // A signal arrived before any byte was written, so the same data is tried again.
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

const std::vector<std::string>& ZendraFileUtils::default_file_types() {
    static const std::vector<std::string> types{".jpg", ".jpeg", ".png", ".gif",
                                                ".svg", ".webp", ".ico", ".bmp"};
    return types;
}

bool ZendraFileUtils::is_file_id(std::string_view file_id) noexcept {
    if (file_id.size() < kHexDigits) return false;
    // Capital hex digits are refused because random_hex produces only small ones.
    for (std::size_t i = 0; i < kHexDigits; ++i) {
        const char c = file_id[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    std::string_view rest = file_id.substr(kHexDigits);
    if (rest.empty()) return true;
    // The dot counts towards the size, hence the +1: valid ids are 32 characters long, or 34 to 49
    // with an extension.
    if (rest.front() != '.' || rest.size() < 2 || rest.size() > kMaxExtension + 1) return false;
    for (char c : rest.substr(1)) {
        if (!is_ascii_alnum(c)) return false;
    }
    return true;
}

std::optional<std::filesystem::path> ZendraFileUtils::get_file_path(std::string_view file_id) {
    if (!is_file_id(file_id)) return std::nullopt;
    // The checked id contains no slash and cannot be "..", so the result names an entry directly
    // inside the upload folder. The file need not exist.
    return upload_dir() / std::string(file_id);
}

std::pair<std::string, std::string> ZendraFileUtils::split_filename_and_flag(std::string_view filename) {
    // Only the first colon separates: "image:a:b.png" gives the name "a:b.png" and the flag
    // "image". The name comes first in the pair, and it may be empty, while an empty flag is
    // refused.
    const auto colon = filename.find(':');
    if (colon == std::string_view::npos || colon == 0) {
        throw ValueError("the file name does not carry its flag as \"<flag>:<file name>\": " +
                         std::string(filename));
    }
    return {std::string(filename.substr(colon + 1)), std::string(filename.substr(0, colon))};
}

void ZendraFileUtils::check_file(const UploadFile& file) {
    check_file(file, default_file_types(), DEFAULT_LIMIT_FILE_SIZE);
}

void ZendraFileUtils::check_file(const UploadFile& file, const std::vector<std::string>& file_types,
                                 std::size_t limit_file_size) {
    std::string ext;
    if (const auto dot = file.filename.rfind('.'); dot != std::string::npos) {
        // The dot is kept, so entries in file_types need theirs too: "Photo.PNG" gives ".png",
        // which matches ".PNG" but not "png".
        for (char c : std::string_view(file.filename).substr(dot))
            ext.push_back(ascii_lower(c));
    }
    bool allowed = false;
    for (const auto& type : file_types) {
        std::string wanted;
        for (char c : type)
            wanted.push_back(ascii_lower(c));
        // A file name without a dot leaves ext empty and is refused whatever the list holds.
        allowed = allowed || (!ext.empty() && ext == wanted);
    }
    if (!allowed) {
        std::string list;
        for (const auto& type : file_types)
            list += (list.empty() ? "" : ", ") + type;
        throw zendra::web::HTTPException(400, "File type not allowed, allowed types: " + list);
    }
    // A file of exactly the limit passes.
    if (file.size() > limit_file_size) {
        throw zendra::web::HTTPException(
            400, "File too large, the limit is " + std::to_string(limit_file_size) + " bytes");
    }
}

std::string ZendraFileUtils::upload(const UploadFile& file) {
    namespace fs = std::filesystem;
    const fs::path dir = upload_dir();
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw RuntimeError("cannot make the upload folder " + dir.string() + ": " + ec.message());

    const std::string ext = id_extension(file.filename);
    // The extension keeps its case, so "Photo.PNG" is stored with ".PNG" and must be asked for
    // that way on a case-sensitive file system.
    const std::string id = random_hex() + (ext.empty() ? "" : "." + ext);
    // The temporary name never has the shape of an id, so it is never served or deleted as one.
    const fs::path temp = dir / (".upload-" + random_hex() + ".tmp");
    // O_EXCL makes the open fail if the name already exists, so another upload's temporary file is
    // never overwritten.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) throw RuntimeError("cannot create " + temp.string() + ": " + errno_text(errno));
    int error = 0;
    // The data is flushed before the rename, so a finished id does not appear ahead of its
    // contents.
    if (!write_all(fd, file.content) || ::fsync(fd) != 0) error = errno;
    // The descriptor is closed on every path, but a close error is kept only when no earlier error
    // explains the failure.
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error != 0) {
        ::unlink(temp.c_str());
        throw RuntimeError("cannot write " + temp.string() + ": " + errno_text(error));
    }
    const fs::path target = dir / id;
    // Both names are in the same folder, so the rename is atomic: a reader finds either no file or
    // the complete one under the id.
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        // Saved first because unlink may overwrite errno.
        error = errno;
        ::unlink(temp.c_str());
        throw RuntimeError("cannot store " + target.string() + ": " + errno_text(error));
    }
    return id;
}

bool ZendraFileUtils::delete_file(std::string_view file_id) {
    const auto path = get_file_path(file_id);
    if (!path) return false;
    if (::unlink(path->c_str()) == 0) return true;
    // A file that is already gone counts as not deleted rather than as an error, so deleting twice
    // gives true, then false.
    if (errno == ENOENT) return false;
    throw RuntimeError("cannot delete " + path->string() + ": " + errno_text(errno));
}

void ZendraFileUtils::delete_files_quietly(const std::vector<std::string>& ids) {
    for (const auto& id : ids) {
        // The try sits inside the loop so that one failure is logged and the remaining ids are
        // still handled. Malformed or missing ids only return false and leave no log line.
        try {
            delete_file(id);
        } catch (const std::exception& e) {
            zendra::logging::get("zendra_vantel.file_utils")
                ->warn("could not remove the stored file {}: {}", id, e.what());
        }
    }
}

}  // namespace zendra_vantel::file_utils
