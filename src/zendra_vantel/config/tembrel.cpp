#include "zendra_vantel/config/tembrel.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "zendra/common/core/deps.hpp"
#include "zendra/common/json.hpp"
#include "zendra/web/errors.hpp"
#include "zendra_vantel/common.hpp"
#include "zendra_vantel/config/sorvenne.hpp"
#include "zendra_vantel/db.hpp"
#include "zendra_vantel/file_utils.hpp"

namespace zendra_vantel::config::tembrel {

namespace deps = zendra::common::core::deps;
namespace web = zendra::web;
using file_utils::ZendraFileUtils;
using model::SysArgModel;

namespace {

constexpr std::size_t kPieceBytes = 64 * 1024;
constexpr std::size_t kLoginBgLimit = 5242880;
constexpr int kMaxDepth = 32;

std::vector<std::pair<std::string, std::string>> picture_headers() {
    return {{"X-Content-Type-Options", "nosniff"}, {"Content-Security-Policy", std::string(PICTURE_CSP)}};
}

[[noreturn]] void file_not_found() {
    throw web::HTTPException(404, "File not found", picture_headers());
}

// An open file that closes when the last copy of the stream that reads it goes, sent or not.
struct OpenFile {
    int fd;
    explicit OpenFile(int f) : fd(f) {}
    ~OpenFile() { ::close(fd); }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
};

std::string group_key(std::string_view name) {
    std::string key(arg_flag);
    key.push_back('.');
    key.append(name);
    return key;
}

// `text` with every occurrence of `part` removed, left to right in one pass.
std::string remove_all(const std::string& text, const std::string& part) {
    std::string out;
    std::size_t from = 0;
    while (true) {
        const std::size_t at = text.find(part, from);
        if (at == std::string::npos) break;
        out.append(text, from, at - from);
        from = at + part.size();
    }
    out.append(text, from);
    return out;
}

// Whether the argument will be stored: it has a value, or it is a "file" argument with an upload for its key.
bool will_store(const SysArgModel& arg, const std::set<std::string>& uploaded_keys) {
    if (arg.pval->has_value() && !(*arg.pval)->empty()) return true;
    return arg.ptype->has_value() && **arg.ptype == "file" && uploaded_keys.contains(*arg.pkey);
}

// The arguments the items of "data" describe, in order; items without a "pkey" member are skipped. Every
// item of the wrong shape is reported at once, before anything is stored. A key may be given twice only when
// no more than one of its copies will be stored (a copy without a value only clears the key).
std::vector<SysArgModel> arguments_of(const Json& items, const std::set<std::string>& uploaded_keys) {
    std::vector<SysArgModel> args;
    std::vector<web::ValidationIssue> issues;
    std::set<std::string> keys;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const Json& item = items[i];
        if (!item.is_object() || !item.contains("pkey")) continue;
        const Json loc = Json::array({"form", "data", i});
        Json fields = item;
        if (!fields["pkey"].is_string()) {
            issues.push_back({Json::array({"form", "data", i, "pkey"}), "string_type",
                              "Input should be a valid string", item["pkey"]});
            continue;
        }
        fields["pkey"] = group_key(item["pkey"].get<std::string>());
        try {
            SysArgModel arg = SysArgModel::from_client(fields, loc);
            auto too_long = zendra::common::core::model::oversized_text(arg, loc);
            issues.insert(issues.end(), too_long.begin(), too_long.end());
            if (will_store(arg, uploaded_keys) && !keys.insert(*arg.pkey).second) {
                issues.push_back({Json::array({"form", "data", i, "pkey"}), "value_error",
                                  "Value error, the key is given twice", item["pkey"]});
            }
            args.push_back(std::move(arg));
        } catch (const web::RequestValidationError& e) {
            issues.insert(issues.end(), e.issues().begin(), e.issues().end());
        }
    }
    if (!issues.empty()) throw web::RequestValidationError(std::move(issues));
    return args;
}

void check_by_flag(const web::UploadFile& file, const std::string& flag) {
    if (flag == "web_logo" || flag == "login_logo") {
        ZendraFileUtils::check_file(file);
    } else if (flag == "login_bg") {
        ZendraFileUtils::check_file(file, {".jpg", ".jpeg", ".png", ".svg"}, kLoginBgLimit);
    }
}

// The keys that the uploads' flags name; a name that carries no flag fails later, when its upload is handled.
std::set<std::string> uploaded_keys(const std::vector<const web::UploadFile*>& uploads) {
    std::set<std::string> keys;
    for (const web::UploadFile* upload : uploads) {
        try {
            keys.insert(group_key(ZendraFileUtils::split_filename_and_flag(upload->filename).second));
        } catch (const ValueError&) {
        }
    }
    return keys;
}

}  // namespace

