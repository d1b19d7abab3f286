#include "zendra_vantel/velmark/api/velmark.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>

#include "zendra/apps/chat/models/chat_model.hpp"
#include "zendra/common/core/config.hpp"
#include "zendra/common/core/deps.hpp"
#include "zendra/common/excel/excel.hpp"
#include "zendra/common/logging.hpp"
#include "zendra/common/utils/data_format.hpp"
#include "zendra/web/blocking.hpp"
#include "zendra/web/errors.hpp"
#include "zendra_vantel/common.hpp"

namespace zendra_vantel::velmark::api::velmark {

namespace config = zendra::common::core::config;
namespace db = zendra::common::core::db;
namespace deps = zendra::common::core::deps;
namespace model = zendra::common::core::model;
namespace web = zendra::web;
namespace excel = zendra::common::excel;
namespace logging = zendra::logging;
using namespace curd::velmark;
using zendra::apps::chat::models::chat_model::AxisObj;
using zendra::common::utils::data_format::DataFormat;

namespace {

// The error and its causes, one per line, on the standard error stream.
void print_error(const std::exception& e, int depth = 0) {
    std::cerr << (depth == 0 ? "Traceback: " : "  caused by: ") << e.what() << '\n';
    try {
        std::rethrow_if_nested(e);
    } catch (const std::exception& cause) {
        print_error(cause, depth + 1);
    } catch (...) {
        std::cerr << "  caused by: an unknown error\n";
    }
}

VelmarkTypeEnum velmark_type(const web::Request& req) {
    // The framework has checked the value against the declared choices.
    return *models::brelvin::type_of(req.param_text("velmark_type"));
}

std::optional<std::string> optional_text(const web::Request& req, const std::string& name) {
    const Json& v = req.param(name);
    return v.is_string() ? std::optional<std::string>(v.get<std::string>()) : std::nullopt;
}

// An optional text query parameter whose absence reads as null.
web::ParamSpec optional_query(std::string name) {
    web::ParamSpec p = web::query_text(std::move(name));
    p.required = false;
    p.default_value = nullptr;
    return p;
}

web::ParamSpec type_param() {
    return web::path_enum("velmark_type", models::brelvin::enum_values<VelmarkTypeEnum>());
}

web::Response pager(web::Request& req) {
    try {
        auto& session = deps::session(req);
        const auto& user = deps::current_user(req);
        VelmarkPage page = page_velmark(session, velmark_type(req), req.param_int("current_page"),
                                        req.param_int("page_size"), optional_text(req, "name"), *user.oid,
                                        optional_text(req, "dslist"));
        Json data = Json::array();
        for (const auto& info : page.data)
            data.push_back(info.dump());
        Json answer = Json::object();
        answer["current_page"] = page.current_page ? Json(*page.current_page) : Json();
        answer["page_size"] = page.page_size ? Json(*page.page_size) : Json();
        answer["total_count"] = page.total_count;
        answer["total_pages"] = page.total_pages;
        answer["data"] = std::move(data);
        return web::Response::json(answer);
    } catch (const std::exception& e) {
        print_error(e);
        throw;
    }
}

web::Response create_or_update(web::Request& req) {
    auto& session = deps::session(req);
    const auto& user = deps::current_user(req);
    const auto trans = deps::trans(req);
    const auto& info = req.body_as<VelmarkInfo>();
    const bool update = info.id->has_value() && **info.id != 0;
    return web::Response::json(update ? update_velmark(session, info, *user.oid, trans)
                                      : create_velmark(session, info, *user.oid, trans));
}

web::Response delete_(web::Request& req) {
    delete_velmark(deps::session(req), req.body_as<IdList>().ids, *deps::current_user(req).oid);
    return web::Response::json(nullptr);
}

// ---------------------------------------------------------------------------------------------------------------
// Workbooks

constexpr const char* kXlsxMediaType = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
constexpr std::size_t kStreamChunk = 64 * 1024;
// Row maps converted and written at a time.
constexpr std::size_t kRowsPerPart = 5000;

// A row map's flag and data-source cell, as the import reads them back.
void put_datasources(Json& row, bool specific, const std::optional<std::vector<std::string>>& names) {
    row["all_data_sources"] = specific ? "N" : "Y";
    row["datasource"] = specific && names ? join(*names, ", ") : std::string();
}

// The four columns of the export (or, with `suffix` "_template", of the template), titles translated.
std::vector<AxisObj> prompt_columns(const Trans& trans, const std::string& suffix) {
    return {AxisObj{.name = trans("i18n_velmark.prompt_word_name" + suffix), .value = "name"},
            AxisObj{.name = trans("i18n_velmark.prompt_word_content" + suffix), .value = "prompt"},
            AxisObj{.name = trans("i18n_velmark.effective_data_sources" + suffix), .value = "datasource"},
            AxisObj{.name = trans("i18n_velmark.all_data_sources" + suffix), .value = "all_data_sources"}};
}

// The row map of a prompt for the export and the error workbook: name, text, data sources, flag. A text that
// a cell cannot hold (one stored before such texts were refused, or a refused import row) is cut to what it
// holds and `cut` set, so that one prompt never fails a whole workbook.
Json prompt_row(const VelmarkInfo& item, bool& cut) {
    const auto cell = [&cut](std::string text) {
        cut = excel::fit_cell_text(text) || cut;
        return Json(std::move(text));
    };
    Json row = Json::object();
    row["name"] = item.name.get() ? cell(*item.name.get()) : Json();
    row["prompt"] = item.prompt.get() ? cell(*item.prompt.get()) : Json();
    put_datasources(row, item.specific_ds->value_or(false), *item.datasource_names);
    row["datasource"] = cell(row["datasource"].get<std::string>());
    return row;
}

// Writes `count` row maps (`row_map(i)` gives map i) under the columns into one sheet: titles first, then one
// row per map. The maps go through DataFormat a part at a time, so that a large table is never held whole
// as maps and table rows besides the items it is made of. Every cell is text: a value that looks like a
// number or a formula stays as typed.
template <class RowMap>
void write_table(excel::XlsxWriter& writer, const std::vector<AxisObj>& columns, std::size_t count,
                 RowMap&& row_map) {
    std::vector<Json> maps;
    for (std::size_t start = 0;; start += kRowsPerPart) {
        maps.clear();
        for (std::size_t i = start; i < std::min(count, start + kRowsPerPart); ++i)
            maps.push_back(row_map(i));
        auto [values, titles] = DataFormat::convert_object_array_for_pandas(columns, maps);
        if (start == 0) writer.write_row(std::span<const std::string>(titles));
        for (const auto& row : values)
            writer.write_row(std::span<const Json>(row));
        if (start + kRowsPerPart >= count) break;
    }
}

// Runs workbook work on the blocking pool. Such work allocates in proportion to the workbook (a large
// import holds its rows several times over); once it is done, the freed memory goes back to the system rather
// than staying with the pool thread's heap, so that a server that imported a few large workbooks does not
// keep their size for good.
template <class Job>
auto run_workbook_job(Job& job) {
    return web::run_blocking([&job] {
        auto result = job();
        ::malloc_trim(0);
        return result;
    });
}

web::Response stream_workbook(std::string bytes) {
    auto shared = std::make_shared<const std::string>(std::move(bytes));
    return web::Response::streaming(
        [shared, offset = std::size_t{0}]() mutable -> std::optional<std::string> {
            if (offset >= shared->size()) return std::nullopt;
            const std::size_t n = std::min(kStreamChunk, shared->size() - offset);
            std::string chunk = shared->substr(offset, n);
            offset += n;
            return chunk;
        },
        kXlsxMediaType);
}

web::Response export_excel(web::Request& req) {
    auto& session = deps::session(req);
    const auto trans = deps::trans(req);
    const auto& user = deps::current_user(req);
    const VelmarkTypeEnum type = velmark_type(req);
    const auto name = optional_text(req, "name");
    auto inner = [&] {
        // Straight from the query's rows into the sheet: the same cells write_table gives a prompt_row.
        excel::XlsxWriter writer;
        std::vector<std::string> titles;
        for (const auto& column : prompt_columns(trans, ""))
            titles.push_back(column.name);
        writer.write_row(std::span<const std::string>(titles));
        for_each_export_row(session, type, name, *user.oid, [&](const ExportRow& item) {
            bool cut = false;
            std::string_view cells[3];
            const std::optional<std::string_view> texts[3] = {item.name, item.prompt, item.datasource_names};
            std::string fitted[3];
            for (int c = 0; c < 3; ++c) {
                if (!texts[c]) continue;
                cells[c] = *texts[c];
                // Only a text of more bytes than a cell holds characters can be too long.
                if (cells[c].size() > excel::MAX_TEXT_CHARS) {
                    fitted[c] = std::string(cells[c]);
                    cut = excel::fit_cell_text(fitted[c]) || cut;
                    cells[c] = fitted[c];
                }
            }
            if (cut) {
                logging::get("zendra_vantel.velmark")
                    ->warn(
                        "export: the prompt {} is longer than a workbook cell holds (32,767 characters); "
                        "its text is cut in the workbook",
                        item.id);
            }
            writer.write_row({cells[0], cells[1], item.specific_ds ? cells[2] : std::string_view(),
                              std::string_view(item.specific_ds ? "N" : "Y")});
        });
        return writer.finish();
    };
    return stream_workbook(run_workbook_job(inner));
}

web::Response export_template(web::Request& req) {
    const auto trans = deps::trans(req);
    auto inner = [&] {
        std::vector<Json> rows(2, Json::object());
        rows[0]["name"] = trans("i18n_velmark.prompt_word_name_template_example1");
        rows[0]["prompt"] = trans("i18n_velmark.prompt_word_content_template_example1");
        rows[0]["datasource"] = trans("i18n_velmark.effective_data_sources_template_example1");
        rows[0]["all_data_sources"] = "N";
        rows[1]["name"] = trans("i18n_velmark.prompt_word_name_template_example2");
        rows[1]["prompt"] = trans("i18n_velmark.prompt_word_content_template_example2");
        rows[1]["datasource"] = "";
        rows[1]["all_data_sources"] = "Y";
        excel::XlsxWriter writer;
        write_table(writer, prompt_columns(trans, "_template"), rows.size(),
                    [&](std::size_t i) { return rows[i]; });
        return writer.finish();
    };
    return stream_workbook(web::run_blocking(inner));
}

// ---------------------------------------------------------------------------------------------------------------
// Import

constexpr std::array<std::string_view, 2> kAllowedExtensions{"xlsx", "xls"};
// Bytes of an upload's stem kept in the saved names (cut on a character boundary), so that the names, with
// the random part and "_error.xlsx", stay far below the 255 bytes a file name may have.
constexpr std::size_t kMaxStemBytes = 120;
// Columns an import reads by position: name, prompt text, data-source names, all-data-sources flag.
constexpr std::size_t kImportColumns = 4;

bool allowed_upload(std::string_view filename) {
    std::string lower(filename);
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (std::string_view ext : kAllowedExtensions) {
        if (lower.size() > ext.size() && lower.ends_with(ext) && lower[lower.size() - ext.size() - 1] == '.')
            return true;
    }
    return false;
}

}  // namespace

UploadName upload_name(std::string_view filename) {
    // Only the last component, whichever separator the client's system uses, and no drive.
    if (const auto slash = filename.find_last_of("/\\"); slash != std::string_view::npos)
        filename.remove_prefix(slash + 1);
    if (filename.size() >= 2 && filename[1] == ':' && std::isalpha(static_cast<unsigned char>(filename[0])))
        filename.remove_prefix(2);
    std::string clean;
    for (char c : filename) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7f) clean += c;
    }
    UploadName out;
    const auto first_dot = clean.find('.');
    out.stem = clean.substr(0, first_dot);
    out.extension = first_dot == std::string::npos ? std::string() : clean.substr(clean.rfind('.') + 1);
    if (out.stem.size() > kMaxStemBytes) {
        std::size_t cut = kMaxStemBytes;
        while (cut > 0 && (static_cast<unsigned char>(out.stem[cut]) & 0xC0) == 0x80)
            --cut;
        out.stem.resize(cut);
    }
    return out;
}

