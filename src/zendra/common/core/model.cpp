/*
 * Converts incoming JSON values to the C++ types of model fields, and holds the date-time
 * arithmetic and text forms those fields use. The from_json converters share one contract: on
 * success they store into `out` and return true; on failure they append one issue located at
 * `loc`, return false and leave `out` as it was. Callers can therefore run through many fields and
 * gather every problem before answering. Integer conversion goes through parse_int for both
 * widths, and date-time conversion through DateTime::parse. The check for oversized text works on
 * a filled model instead, reading its values back through the column declarations.
 */
#include "zendra/common/core/model.hpp"

#include <time.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

namespace zendra::common::core::model {

using namespace std::chrono;

// ---------------------------------------------------------------------------------------------------------------
// DateTime

DateTime::DateTime(int y, unsigned mo, unsigned d, int h, int mi, int s, int us) {
    // Building the calendar date first lets ok() judge the day against its month and leap years,
    // so 2023-02-29 is refused while 2024-02-29 passes.
    const year_month_day date{year{y}, month{mo}, day{d}};
    // Hour 24 and second 60 are refused as well, so a value never rolls over into the next day or
    // minute.
    if (!date.ok() || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 59 || us < 0 || us > 999999) {
        throw ValueError("not a valid date-time");
    }
    wall_ = sys_days{date} + hours{h} + minutes{mi} + seconds{s} + microseconds{us};
}

DateTime DateTime::now() {
    const auto now = system_clock::now();
    // The clock reading is split because std::tm carries nothing finer than seconds; the remainder
    // is added back at the end, cut to microseconds.
    const auto whole = floor<seconds>(now);
    const time_t secs = system_clock::to_time_t(whole);
    std::tm local{};
    localtime_r(&secs, &local);
    // The local calendar fields are put into a sys_time as they stand. The result is wall-clock
    // time, not an instant, so subtracting two of them across a change of the zone's offset does
    // not give elapsed time. tm_year counts from 1900 and tm_mon from 0, hence the additions.
    const year_month_day date{year{local.tm_year + 1900}, month{static_cast<unsigned>(local.tm_mon + 1)},
                              day{static_cast<unsigned>(local.tm_mday)}};
    return DateTime(sys_days{date} + hours{local.tm_hour} + minutes{local.tm_min} + seconds{local.tm_sec} +
                    floor<microseconds>(now - whole));
}

namespace {

// Reads exactly `n` digits at `pos`.
bool digits(std::string_view text, std::size_t pos, std::size_t n, int& out) {
    // The length test comes before any character is read, so callers may pass a position at or
    // past the end and simply get false. `out` is written only once all digits have been accepted.
    if (pos + n > text.size()) return false;
    int value = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
        value = value * 10 + (text[i] - '0');
    }
    out = value;
    return true;
}

// Writes `value` (0 <= value < 10^width) as `width` digits.
char* put_digits(char* at, unsigned value, int width) {
    // Fills from the right, which gives leading zeros without a separate padding step: 7 with
    // width 2 becomes "07". No terminator is written; the returned pointer is where the next
    // character goes.
    for (int i = width - 1; i >= 0; --i) {
        at[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    return at + width;
}

std::string format(const DateTime::TimePoint& wall, char separator, bool always_fraction) {
    // floor rounds towards the past, so a time before 1970 still gets a non-negative time of day:
    // one second before the epoch is 1969-12-31 23:59:59.
    const auto days_part = floor<days>(wall);
    const year_month_day date{days_part};
    const hh_mm_ss<microseconds> time{wall - days_part};
    const int y = static_cast<int>(date.year());
    const auto micros = time.subseconds().count();
    char buf[40];
    char* at = buf;
    // put_digits takes an unsigned value and a fixed width, so negative years and years of five
    // digits go through snprintf, which returns the length it needed.
    if (y >= 0 && y <= 9999) {
        at = put_digits(at, static_cast<unsigned>(y), 4);
    } else {
        at += std::snprintf(buf, sizeof buf, "%04d", y);
    }
    *at++ = '-';
    at = put_digits(at, static_cast<unsigned>(date.month()), 2);
    *at++ = '-';
    at = put_digits(at, static_cast<unsigned>(date.day()), 2);
    *at++ = separator;
    at = put_digits(at, static_cast<unsigned>(time.hours().count()), 2);
    *at++ = ':';
    at = put_digits(at, static_cast<unsigned>(time.minutes().count()), 2);
    *at++ = ':';
    at = put_digits(at, static_cast<unsigned>(time.seconds().count()), 2);
    // The fraction is all six digits or absent: 5000 microseconds are written as ".005000".
    if (always_fraction || micros != 0) {
        *at++ = '.';
        at = put_digits(at, static_cast<unsigned>(micros), 6);
    }
    return std::string(buf, at);
}

}  // namespace

std::optional<DateTime> DateTime::parse(std::string_view text) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, us = 0;
    // The order of these tests matters: the size check stands before the direct reads of text[4]
    // and text[7], which rely on at least ten characters.
    if (!digits(text, 0, 4, y) || text.size() < 10 || text[4] != '-' || !digits(text, 5, 2, mo) ||
        text[7] != '-' || !digits(text, 8, 2, d)) {
        return std::nullopt;
    }
    std::size_t pos = 10;
    // A bare date stops here and means midnight, since the time parts still hold zero.
    if (pos < text.size()) {
        const char sep = text[pos];
        if (sep != 'T' && sep != 't' && sep != ' ') return std::nullopt;
        // Minutes are mandatory once a separator is present. The size test guards the read of the
        // colon at pos + 3.
        if (!digits(text, pos + 1, 2, h) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
            !digits(text, pos + 4, 2, mi)) {
            return std::nullopt;
        }
        // Skips the separator and "HH:MM", six characters, so pos goes from 10 to 16, where either
        // the text ends or the seconds start.
        pos += 6;
        if (pos < text.size()) {
            if (text[pos] != ':' || !digits(text, pos + 1, 2, s)) return std::nullopt;
            pos += 3;
            if (pos < text.size()) {
                if (text[pos] != '.' && text[pos] != ',') return std::nullopt;
                // Everything after the point has to be fraction digits, so a trailing "Z" or zone
                // offset makes the whole text invalid.
                const std::size_t n = text.size() - pos - 1;
                if (n < 1 || n > 6 || !digits(text, pos + 1, n, us)) return std::nullopt;
                // Scales the fraction to microseconds by the places that are missing: ".25" reads
                // as 25 with n = 2, and four multiplications make it 250000.
                for (std::size_t i = n; i < 6; ++i)
                    us *= 10;
                pos = text.size();
            }
        }
    }
    const year_month_day date{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    // Only upper limits are tested because digits() accepts no sign. Out-of-range values give an
    // empty result here, rather than the exception the field-by-field constructor would throw.
    if (!date.ok() || h > 23 || mi > 59 || s > 59) return std::nullopt;
    return DateTime(sys_days{date} + hours{h} + minutes{mi} + seconds{s} + microseconds{us});
}

std::string DateTime::iso() const {
    return format(wall_, 'T', false);
}

std::string DateTime::sql_text() const {
    return format(wall_, ' ', true);
}

// ---------------------------------------------------------------------------------------------------------------

std::size_t TableInfo::index_of(std::string_view column) const {
    // A linear search with an exact, case-sensitive match; the index returned is a position among
    // the stored columns, which skips fields declared without a column.
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (columns[i].name == column) return i;
    }
    throw KeyError(std::string(column));
}

namespace detail {

// Returns an extended copy, so siblings can each build on the same parent location: ["body"] plus
// "title" gives ["body","title"]. A `loc` that is not an array, such as null, counts as an empty
// path.
Json with_loc(const Json& loc, const Json& part) {
    Json out = loc.is_array() ? loc : Json::array();
    out.push_back(part);
    return out;
}

void add_issue(Issues& issues, const Json& loc, std::string type, std::string msg, const Json& input) {
    // Only the excerpt is ever answered; a whole body is not copied for it.
    issues.push_back(
        {loc.is_array() ? loc : Json::array(), std::move(type), std::move(msg), json_excerpt(input)});
}

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
        s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
        s.remove_suffix(1);
    return s;
}

}  // namespace