web::Response picture(const std::string& file_id) {
    const auto path = ZendraFileUtils::get_file_path(file_id);
    if (!path) file_not_found();
    // No symbolic link is followed and nothing but a regular file is read (opening a FIFO must not block).
    const int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) file_not_found();
    auto file = std::make_shared<OpenFile>(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) file_not_found();

    std::string lower;
    for (char c : file_id)
        lower.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
    const bool svg = lower.size() >= 4 && lower.compare(lower.size() - 4, 4, ".svg") == 0;

    web::Response answer = web::Response::streaming(
        [file]() -> std::optional<std::string> {
            std::string piece(kPieceBytes, '\0');
            while (true) {
                const ssize_t n = ::read(file->fd, piece.data(), piece.size());
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) throw RuntimeError("reading a stored picture failed");
                if (n == 0) return std::nullopt;
                piece.resize(static_cast<std::size_t>(n));
                return piece;
            }
        },
        svg ? "image/svg+xml" : "image/jpeg");
    for (auto& [name, value] : picture_headers())
        answer.with_header(name, value);
    return answer;
}

Json get_args(Session& session) {
    const std::string prefix = group_key("");
    Json out = Json::array();
    for (const auto& row : sorvenne::get_group_args(session, std::string(arg_flag))) {
        Json item = row->dump();
        item["pkey"] = remove_all(*row->pkey, prefix);
        out.push_back(std::move(item));
    }
    return out;
}

void save_args(Session& session, const web::Request& request) {
    const auto data = request.form.find("data");
    if (data == request.form.end()) throw ValueError("the form field \"data\" is missing");
    // Nesting is bounded: arguments are flat objects, and deep input must not exhaust the stack later.
    Json items;
    try {
        items = zendra::read_json(data->second, kMaxDepth);
    } catch (const zendra::JsonReadError& e) {
        if (e.kind() == zendra::JsonReadError::Kind::too_deep)
            throw ValueError("the form field \"data\" is nested too deeply");
        throw ValueError("the form field \"data\" is not JSON");
    }
    if (!items.is_array()) throw ValueError("the form field \"data\" is not a JSON list");
    if (auto nul = web::nul_text_issues(items, Json::array({"form", "data"})); !nul.empty())
        throw web::RequestValidationError(std::move(nul));

    const auto uploads = request.files_named("files");
    std::vector<SysArgModel> args = arguments_of(items, uploaded_keys(uploads));
    if (args.empty()) return;

    if (request.form.count("files") != 0) throw ValueError("an entry under \"files\" is not a file upload");
    std::optional<sorvenne::FileMapping> file_mapping;
    // Every file this request stores: a save that fails removes those that no row names, and one that
    // succeeds those that no argument took (an earlier file of a flag sent twice); the save itself releases
    // mapped ones unused.
    std::vector<std::string> stored;
    try {
        if (!uploads.empty()) {
            file_mapping.emplace();
            for (const web::UploadFile* upload : uploads) {
                auto [name, flag] = ZendraFileUtils::split_filename_and_flag(upload->filename);
                web::UploadFile file = *upload;
                file.filename = std::move(name);
                check_by_flag(file, flag);
                stored.push_back(ZendraFileUtils::upload(file));
                (*file_mapping)[group_key(flag)] = stored.back();
            }
        }
        sorvenne::save_group_args(session, std::move(args), file_mapping);
    } catch (...) {
        sorvenne::release_unsaved_files(stored);
        throw;
    }
    std::erase_if(stored, [&](const std::string& id) {
        return std::any_of(file_mapping->begin(), file_mapping->end(),
                           [&](const auto& entry) { return entry.second == id; });
    });
    ZendraFileUtils::delete_files_quietly(stored);
}

const web::Router& router() {
    static const web::Router r = [] {
        web::Router router("/system/appearance", {"system/appearance"});
        router.get("/picture/{file_id}", [](web::Request& req) { return picture(req.param_text("file_id")); },
                   {.params = {web::path_text("file_id")}, .name = "picture", .is_public = true});
        router.get(
            "/ui",
            [](web::Request& req) { return web::Response::json(get_args(zendra_vantel::db::session(req))); },
            {.name = "get_args", .is_public = true});
        router.post(
            "",
            [](web::Request& req) {
                save_args(zendra_vantel::db::session(req), req);
                return web::Response::json(nullptr);
            },
            {.dependencies = {[](web::Request& req) { (void)deps::admin_user(req); }}, .name = "save_args"});
        return router;
    }();
    return r;
}

}  // namespace zendra_vantel::config::tembrel