std::string random_tag() {
    std::array<unsigned char, 16> uuid{};
    if (RAND_bytes(uuid.data(), static_cast<int>(uuid.size())) != 1)
        throw RuntimeError("no random bytes for an upload's name");
    uuid[6] = static_cast<unsigned char>((uuid[6] & 0x0F) | 0x40);  // version 4
    uuid[8] = static_cast<unsigned char>((uuid[8] & 0x3F) | 0x80);  // RFC 4122 variant
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(uuid.data(), uuid.size(), digest.data());
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; out.size() < 10; ++i) {
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 0x0F];
    }
    return out;
}

void save_upload(const std::filesystem::path& file, std::string_view content) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        throw RuntimeError("cannot save the upload as " + file.string() + ": " + std::strerror(errno));
    std::size_t done = 0;
    int error = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error != 0) {
        // A partial copy is worse than none: it would pass for the upload.
        std::error_code ignored;
        std::filesystem::remove(file, ignored);
        throw RuntimeError("cannot save the upload as " + file.string() + ": " + std::strerror(error));
    }
}

namespace {

// One item per data row of a sheet; `items` gets them in row order.
void read_items(excel::Workbook& workbook, const std::string& sheet, VelmarkTypeEnum type,
                std::vector<VelmarkInfo>& items) {
    excel::ReadOptions options;
    options.usecols = {0, 1, 2, 3};
    options.header = false;  // the first row of the sheet is the header, whatever it holds
    workbook.read_sheet(sheet, options, [&](excel::SheetRow&& row) {
        if (row.number == 1) return;
        const auto& cells = row.cells;
        if (std::all_of(cells.begin(), cells.end(), [](const std::string& c) { return c.empty(); })) return;
        VelmarkInfo item;
        item.name = std::string(strip(cells[0]));
        item.prompt = std::string(strip(cells[1]));
        item.type = type;
        std::vector<std::string> names;
        const std::string_view listed = strip(cells[2]);
        if (!listed.empty()) {
            std::size_t start = 0;
            while (true) {
                const auto comma = listed.find(',', start);
                names.emplace_back(
                    strip(listed.substr(start, comma == std::string_view::npos ? comma : comma - start)));
                if (comma == std::string_view::npos) break;
                start = comma + 1;
            }
        }
        item.datasource_names = std::move(names);
        std::string flag(strip(cells[3]));
        for (char& c : flag)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        item.specific_ds = !(flag == "y" || flag == "yes" || flag == "true");
        items.push_back(std::move(item));
    });
}

web::Response upload_excel(web::Request& req) {
    const auto trans = deps::trans(req);
    const auto& user = deps::current_user(req);
    const VelmarkTypeEnum type = velmark_type(req);
    const web::UploadFile& file = *req.files_named("file").front();
    if (!allowed_upload(file.filename)) throw web::HTTPException(400, "Only support .xlsx/.xls");

    const std::filesystem::path folder = path();
    std::filesystem::create_directories(folder);
    const UploadName name = upload_name(file.filename);
    const std::string base_filename = name.stem + "_" + random_tag();
    const std::filesystem::path save_path = folder / (base_filename + "." + name.extension);
    save_upload(save_path, file.content);
    const std::int64_t oid = *user.oid;

    auto inner = [&] {
        auto registry = session_maker();
        // The session goes back to the pool however the import ends, so no transaction stays open.
        struct Release {
            db::ScopedSessions& registry;
            ~Release() {
                try {
                    registry.remove();
                } catch (...) {
                    // Closing only hands the connection back; nothing is left to undo.
                }
            }
        } release{*registry};
        db::Session& session = (*registry)();

        excel::Workbook workbook(save_path);
        std::vector<VelmarkInfo> items;
        for (const auto& sheet : workbook.sheet_names()) {
            std::vector<VelmarkInfo> sheet_items;
            read_items(workbook, sheet, type, sheet_items);
            // The width comes from the same pass over the sheet's cells that read its rows.
            if (workbook.column_count(sheet) < kImportColumns)
                throw GeneralError(trans("i18n_excel_import.col_num_not_match"));
            std::move(sheet_items.begin(), sheet_items.end(), std::back_inserter(items));
        }

        // The error workbook is written before the prompts are stored: should it fail, nothing is stored;
        // should storing fail, it is removed. The import answers only once both are done.
        const std::string error_name = base_filename + "_error.xlsx";
        bool error_written = false;
        const auto write_errors = [&](const std::vector<FailedRecord>& failed) {
            if (failed.empty()) return;
            auto columns = prompt_columns(trans, "");
            columns.push_back(AxisObj{.name = trans("i18n_data_training.error_info"), .value = "errors"});
            excel::XlsxWriter writer(folder / error_name);
            write_table(writer, columns, failed.size(), [&](std::size_t i) {
                bool cut = false;  // the errors column tells why such a text was refused
                Json row = prompt_row(failed[i].data, cut);
                row["errors"] = failed[i].errors;
                return row;
            });
            writer.finish();
            error_written = true;
        };
        BatchResult result;
        try {
            result = batch_create_velmark(session, std::move(items), oid, trans, write_errors);
        } catch (...) {
            if (error_written) {
                std::error_code ignored;
                std::filesystem::remove(folder / error_name, ignored);
            }
            throw;
        }
        const Json error_file = result.failed_records.empty() ? Json() : Json(error_name);
        Json answer = Json::object();
        answer["success_count"] = result.success_count;
        answer["failed_count"] = static_cast<std::int64_t>(result.failed_records.size());
        answer["duplicate_count"] = result.duplicate_count;
        answer["original_count"] = result.original_count;
        answer["error_excel_filename"] = error_file;
        return answer;
    };
    return web::Response::json(run_workbook_job(inner));
}

}  // namespace

