#include "zendra_vantel/velmark/api/velmark.hpp"

#include <exception>
#include <iostream>
#include <memory>
#include <mutex>

#include "zendra/common/core/config.hpp"
#include "zendra/common/core/deps.hpp"
#include "zendra/web/errors.hpp"
#include "zendra_vantel/common.hpp"

namespace zendra_vantel::velmark::api::velmark {

namespace config = zendra::common::core::config;
namespace db = zendra::common::core::db;
namespace deps = zendra::common::core::deps;
namespace model = zendra::common::core::model;
namespace web = zendra::web;
using namespace curd::velmark;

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
        return router;
    }();
    return r;
}

}  // namespace zendra_vantel::velmark::api::velmark