bool parse_int(const Json& in, std::int64_t& out, const Json& loc, Issues& issues) {
    switch (in.type()) {
        case Json::value_t::number_integer:
            out = in.get<std::int64_t>();
            return true;
        case Json::value_t::number_unsigned: {
            const auto v = in.get<std::uint64_t>();
            // Non-negative integers can arrive under the unsigned type, so the upper half of its
            // range has to be refused before the cast to a signed value.
            if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                out = static_cast<std::int64_t>(v);
                return true;
            }
            add_issue(issues, loc, "int_parsing_size",
                      "Unable to parse input as an integer, exceeded maximum size", in);
            return false;
        }
        case Json::value_t::number_float: {
            const double v = in.get<double>();
            // Whole floats count as integers, so 3.0 becomes 3. The bound lies a little below 2^63
            // (about 9.223e18), which keeps the cast within range, since converting a larger
            // double would be undefined behaviour.
            if (std::isfinite(v) && std::trunc(v) == v && std::fabs(v) < 9.2e18) {
                out = static_cast<std::int64_t>(v);
                return true;
            }
            if (std::isfinite(v) && std::trunc(v) == v) {
                // A whole number beyond 64 bits (1e20, or an integer literal too long for 64 bits).
                add_issue(issues, loc, "int_parsing_size",
                          "Unable to parse input as an integer, exceeded maximum size", in);
                return false;
            }
            add_issue(issues, loc, "int_from_float",
                      "Input should be a valid integer, got a number with a fractional part", in);
            return false;
        }
        case Json::value_t::boolean:
            out = in.get<bool>() ? 1 : 0;
            return true;
        case Json::value_t::string: {
            std::string_view text = trim(in.get_ref<const std::string&>());
            // from_chars accepts a leading minus but no plus, so the plus is dropped first.
            if (!text.empty() && text.front() == '+') text.remove_prefix(1);
            std::int64_t v = 0;
            auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
            // Requiring `end` to reach the end of the text rejects partial matches such as "12abc"
            // or "3.0". A number too large for 64 bits fails through `ec` and gets the same
            // int_parsing issue.
            if (!text.empty() && ec == std::errc() && end == text.data() + text.size()) {
                out = v;
                return true;
            }
            add_issue(issues, loc, "int_parsing",
                      "Input should be a valid integer, unable to parse string as an integer", in);
            return false;
        }
        default:
            add_issue(issues, loc, "int_type", "Input should be a valid integer", in);
            return false;
    }
}

}  // namespace detail

