#pragma once

// Declarative models: table models (stored rows) and transfer objects (checked request and answer bodies) on
// one facility. A model is a struct of Field<T> members that lists them once in a static declare():
//
//     struct Note : Model<Note> {
//         Field<std::optional<std::int64_t>> id;
//         Field<std::optional<std::string>> title;
//         Field<bool> done{false};
//         Field<Json> tags{Json::array()};
//         static Schema<Note> declare() {
//             return {"note", {column(&Note::id, "id", identity64()),
//                              column(&Note::title, "title", varchar(128)),
//                              column(&Note::done, "done", boolean().not_null()),
//                              column(&Note::tags, "tags", json())}};
//         }
//     };
//
// A transfer object declares field(&M::x, "x") entries and no table name. Every field knows whether it was
// set (by construction from a mapping or by assignment) as opposed to holding its declared default.

#include <array>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "zendra/common/errors.hpp"
#include "zendra/common/json.hpp"
#include "zendra/web/errors.hpp"

namespace zendra::common::core::model {

using zendra::Json;
using Issues = std::vector<zendra::web::ValidationIssue>;

// ---------------------------------------------------------------------------------------------------------------
// Date-time without time zone, to the microsecond.

class DateTime {
  public:
    using TimePoint =
        std::chrono::sys_time<std::chrono::microseconds>;  // wall-clock fields, no zone attached

    DateTime() = default;  // 1970-01-01T00:00:00
    explicit DateTime(TimePoint wall) : wall_(wall) {}
    DateTime(int year, unsigned month, unsigned day, int hour = 0, int minute = 0, int second = 0,
             int microsecond = 0);

    // The local wall-clock time now.
    static DateTime now();
    // "YYYY-MM-DD", "YYYY-MM-DD[T ]HH:MM[:SS[.f{1,6}]]"; nothing when the text is not such a date-time.
    static std::optional<DateTime> parse(std::string_view text);

    // ISO 8601 with a "T": 2026-12-17T10:20:30.123456; the fraction only when it is not zero.
    std::string iso() const;
    // The stored form: 2026-12-17 10:20:30.123456, always six fraction digits so that texts sort like
    // instants.
    std::string sql_text() const;

    TimePoint wall() const noexcept { return wall_; }
    auto operator<=>(const DateTime&) const = default;