IdList IdList::validate(const Json& body) {
    model::Issues issues;
    IdList list;
    if (!model::ValueTraits<std::vector<std::int64_t>>::from_json(body, list.ids, Json::array({"body"}),
                                                                  issues))
        throw web::RequestValidationError(std::move(issues));
    return list;
}

std::string path() {
    return config::settings().EXCEL_PATH;
}

std::shared_ptr<db::ScopedSessions> session_maker() {
    static std::mutex mutex;
    static std::shared_ptr<db::ScopedSessions> sessions;
    static std::shared_ptr<db::detail::Pool> bound;
    std::lock_guard lock(mutex);
    db::Engine& engine = db::engine();
    if (!sessions || bound != engine.pool()) {
        sessions = std::make_shared<db::ScopedSessions>(engine);
        bound = engine.pool();
    }
    return sessions;
}

const web::Router& router() {
    static const web::Router r = [] {
        web::Router router("/system/velmark", {"Velmark"});
        router.get("/{velmark_type}/page/{current_page}/{page_size}", pager,
                   {.params = {web::path_int("current_page"), web::path_int("page_size"), type_param(),
                               optional_query("name"), optional_query("dslist")}});
        router.put("", create_or_update, {.body = web::json_body<VelmarkInfo>()});
        router.del("", delete_, {.body = web::json_body<IdList>()});
        router.get("/{velmark_type}/export", export_excel,
                   {.params = {type_param(), optional_query("name")}});
        router.get("/template", export_template);
        router.post("/{velmark_type}/uploadExcel", upload_excel,
                    {.params = {type_param()}, .files = {web::FileSpec{"file", true}}});
        return router;
    }();
    return r;
}

}  // namespace zendra_vantel::velmark::api::velmark