bool ValueTraits<bool>::from_json(const Json& in, bool& out, const Json& loc, Issues& issues) {
    switch (in.type()) {
        case Json::value_t::boolean:
            out = in.get<bool>();
            return true;
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float: {
            // Reading all three number types as double allows one comparison: 1 and 1.0 are true,
            // 0 is false, and 2 leaves the switch for the bool_parsing issue below.
            const double v = in.get<double>();
            if (v == 0.0 || v == 1.0) {
                out = v == 1.0;
                return true;
            }
            break;
        }
        case Json::value_t::string: {
            // A copy is lowercased, so "Yes" and "TRUE" match. Surrounding spaces are not trimmed
            // here, unlike in the number conversions, so " true" is refused.
            std::string text = in.get<std::string>();
            std::transform(text.begin(), text.end(), text.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            static constexpr std::array<std::string_view, 6> yes{"1", "on", "t", "true", "y", "yes"};
            static constexpr std::array<std::string_view, 6> no{"0", "off", "f", "false", "n", "no"};
            if (std::find(yes.begin(), yes.end(), text) != yes.end()) {
                out = true;
                return true;
            }
            if (std::find(no.begin(), no.end(), text) != no.end()) {
                out = false;
                return true;
            }
            break;
        }
        default:
            // A type that can never mean a boolean, such as null or an array, is reported as
            // bool_type; bool_parsing is kept for numbers and strings with an unsuitable value.
            detail::add_issue(issues, loc, "bool_type", "Input should be a valid boolean", in);
            return false;
    }
    detail::add_issue(issues, loc, "bool_parsing",
                      "Input should be a valid boolean, unable to interpret input", in);
    return false;
}

bool ValueTraits<std::int32_t>::from_json(const Json& in, std::int32_t& out, const Json& loc,
                                          Issues& issues) {
    // Parsing at 64 bits first lets a value like 2147483648 be reported against the 32-bit limit
    // it breaks instead of being cut by the cast. When parse_int fails it has already added the
    // issue, so none is added here.
    std::int64_t v = 0;
    if (!detail::parse_int(in, v, loc, issues)) return false;
    if (v > std::numeric_limits<std::int32_t>::max()) {
        detail::add_issue(issues, loc, "less_than_equal", "Input should be less than or equal to 2147483647",
                          in);
        return false;
    }
    if (v < std::numeric_limits<std::int32_t>::min()) {
        detail::add_issue(issues, loc, "greater_than_equal",
                          "Input should be greater than or equal to -2147483648", in);
        return false;
    }
    out = static_cast<std::int32_t>(v);
    return true;
}

bool ValueTraits<double>::from_json(const Json& in, double& out, const Json& loc, Issues& issues) {
    if (in.is_number() || in.is_boolean()) {
        out = in.is_boolean() ? (in.get<bool>() ? 1.0 : 0.0) : in.get<double>();
        return true;
    }
    if (in.is_string()) {
        const std::string text(detail::trim(in.get_ref<const std::string&>()));
        double v = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
        // As with integers, the whole trimmed text must be consumed: " 2.5 " gives 2.5, while
        // "2.5kg" and an empty string are refused.
        if (!text.empty() && ec == std::errc() && end == text.data() + text.size()) {
            out = v;
            return true;
        }
        detail::add_issue(issues, loc, "float_parsing",
                          "Input should be a valid number, unable to parse string as a number", in);
        return false;
    }
    detail::add_issue(issues, loc, "float_type", "Input should be a valid number", in);
    return false;
}

bool ValueTraits<std::string>::from_json(const Json& in, std::string& out, const Json& loc, Issues& issues) {
    // Numbers and booleans are not turned into text; a null is accepted only where the field is
    // optional, because that wrapper handles null before calling this.
    if (!in.is_string()) {
        detail::add_issue(issues, loc, "string_type", "Input should be a valid string", in);
        return false;
    }
    out = in.get<std::string>();
    return true;
}

bool ValueTraits<DateTime>::from_json(const Json& in, DateTime& out, const Json& loc, Issues& issues) {
    if (!in.is_string()) {
        detail::add_issue(issues, loc, "datetime_type", "Input should be a valid datetime", in);
        return false;
    }
    // The text is parsed untrimmed, so surrounding spaces make it invalid.
    auto parsed = DateTime::parse(in.get_ref<const std::string&>());
    if (!parsed) {
        detail::add_issue(issues, loc, "datetime_parsing", "Input should be a valid datetime", in);
        return false;
    }
    out = *parsed;
    return true;
}

Issues oversized_text(const ModelBase& row, const Json& loc) {
    Issues issues;
    const TableInfo& table = row.table_info();
    for (std::size_t i = 0; i < table.columns.size(); ++i) {
        const Column& c = table.columns[i].column;
        // Enumeration columns are declared as varchar too, so they are checked along with plain
        // bounded text. A size of zero or less means there is no limit to check.
        if (c.kind != ColumnKind::varchar || c.size <= 0) continue;
        const Json value = row.column_value(i);
        // A null in a nullable column has no length and is passed over.
        if (!value.is_string()) continue;
        std::size_t characters = 0;
        // Counts UTF-8 characters by skipping continuation bytes, those of the form 10xxxxxx. "é"
        // is stored as C3 A9: C3 is counted, A9 is not, so it uses one character of the limit
        // rather than two.
        for (unsigned char byte : value.get_ref<const std::string&>())
            characters += (byte & 0xC0) != 0x80;
        if (characters > static_cast<std::size_t>(c.size)) {
            detail::add_issue(issues, detail::with_loc(loc, table.columns[i].name), "string_too_long",
                              "String should have at most " + std::to_string(c.size) + " characters", value);
        }
    }
    return issues;
}

}  // namespace zendra::common::core::model