  private:
    TimePoint wall_{};
};

// ---------------------------------------------------------------------------------------------------------------
// Enumerations stored and sent by value. Declare the members once:
//     template <> struct EnumMembers<Colour> {
//         static constexpr std::array<std::pair<Colour, std::string_view>, 2> list{
//             {{Colour::red, "RED"}, {Colour::blue, "BLUE"}}};
//     };

template <class E>
struct EnumMembers;

template <class E>
concept DeclaredEnum = std::is_enum_v<E> && requires {
    EnumMembers<E>::list;
};

template <DeclaredEnum E>
std::vector<std::string> enum_values() {
    std::vector<std::string> out;
    for (const auto& [member, value] : EnumMembers<E>::list)
        out.emplace_back(value);
    return out;
}

template <DeclaredEnum E>
std::string_view enum_value(E member) {
    for (const auto& [m, value] : EnumMembers<E>::list) {
        if (m == member) return value;
    }
    throw ValueError("enumeration member without a declared value");
}

template <DeclaredEnum E>
std::optional<E> enum_from_value(std::string_view value) {
    for (const auto& [m, v] : EnumMembers<E>::list) {
        if (v == value) return m;
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------------------------
// Column declarations.

enum class ColumnKind { int32, int64, boolean, real, varchar, text, json, datetime };

struct Column {
    ColumnKind kind = ColumnKind::text;
    int size = 0;           // varchar: the largest number of characters
    bool identity = false;  // assigned by the database on insert; an insert that supplies it is refused
    bool primary_key = false;
    bool nullable = true;
    Json insert_default;  // used by an insert when the value is null; null: none

    Column not_null() const {
        Column c = *this;
        c.nullable = false;
        return c;
    }
    Column key() const {
        Column c = *this;
        c.primary_key = true;
        c.nullable = false;
        return c;
    }
    Column default_on_insert(Json value) const {
        Column c = *this;
        c.insert_default = std::move(value);
        return c;
    }
};

inline Column identity32() {
    return {ColumnKind::int32, 0, true, true, false, nullptr};
}
inline Column identity64() {
    return {ColumnKind::int64, 0, true, true, false, nullptr};
}
inline Column int32() {
    return {ColumnKind::int32};
}
inline Column int64() {
    return {ColumnKind::int64};
}
inline Column boolean() {
    return {ColumnKind::boolean};
}
inline Column real() {
    return {ColumnKind::real};
}
inline Column varchar(int size) {
    return {ColumnKind::varchar, size};
}
inline Column text() {
    return {ColumnKind::text};
}
// JSONB on PostgreSQL, JSON text on SQLite.
inline Column json() {
    return {ColumnKind::json};
}
// Without time zone.
inline Column datetime() {
    return {ColumnKind::datetime};
}
// An enumeration stored by value as bounded text.
inline Column enumeration(int size) {
    return {ColumnKind::varchar, size};
}

struct ColumnInfo {
    std::string name;
    Column column;
};

struct TableInfo {
    std::string name;
    std::vector<ColumnInfo> columns;  // in declaration order
    std::size_t primary_key = 0;      // index into columns
    // Every column name in double quotes, joined by ", ": how statements name the columns (made once).
    std::string column_list;

    std::size_t index_of(std::string_view column) const;  // throws KeyError
};

// ---------------------------------------------------------------------------------------------------------------
// Told when a field of a watched object may have changed. A database session watches the objects it holds,
// so that before each statement it looks only at the objects touched since, not at everything it holds.

class FieldWatcher {
  public:
    virtual void field_touched() noexcept = 0;

  protected:
    FieldWatcher() = default;
    FieldWatcher(const FieldWatcher&) = default;
    FieldWatcher& operator=(const FieldWatcher&) = default;
    ~FieldWatcher() = default;
};

// ---------------------------------------------------------------------------------------------------------------
// A field value with its set flag. Declared defaults leave it unset; assignment and construction from a
// mapping set it. Changing the value in place through -> keeps the flag as it is.
//
// Every way of changing the value (assignment, mut(), the non-const ->) tells the field's watcher, if any.
// A copy is not watched: watching belongs to the object a session holds, not to its copies.

template <class T>
class Field {
  public:
    using value_type = T;

    Field() = default;
    template <class U>
    requires(std::constructible_from<T, U&&> &&
             !std::same_as<std::remove_cvref_t<U>, Field>) explicit Field(U&& default_value)
        : value_(std::forward<U>(default_value)) {}

    Field(const Field& other) : value_(other.value_), set_(other.set_) {}
    Field(Field&& other) noexcept(std::is_nothrow_move_constructible_v<T>)
        : value_(std::move(other.value_)), set_(other.set_) {}
    Field& operator=(const Field& other) {
        if (this != &other) {
            value_ = other.value_;
            set_ = other.set_;
        }
        touched();
        return *this;
    }
    Field& operator=(Field&& other) noexcept(std::is_nothrow_move_assignable_v<T>) {
        if (this != &other) {
            value_ = std::move(other.value_);
            set_ = other.set_;
        }
        touched();
        return *this;
    }
    ~Field() = default;

    template <class U>
    requires(std::assignable_from<T&, U&&> && !std::same_as<std::remove_cvref_t<U>, Field>) Field& operator=(
        U&& value) {
        value_ = std::forward<U>(value);
        set_ = true;
        touched();
        return *this;
    }

    const T& get() const noexcept { return value_; }
    const T& operator*() const noexcept { return value_; }
    const T* operator->() const noexcept { return &value_; }
    T* operator->() noexcept {
        touched();
        return &value_;
    }
    // Mutable access that counts as an assignment.
    T& mut() noexcept {
        set_ = true;
        touched();
        return value_;
    }

    bool is_set() const noexcept { return set_; }
    void set_flag(bool set) noexcept { set_ = set; }

    void watch(FieldWatcher* watcher) noexcept { watcher_ = watcher; }
    // Stops telling `watcher` (only if it is the one watching: another session may have taken over).
    void unwatch(const FieldWatcher* watcher) noexcept {
        if (watcher_ == watcher) watcher_ = nullptr;
    }

  private:
    void touched() noexcept {
        if (watcher_ != nullptr) watcher_->field_touched();
    }

    T value_{};
    bool set_ = false;
    FieldWatcher* watcher_ = nullptr;
};

// ---------------------------------------------------------------------------------------------------------------
// The base of every model: what the database session needs without knowing the concrete type.

class ModelBase {
  public:
    virtual ~ModelBase() = default;

    // Every field with its value, in declaration order.
    virtual Json dump() const = 0;
    // Only the set fields, in declaration order.
    virtual Json dump_set() const = 0;

    // Table models only (a transfer object throws TypeError).
    virtual const TableInfo& table_info() const = 0;
    virtual Json column_value(std::size_t column) const = 0;
    // Stores a value read from the database; the field becomes set.
    virtual void load_column(std::size_t column, const Json& value) = 0;

    // Every declared field tells `watcher` when it may have changed (see FieldWatcher), until unwatched.
    virtual void watch_fields(FieldWatcher* watcher) = 0;
    virtual void unwatch_fields(const FieldWatcher* watcher) noexcept = 0;

  protected:
    ModelBase() = default;
    ModelBase(const ModelBase&) = default;
    ModelBase(ModelBase&&) = default;
    ModelBase& operator=(const ModelBase&) = default;
    ModelBase& operator=(ModelBase&&) = default;
};

template <class M>
class Model;

namespace detail {

Json with_loc(const Json& loc, const Json& part);
void add_issue(Issues& issues, const Json& loc, std::string type, std::string msg, const Json& input);
bool parse_int(const Json& in, std::int64_t& out, const Json& loc, Issues& issues);

}  // namespace detail

// Values of a table model's bounded text columns that are longer than the column allows (counted in
// characters, as PostgreSQL counts), as 422 issues located at `loc` + the column name. Checking before the
// first write keeps a request from failing half-way in the database.
Issues oversized_text(const ModelBase& row, const Json& loc);

// ---------------------------------------------------------------------------------------------------------------
// Conversion and checks of field values: to_json (the dump form) and from_json (checks, collects issues).

template <class T>
struct ValueTraits;

template <>
struct ValueTraits<bool> {
    static Json to_json(bool v, bool) { return v; }
    static bool from_json(const Json& in, bool& out, const Json& loc, Issues& issues);
};

template <>
struct ValueTraits<std::int64_t> {
    static Json to_json(std::int64_t v, bool) { return v; }
    static bool from_json(const Json& in, std::int64_t& out, const Json& loc, Issues& issues) {
        return detail::parse_int(in, out, loc, issues);
    }
};

template <>
struct ValueTraits<std::int32_t> {
    static Json to_json(std::int32_t v, bool) { return v; }
    static bool from_json(const Json& in, std::int32_t& out, const Json& loc, Issues& issues);
};

template <>
struct ValueTraits<double> {
    static Json to_json(double v, bool) { return v; }
    static bool from_json(const Json& in, double& out, const Json& loc, Issues& issues);
};

template <>
struct ValueTraits<std::string> {
    static Json to_json(const std::string& v, bool) { return v; }
    static bool from_json(const Json& in, std::string& out, const Json& loc, Issues& issues);
};

// Any JSON value: passes unchecked.
template <>
struct ValueTraits<Json> {
    static Json to_json(const Json& v, bool) { return v; }
    static bool from_json(const Json& in, Json& out, const Json&, Issues&) {
        out = in;
        return true;
    }
};

template <>
struct ValueTraits<DateTime> {
    static Json to_json(const DateTime& v, bool) { return v.iso(); }
    static bool from_json(const Json& in, DateTime& out, const Json& loc, Issues& issues);
};

template <class U>
struct ValueTraits<std::optional<U>> {
    static Json to_json(const std::optional<U>& v, bool only_set) {
        return v ? ValueTraits<U>::to_json(*v, only_set) : Json(nullptr);
    }
    static bool from_json(const Json& in, std::optional<U>& out, const Json& loc, Issues& issues) {
        if (in.is_null()) {
            out.reset();
            return true;
        }
        U value{};
        if (!ValueTraits<U>::from_json(in, value, loc, issues)) return false;
        out = std::move(value);
        return true;
    }
};

template <class U>
struct ValueTraits<std::vector<U>> {
    static Json to_json(const std::vector<U>& v, bool only_set) {
        Json out = Json::array();
        for (const auto& e : v)
            out.push_back(ValueTraits<U>::to_json(e, only_set));
        return out;
    }
    static bool from_json(const Json& in, std::vector<U>& out, const Json& loc, Issues& issues) {
        if (!in.is_array()) {
            detail::add_issue(issues, loc, "list_type", "Input should be a valid list", in);
            return false;
        }
        std::vector<U> items;
        items.reserve(in.size());
        bool ok = true;
        for (std::size_t i = 0; i < in.size(); ++i) {
            U value{};
            if (ValueTraits<U>::from_json(in[i], value, detail::with_loc(loc, static_cast<std::int64_t>(i)),
                                          issues)) {
                items.push_back(std::move(value));
            } else {
                ok = false;
            }
        }
        if (ok) out = std::move(items);
        return ok;
    }
};

template <DeclaredEnum E>
struct ValueTraits<E> {
    static Json to_json(E v, bool) { return std::string(enum_value(v)); }
    static bool from_json(const Json& in, E& out, const Json& loc, Issues& issues) {
        if (in.is_string()) {
            if (auto member = enum_from_value<E>(in.get_ref<const std::string&>())) {
                out = *member;
                return true;
            }
        }
        std::string expected;
        const auto& list = EnumMembers<E>::list;
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (i > 0) expected += (i + 1 == list.size()) ? " or " : ", ";
            expected.append(1, '\'').append(list[i].second).append(1, '\'');
        }
        detail::add_issue(issues, loc, "enum", "Input should be " + expected, in);
        return false;
    }
};

template <class M>
requires std::derived_from<M, ModelBase>
struct ValueTraits<M> {
    static Json to_json(const M& v, bool only_set) { return only_set ? v.dump_set() : v.dump(); }
    static bool from_json(const Json& in, M& out, const Json& loc, Issues& issues) {
        M value;
        if (!M::fill(value, in, loc, issues)) return false;
        out = std::move(value);
        return true;
    }
};

// ---------------------------------------------------------------------------------------------------------------
// Field declarations.

struct RequiredTag {};
// A transfer-object field that must be present in a mapping ("missing" issue otherwise).
inline constexpr RequiredTag required{};

template <class M>
class FieldDefBase {
  public:
    virtual ~FieldDefBase() = default;

    const std::string& name() const noexcept { return name_; }
    const std::optional<Column>& column() const noexcept { return column_; }
    bool is_required() const noexcept { return required_; }

    virtual Json get(const M& model, bool only_set) const = 0;
    virtual bool is_set(const M& model) const = 0;
    // Checks `in`; when it fits, stores it and marks the field set. Issues go to `issues`.
    virtual bool assign(M& model, const Json& in, const Json& loc, Issues& issues) const = 0;
    virtual void watch(M& model, FieldWatcher* watcher) const noexcept = 0;
    virtual void unwatch(M& model, const FieldWatcher* watcher) const noexcept = 0;

  protected:
    FieldDefBase(std::string name, std::optional<Column> column, bool is_required)
        : name_(std::move(name)), column_(std::move(column)), required_(is_required) {}

  private:
    std::string name_;
    std::optional<Column> column_;
    bool required_;
};

template <class M, class T>
class FieldDef final : public FieldDefBase<M> {
  public:
    FieldDef(Field<T> M::*member, std::string name, std::optional<Column> column, bool is_required)
        : FieldDefBase<M>(std::move(name), std::move(column), is_required), member_(member) {}

    Json get(const M& model, bool only_set) const override {
        return ValueTraits<T>::to_json((model.*member_).get(), only_set);
    }
    bool is_set(const M& model) const override { return (model.*member_).is_set(); }
    bool assign(M& model, const Json& in, const Json& loc, Issues& issues) const override {
        T value{};
        if (!ValueTraits<T>::from_json(in, value, loc, issues)) return false;
        (model.*member_) = std::move(value);
        return true;
    }
    void watch(M& model, FieldWatcher* watcher) const noexcept override { (model.*member_).watch(watcher); }
    void unwatch(M& model, const FieldWatcher* watcher) const noexcept override {
        (model.*member_).unwatch(watcher);
    }
    Field<T> M::*member() const noexcept { return member_; }

  private:
    Field<T> M::*member_;
};

template <class M>
using FieldPtr = std::shared_ptr<const FieldDefBase<M>>;

// A stored column of a table model.
template <class M, class T>
FieldPtr<M> column(Field<T> M::*member, std::string name, Column column) {
    return std::make_shared<FieldDef<M, T>>(member, std::move(name), std::move(column), false);
}

// A field without a column (transfer objects, or extra fields of a table model that are not stored).
template <class M, class T>
FieldPtr<M> field(Field<T> M::*member, std::string name) {
    return std::make_shared<FieldDef<M, T>>(member, std::move(name), std::nullopt, false);
}

template <class M, class T>
FieldPtr<M> field(Field<T> M::*member, std::string name, RequiredTag) {
    return std::make_shared<FieldDef<M, T>>(member, std::move(name), std::nullopt, true);
}

// The declared fields of a model, with the table they are stored in (none for a transfer object).
template <class M>
class Schema {
  public:
    Schema(std::vector<FieldPtr<M>> fields) : Schema(std::string(), std::move(fields)) {}
    Schema(std::string table, std::vector<FieldPtr<M>> fields) : fields_(std::move(fields)) {
        if (table.empty()) return;
        table_.emplace();
        table_->name = std::move(table);
        bool has_key = false;
        for (std::size_t i = 0; i < fields_.size(); ++i) {
            const auto& col = fields_[i]->column();
            if (!col) continue;
            if (col->primary_key) {
                if (has_key) throw TypeError("table " + table_->name + " declares more than one primary key");
                has_key = true;
                table_->primary_key = table_->columns.size();
            }
            table_->columns.push_back({fields_[i]->name(), *col});
            column_fields_.push_back(i);
        }
        if (!has_key) throw TypeError("table " + table_->name + " declares no primary key");
        for (const auto& c : table_->columns) {
            if (!table_->column_list.empty()) table_->column_list += ", ";
            table_->column_list += '"';
            for (char ch : c.name) {
                if (ch == '"') table_->column_list += '"';
                table_->column_list += ch;
            }
            table_->column_list += '"';
        }
    }

    const std::vector<FieldPtr<M>>& fields() const noexcept { return fields_; }
    bool is_table() const noexcept { return table_.has_value(); }
    const TableInfo& table() const {
        if (!table_) throw TypeError("not a table model");
        return *table_;
    }
    const FieldDefBase<M>& column_field(std::size_t column) const {
        return *fields_.at(column_fields_.at(column));
    }

    const FieldDefBase<M>* find(std::string_view name) const {
        for (const auto& f : fields_) {
            if (f->name() == name) return f.get();
        }
        return nullptr;
    }

    // The column index of a member; throws TypeError when the member is not a declared column.
    template <class T>
    std::size_t column_of(Field<T> M::*member) const {
        const TableInfo& info = table();
        for (std::size_t c = 0; c < info.columns.size(); ++c) {
            const auto* def = dynamic_cast<const FieldDef<M, T>*>(fields_[column_fields_[c]].get());
            if (def != nullptr && def->member() == member) return c;
        }
        throw TypeError("member is not a declared column of table " + info.name);
    }

  private:
    std::vector<FieldPtr<M>> fields_;
    std::optional<TableInfo> table_;
    std::vector<std::size_t> column_fields_;  // column index -> field index
};

// ---------------------------------------------------------------------------------------------------------------
// The model base with the generic operations, built from the declaration.

template <class M>
class Model : public ModelBase {
  public:
    static const Schema<M>& schema() {
        static const Schema<M> s = M::declare();
        return s;
    }
    static const TableInfo& table() { return schema().table(); }

    // Made from a mapping of field names to values: the keys present become set fields, the others keep their
    // defaults; unknown keys are ignored. Values that do not fit throw RequestValidationError with locations
    // under `loc` (the web layer passes ["body"]).
    static M from_json(const Json& values, const Json& loc = Json::array()) {
        Issues issues;
        M model;
        fill(model, values, loc, issues);
        if (!issues.empty()) throw zendra::web::RequestValidationError(std::move(issues));
        return model;
    }

    // Like from_json, but collects the issues; true when there were none.
    static bool fill(M& model, const Json& values, const Json& loc, Issues& issues) {
        if (!values.is_object()) {
            detail::add_issue(issues, loc, "model_type", "Input should be a valid dictionary or object",
                              values);
            return false;
        }
        const std::size_t before = issues.size();
        for (const auto& f : schema().fields()) {
            auto it = values.find(f->name());
            if (it == values.end()) {
                if (f->is_required()) {
                    detail::add_issue(issues, detail::with_loc(loc, f->name()), "missing", "Field required",
                                      values);
                }
                continue;
            }
            f->assign(model, *it, detail::with_loc(loc, f->name()), issues);
        }
        return issues.size() == before;
    }

    // Assigns the fields named in `values` (they become set); unknown keys are ignored.
    void assign(const Json& values) {
        Issues issues;
        if (!values.is_object()) throw TypeError("assign takes a JSON object");
        for (const auto& f : schema().fields()) {
            auto it = values.find(f->name());
            if (it != values.end()) f->assign(self(), *it, Json::array({f->name()}), issues);
        }
        if (!issues.empty()) throw zendra::web::RequestValidationError(std::move(issues));
    }

    Json dump() const override { return dump_impl(false); }
    Json dump_set() const override { return dump_impl(true); }

    bool is_set(std::string_view name) const {
        const auto* f = schema().find(name);
        if (f == nullptr) throw KeyError(std::string(name));
        return f->is_set(self());
    }
    std::vector<std::string> fields_set() const {
        std::vector<std::string> out;
        for (const auto& f : schema().fields()) {
            if (f->is_set(self())) out.push_back(f->name());
        }
        return out;
    }

    const TableInfo& table_info() const override { return table(); }
    Json column_value(std::size_t column) const override {
        return schema().column_field(column).get(self(), false);
    }
    void load_column(std::size_t column, const Json& value) override {
        Issues issues;  // not shown: a failure here is the database's, reported below
        const auto& f = schema().column_field(column);
        if (!f.assign(self(), value, Json(), issues)) {
            throw TypeError("column " + table().name + "." + f.name() +
                            " holds a value of another type: " + value.dump());
        }
    }

    void watch_fields(FieldWatcher* watcher) override {
        for (const auto& f : schema().fields())
            f->watch(self(), watcher);
    }
    void unwatch_fields(const FieldWatcher* watcher) noexcept override {
        for (const auto& f : schema().fields())
            f->unwatch(self(), watcher);
    }

  protected:
    Model() = default;

  private:
    const M& self() const { return static_cast<const M&>(*this); }
    M& self() { return static_cast<M&>(*this); }

    Json dump_impl(bool only_set) const {
        Json out = Json::object();
        out.get_ref<Json::object_t&>().reserve(schema().fields().size());
        for (const auto& f : schema().fields()) {
            if (!only_set || f->is_set(self())) out[f->name()] = f->get(self(), only_set);
        }
        return out;
    }
};

}  // namespace zendra::common::core::model
