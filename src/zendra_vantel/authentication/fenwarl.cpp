/*
 * Signs users in through a CAS server: it builds the login and logout URLs and asks the server
 * whether a ticket is valid. validate_ticket fetches the answer, decode_cas_body turns it into
 * UTF-8, and read_cas_answer checks the characters, parses the XML and walks the tree for the user
 * and the attributes. An empty result means the server did not confirm a user; an exception means
 * that no usable answer was obtained. Problems in the XML travel as XmlError with an offset until
 * _parse_cas_response turns them into a ValueError with line and column. The service URL is fixed
 * at construction, so login and ticket check send the same one.
 */
#include "zendra_vantel/authentication/fenwarl.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <pugixml.hpp>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "zendra/common/form_encoding.hpp"
#include "zendra/common/logging.hpp"
#include "zendra/common/utf8.hpp"
#include "zendra/common/utils/http_client.hpp"
#include "zendra/common/utils/http_utils.hpp"
#include "zendra_vantel/kimbrance.hpp"

namespace zendra_vantel::authentication::fenwarl {
namespace {

namespace http_client = zendra::common::utils::http_client;

std::shared_ptr<spdlog::logger> logger() {
    return zendra::logging::get("zendra_vantel.authentication.fenwarl");
}

// Runs while the members of Fenwarl are being initialised, so a null or other non-text argument
// stops the construction.
std::string text_argument(const Json& value, const char* name) {
    if (!value.is_string()) throw TypeError(std::string(name) + " must be a text, not " + value.type_name());
    return value.get<std::string>();
}

void strip_trailing_slashes(std::string& text) {
    while (!text.empty() && text.back() == '/')
        text.pop_back();
}

std::string without_trailing_slashes(std::string text) {
    strip_trailing_slashes(text);
    return text;
}

// Whether the query (form-encoded pairs joined by "&") holds a pair whose decoded name is "state" and whose
// value is not empty; pairs without "=" or with an empty value do not count.
bool query_names_state(std::string_view query) {
    while (true) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        // At least one character must follow the "=", so "state=" does not count. The name is
        // decoded before it is compared, so "st%61te=x" does.
        if (const auto eq = pair.find('='); eq != std::string_view::npos && eq + 1 < pair.size()) {
            if (zendra::percent_decode_lenient(pair.substr(0, eq), true) == "state") return true;
        }
        if (amp == std::string_view::npos) return false;
        query.remove_prefix(amp + 1);
    }
}

std::string normalise_service_url(const std::string& url) {
    // Parsed the way the logout URL parses it, which refuses a host part with unbalanced brackets.
    (void)kimbrance::remove_url_params(url);
    // The fragment is set aside first: a parameter added after "#" would belong to the fragment,
    // which browsers do not send to a server.
    const auto hash = url.find('#');
    const std::string base_url = url.substr(0, hash);
    const std::string hash_part = hash == std::string::npos ? std::string() : url.substr(hash);
    const auto question = base_url.find('?');
    const std::string_view query =
        question == std::string::npos ? std::string_view() : std::string_view(base_url).substr(question + 1);
    std::string result = url;
    if (!query_names_state(query))
        result = base_url + (question != std::string::npos ? "&state=cas" : "?state=cas") + hash_part;
    strip_trailing_slashes(result);
    return result;
}

// ---------------------------------------------------------------------------------------------------------
// Reading the XML answer. pugixml parses; this layer adds what a namespace-aware, non-validating parser that
// never reads a DTD would refuse or resolve: characters outside XML, text or a second element outside the
// root, any document type declaration (so no entity can be declared, expanded or fetched), undefined entity
// references, unbound namespace prefixes, duplicate attributes.

constexpr std::string_view kXmlNamespace = "http://www.w3.org/XML/1998/namespace";

// Has no std::exception base, so handlers for std::exception do not catch it; _parse_cas_response
// has to convert it.
struct XmlError {
    std::ptrdiff_t offset;  // into the document, or negative when unknown
    std::string what;
};

[[noreturn]] void fail_at(std::ptrdiff_t offset, std::string what) {
    throw XmlError{offset, std::move(what)};
}

std::string with_position(std::string_view xml, const XmlError& error) {
    if (error.offset < 0 || static_cast<std::size_t>(error.offset) > xml.size()) return error.what;
    const std::string_view before = xml.substr(0, static_cast<std::size_t>(error.offset));
    const auto line = std::count(before.begin(), before.end(), '\n') + 1;
    const auto last_break = before.rfind('\n');
    const auto column = last_break == std::string_view::npos ? before.size() : before.size() - last_break - 1;
    return fmt::format("{}: line {}, column {}", error.what, line, column);
}

// Every character must be well-formed UTF-8 and an XML character (no C0 control but tab, line feed and
// carriage return; no U+FFFE, U+FFFF).
void check_characters(std::string_view xml) {
    for (std::size_t i = 0; i < xml.size();) {
        const auto c = static_cast<unsigned char>(xml[i]);
        const std::size_t n = zendra::utf8_sequence_length(xml, i);
        const bool control = c < 0x20 && c != '\t' && c != '\n' && c != '\r';
        // U+FFFE and U+FFFF are the bytes EF BF BE and EF BF BF. Testing n == 3 first ensures that
        // the two following bytes exist before they are read.
        const bool non_character = n == 3 && c == 0xEF && static_cast<unsigned char>(xml[i + 1]) == 0xBF &&
                                   static_cast<unsigned char>(xml[i + 2]) >= 0xBE;
        // A length of 0 must end the loop here, since i would otherwise never advance.
        if (n == 0 || control || non_character)
            fail_at(static_cast<std::ptrdiff_t>(i), "not well-formed (invalid token)");
        i += n;
    }
}

// Needed besides check_characters, which sees only the bytes as written: "&#0;" is plain ASCII
// there and becomes a forbidden character only once resolved. The gaps between the ranges leave
// out the surrogates, U+FFFE and U+FFFF.
bool is_xml_char(std::uint32_t cp) {
    return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
           (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
}

// `raw` (text or an attribute value as written) with its references resolved: the five predefined entities
// and character references. Any other entity is undefined, since no DTD is ever read.
std::string resolve_references(std::string_view raw, std::ptrdiff_t offset) {
    std::string out;
    out.reserve(raw.size());
    std::size_t i = 0;
    while (i < raw.size()) {
        const auto amp = raw.find('&', i);
        // Without a further "&", amp is npos and the oversized count is clipped by substr, so the
        // whole rest is appended.
        out.append(raw.substr(i, amp - i));
        if (amp == std::string_view::npos) break;
        const auto semi = raw.find(';', amp);
        if (semi == std::string_view::npos) fail_at(offset, "not well-formed (invalid token)");
        const std::string_view name = raw.substr(amp + 1, semi - amp - 1);
        if (name == "lt") {
            out += '<';
        } else if (name == "gt") {
            out += '>';
        } else if (name == "amp") {
            out += '&';
        } else if (name == "apos") {
            out += '\'';
        } else if (name == "quot") {
            out += '"';
        } else if (name.starts_with('#')) {
            // Only a small "x" marks hexadecimal, as XML demands; in "&#X41;" the "X" fails as a
            // digit.
            const bool hex = name.size() > 1 && name[1] == 'x';
            const std::string_view digits = name.substr(hex ? 2 : 1);
            std::uint32_t cp = 0;
            bool valid = !digits.empty();
            for (char d : digits) {
                int v = -1;
                if (d >= '0' && d <= '9') v = d - '0';
                if (hex && d >= 'a' && d <= 'f') v = d - 'a' + 10;
                if (hex && d >= 'A' && d <= 'F') v = d - 'A' + 10;
                // Testing cp before the multiplication keeps it within 32 bits: at most 0x10FFFF *
                // 16 + 15 is ever computed. A last digit that takes cp past the limit is caught by
                // is_xml_char below. "&#x41;" runs 4, then 4 * 16 + 1 = 65, the letter A.
                if (v < 0 || cp > 0x10FFFF) {
                    valid = false;
                    break;
                }
                cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(v);
            }
            if (!valid || !is_xml_char(cp)) fail_at(offset, "reference to invalid character number");
            zendra::append_utf8(out, cp);
        } else {
            fail_at(offset, "undefined entity &" + std::string(name) + ";");
        }
        i = semi + 1;
    }
    return out;
}

// pugixml gives a negative offset when it knows none, and with_position then leaves the position
// out.
std::ptrdiff_t offset_of(const pugi::xml_node& node) {
    return node.offset_debug();
}

// A qualified name split at its colon; a name with an empty part or a second colon is not well-formed.
std::pair<std::string_view, std::string_view> split_qname(std::string_view qname, std::ptrdiff_t offset) {
    // "cas:user" gives "cas" and "user", while "user" gives an empty prefix and "user". Both parts
    // are views into the name passed in.
    const auto colon = qname.find(':');
    if (colon == std::string_view::npos) return {{}, qname};
    const std::string_view prefix = qname.substr(0, colon);
    const std::string_view local = qname.substr(colon + 1);
    if (prefix.empty() || local.empty() || local.find(':') != std::string_view::npos)
        fail_at(offset, "not well-formed (invalid token)");
    return {prefix, local};
}

// The namespace bindings in scope while walking the document.
class Scopes {
  public:
    // Every open_element needs its close_element: the list pushed here records which prefixes the
    // element declares, so that closing can undo exactly those.
    void open_element() { declared_.emplace_back(); }
    void close_element() {
        for (const auto& prefix : declared_.back())
            bound_[prefix].pop_back();
        declared_.pop_back();
    }
    // Binds `prefix` ("" for the default namespace) for the open element.
    void declare(std::string prefix, std::string uri) {
        // Pushed on top of an outer binding of the same prefix, which is hidden until this element
        // closes. An element must be open, because declared_.back() is used.
        bound_[prefix].push_back(std::move(uri));
        declared_.back().push_back(std::move(prefix));
    }
    // The namespace of `prefix`: "" for no namespace (an unprefixed name outside any default), nullptr when
    // the prefix is not bound.
    const std::string* resolve(std::string_view prefix) const {
        // The result points to one of these statics or into bound_, so it should be used before
        // the next declare or close_element.
        static const std::string none;
        static const std::string xml(kXmlNamespace);
        if (prefix == "xml") return &xml;
        const auto it = bound_.find(std::string(prefix));
        // A prefix whose bindings have all been popped stays in the map with an empty stack, and
        // counts the same as one never declared.
        if (it == bound_.end() || it->second.empty()) return prefix.empty() ? &none : nullptr;
        return &it->second.back();
    }

  private:
    // Per prefix, the namespace names of the open elements that declare it, innermost last.
    std::unordered_map<std::string, std::vector<std::string>> bound_;
    // One list per open element, innermost last.
    std::vector<std::vector<std::string>> declared_;
};

struct ExpandedName {
    std::string_view ns;
    std::string_view local;
    // Compares the namespace name and not the prefix, so "cas:user" and a plain "user" under a
    // matching default namespace are equal here.
    bool is_cas(std::string_view name) const { return ns == CAS_NAMESPACE && local == name; }
};

// What the answer holds for the client, found in one walk over the whole document.
struct Findings {
    // These nodes are handles into the parsed document and are usable only while it exists.
    pugi::xml_node success;
    pugi::xml_node user;
    pugi::xml_node attributes;
    std::vector<std::pair<std::string, pugi::xml_node>> attribute_elements;
};

// Visits the tree in document order, using parent and sibling links instead of recursion, so deep
// nesting costs no call stack. Serves for one walk, since the findings are moved out at the end.
class Walker {
  public:
    Findings walk(const pugi::xml_node& root) {
        pugi::xml_node node = root;
        while (node) {
            enter(node, root);
            if (pugi::xml_node child = node.first_child()) {
                node = child;
                continue;
            }
            // Climbs from a node without children until a next sibling turns up. In
            // <a><b/><c/></a>, b closes and leads to c; c closes, has no sibling and leads to a; a
            // closes and, as the root, ends the walk. Closing comes before the step to the
            // sibling, so a sibling does not see the prefixes b declared.
            while (node) {
                if (node.type() == pugi::node_element) scopes_.close_element();
                if (node == root) return std::move(found_);
                if (pugi::xml_node next = node.next_sibling()) {
                    node = next;
                    break;
                }
                node = node.parent();
            }
        }
        return std::move(found_);
    }

  private:
    void enter(const pugi::xml_node& node, const pugi::xml_node& root) {
        // Text is checked throughout the document, not just in the parts that are kept, so an
        // undefined entity in an unrelated element still refuses the answer.
        if (node.type() == pugi::node_pcdata) {
            (void)resolve_references(node.value(), offset_of(node));
            return;
        }
        if (node.type() != pugi::node_element) return;
        scopes_.open_element();
        const std::ptrdiff_t at = offset_of(node);
        // Must come before the element's own name is resolved, because an element may use a prefix
        // that it declares itself, as <cas:user xmlns:cas="..."> does.
        check_attributes(node, at);
        const auto [prefix, local] = split_qname(node.name(), at);
        if (prefix == "xmlns") fail_at(at, "reserved prefix (xmlns) must not be declared or undeclared");
        const std::string* ns = scopes_.resolve(prefix);
        if (ns == nullptr) fail_at(at, "unbound prefix");
        const ExpandedName name{*ns, local};

        const pugi::xml_node parent = node.parent();
        // Document order makes one pass enough: a parent is entered before its children. The first
        // authenticationSuccess below the root is taken, then the first user and the first
        // attributes directly under it, then the direct children of that attributes element. The
        // same names at other depths are passed over.
        if (!found_.success) {
            if (node != root && name.is_cas("authenticationSuccess")) found_.success = node;
        } else if (parent == found_.success) {
            if (!found_.user && name.is_cas("user")) found_.user = node;
            if (!found_.attributes && name.is_cas("attributes")) found_.attributes = node;
        } else if (found_.attributes && parent == found_.attributes) {
            // Kept under the local name in whatever namespace it stands, so "cas:mail" is stored
            // as "mail".
            found_.attribute_elements.emplace_back(std::string(local), node);
        }
    }

    // Declares the element's namespaces, then checks every attribute name and value.
    void check_attributes(const pugi::xml_node& node, std::ptrdiff_t at) {
        // Two passes over the attributes, because one may use a prefix that is declared further on
        // in the same tag, as in <e p:x="1" xmlns:p="urn:p"/>.
        std::unordered_set<std::string_view> seen;
        for (const pugi::xml_attribute& a : node.attributes()) {
            const std::string_view qname = a.name();
            if (!seen.insert(qname).second) fail_at(at, "duplicate attribute");
            const std::string_view raw = a.value();
            // Values arrive with references unresolved, so a "<" here was written literally, which
            // XML forbids; "&lt;" is not affected.
            if (raw.find('<') != std::string_view::npos) fail_at(at, "not well-formed (invalid token)");
            if (qname == "xmlns") {
                // An empty value is allowed for the default namespace only: it puts unprefixed
                // names back into no namespace.
                scopes_.declare("", resolve_references(raw, at));
            } else if (qname.starts_with("xmlns:")) {
                const auto [prefix, local] = split_qname(qname, at);
                std::string uri = resolve_references(raw, at);
                if (uri.empty()) fail_at(at, "a namespace prefix must not be bound to the empty name");
                if (local == "xmlns")
                    fail_at(at, "reserved prefix (xmlns) must not be declared or undeclared");
                scopes_.declare(std::string(local), std::move(uri));
            }
        }
        for (const pugi::xml_attribute& a : node.attributes()) {
            const std::string_view qname = a.name();
            if (qname == "xmlns" || qname.starts_with("xmlns:")) continue;
            const auto [prefix, local] = split_qname(qname, at);
            // An attribute without a prefix does not take the default namespace, so only prefixed
            // ones are looked up.
            if (!prefix.empty() && scopes_.resolve(prefix) == nullptr) fail_at(at, "unbound prefix");
            (void)resolve_references(a.value(), at);
        }
    }

    Scopes scopes_;
    Findings found_;
};

// The element's own text before its first child element, references resolved, nothing trimmed; nothing when
// that text is empty.
Json character_data(const pugi::xml_node& element) {
    std::string text;
    for (const pugi::xml_node& child : element.children()) {
        // Text after a child element is left out: "ab<x/>cd" gives "ab".
        if (child.type() == pugi::node_element) break;
        if (child.type() == pugi::node_pcdata) text += resolve_references(child.value(), offset_of(child));
        // References mean nothing inside a CDATA section, so "&lt;" stays as these four characters
        // there. The pieces are joined because a section splits the text into several nodes.
        if (child.type() == pugi::node_cdata) text += child.value();
    }
    if (text.empty()) return nullptr;
    return text;
}

bool is_blank(std::string_view text) {
    return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

std::optional<Json> read_cas_answer(const std::string& xml) {
    check_characters(xml);
    // parse_escapes is off so that references reach resolve_references as written, since pugixml
    // would let unknown ones pass. parse_ws_pcdata keeps text made of blanks only. parse_doctype
    // and parse_fragment keep document types and text outside the root as nodes, which the loop
    // below can then refuse.
    constexpr unsigned options = (pugi::parse_default & ~pugi::parse_escapes) | pugi::parse_ws_pcdata |
                                 pugi::parse_doctype | pugi::parse_fragment;
    pugi::xml_document document;
    // The encoding is fixed to UTF-8 because decode_cas_body has already converted the text,
    // whatever its XML declaration still says.
    const pugi::xml_parse_result parsed =
        document.load_buffer(xml.data(), xml.size(), options, pugi::encoding_utf8);
    if (!parsed) fail_at(parsed.offset, parsed.description());

    pugi::xml_node root;
    for (const pugi::xml_node& node : document.children()) {
        switch (node.type()) {
            case pugi::node_doctype:
                // fail_at does not return, so this case cannot run on into the next one.
                fail_at(offset_of(node), "document type declarations are not allowed");
            case pugi::node_element:
                if (root) fail_at(offset_of(node), "junk after document element");
                root = node;
                break;
            case pugi::node_pcdata:
                if (!is_blank(node.value())) fail_at(offset_of(node), "text outside the root element");
                break;
            case pugi::node_cdata:
                fail_at(offset_of(node), "text outside the root element");
            default:
                break;
        }
    }
    // parse_fragment also accepts a document without an element, so that has to be refused here.
    if (!root) fail_at(static_cast<std::ptrdiff_t>(xml.size()), "no element found");

    const Findings found = Walker().walk(root);
    // Decided only after the full walk: a refusal by the server gives no value, while a malformed
    // answer has already thrown.
    if (!found.success || !found.user) return std::nullopt;
    Json user_data = Json::object();
    // An empty user element gives a null username, not an empty result, so callers have to look at
    // the value.
    user_data["username"] = character_data(found.user);
    // Without an attributes element the key is missing; with one that has no child elements it is
    // an empty dictionary.
    if (found.attributes) {
        Json attributes = Json::object();
        // A repeated name keeps its first place and takes the last value.
        for (const auto& [name, element] : found.attribute_elements)
            attributes[name] = character_data(element);
        user_data["attributes"] = std::move(attributes);
    }
    return user_data;
}

// ---------------------------------------------------------------------------------------------------------
// The answer's character set. Two people whose names differ in one letter must never become one account, so
// the body is decoded exactly in the set it declares, or refused: no byte is ever replaced.

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Blanks and quotes of both kinds are removed from both ends in any mixture.
std::string_view trim_quotes(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\"'");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\"'");
    return text.substr(first, last - first + 1);
}

// The charset parameter of a Content-Type value; empty when it has none.
std::string content_type_charset(std::string_view content_type) {
    std::string_view rest = content_type;
    while (true) {
        const auto semi = rest.find(';');
        if (semi == std::string_view::npos) return {};
        // Cuts through the next ";" on each pass, so the media type before the first one is never
        // read as a parameter. In text/xml; charset="UTF-8" the first parameter already gives
        // "utf-8". A parameter without "=" is skipped.
        rest.remove_prefix(semi + 1);
        const std::string_view parameter = rest.substr(0, rest.find(';'));
        const auto eq = parameter.find('=');
        if (eq == std::string_view::npos) continue;
        if (lower_ascii(trim_quotes(parameter.substr(0, eq))) == "charset")
            return lower_ascii(trim_quotes(parameter.substr(eq + 1)));
    }
}

// The encoding of the XML declaration at the start of the body; empty when there is none.
std::string declaration_encoding(std::string_view body) {
    // The declaration counts only from the very first byte; with anything before it, the result is
    // empty.
    if (!body.starts_with("<?xml")) return {};
    const std::string_view declaration = body.substr(0, body.find("?>"));
    const auto at = declaration.find("encoding");
    if (at == std::string_view::npos) return {};
    // 8 is the length of "encoding".
    std::string_view rest = declaration.substr(at + 8);
    const auto eq = rest.find('=');
    if (eq == std::string_view::npos) return {};
    rest.remove_prefix(eq + 1);
    // When only blanks are left, the start is set to the size, which gives an empty rest; npos as
    // a start would make substr throw.
    rest = rest.substr(rest.find_first_not_of(" \t\r\n") == std::string_view::npos
                           ? rest.size()
                           : rest.find_first_not_of(" \t\r\n"));
    if (rest.empty() || (rest.front() != '"' && rest.front() != '\'')) return {};
    const char quote = rest.front();
    rest.remove_prefix(1);
    // Read up to the same kind of quote that opened the value; without a closing one, the rest of
    // the declaration is taken.
    return lower_ascii(rest.substr(0, rest.find(quote)));
}

}  // namespace

// The Content-Type charset outranks the XML declaration, and UTF-8 applies when neither names a
// set. The result is UTF-8 in every accepted case; nothing is returned for bytes that do not fit
// the set or for a set not listed here.
std::optional<std::string> decode_cas_body(std::string_view body, std::string_view content_type) {
    std::string charset = content_type_charset(content_type);
    if (charset.empty()) charset = declaration_encoding(body);
    if (charset.empty() || charset == "utf-8" || charset == "utf8") {
        if (!zendra::is_valid_utf8(body)) return std::nullopt;
        return std::string(body);
    }
    if (charset == "us-ascii" || charset == "ascii") {
        if (std::any_of(body.begin(), body.end(),
                        [](char c) { return static_cast<unsigned char>(c) > 0x7f; }))
            return std::nullopt;
        return std::string(body);
    }
    if (charset == "iso-8859-1" || charset == "iso8859-1" || charset == "iso_8859-1" || charset == "latin1" ||
        charset == "latin-1" || charset == "l1") {
        // Each ISO-8859-1 byte is the code point of the same number, so no byte can fail: 0xE9
        // becomes U+00E9, written as C3 A9. Bytes from 0x80 up take two bytes, and the reserve
        // leaves a quarter extra for them.
        std::string out;
        out.reserve(body.size() + body.size() / 4);
        for (const char c : body)
            zendra::append_utf8(out, static_cast<unsigned char>(c));
        return out;
    }
    return std::nullopt;
}

namespace {

// The declared character set as the log shows it.
std::string charset_for_log(std::string_view body, std::string_view content_type) {
    // Looks in the same order as decode_cas_body and must go on doing so, or the log would name a
    // set that was not the one tried.
    std::string charset = content_type_charset(content_type);
    if (charset.empty()) charset = declaration_encoding(body);
    return charset.empty() ? std::string("utf-8 (none declared)") : charset;
}

}  // namespace

// Without its trailing slashes, cas_server can be joined with "/login", "/logout" and
// "/serviceValidate" without a double slash.
Fenwarl::Fenwarl(const Json& cas_server_arg, const Json& service_url_arg)
    : cas_server(without_trailing_slashes(text_argument(cas_server_arg, "cas_server"))),
      service_url(normalise_service_url(text_argument(service_url_arg, "service_url"))) {}

// Reports failure by throwing and never returns false.
bool Fenwarl::validate_cas(const zendra::web::Request* /*request*/) const {
    const auto [is_available, error_msg] = zendra::common::utils::http_utils::verify_url(cas_server);
    if (!is_available) throw ValueError("CAS 服务器地址验证失败: " + error_msg);
    return true;
}

std::string Fenwarl::get_login_url(const zendra::web::Request* /*request*/) const {
    // Encoding keeps the service URL's own "?" and "=" from being read as part of the login URL's
    // query.
    return cas_server + "/login?" + zendra::urlencode(Json{{"service", service_url}});
}

std::string Fenwarl::get_logout_url(const zendra::web::Request* /*request*/,
                                    const std::optional<std::string>& redirect_url) const {
    // A missing or empty redirect falls back to the service URL. The constructor has already put
    // that one through remove_url_params, whereas a redirect is parsed here for the first time.
    std::string target = redirect_url && !redirect_url->empty() ? *redirect_url : service_url;
    target = kimbrance::remove_url_params(target);
    std::string query_string = "?";
    query_string += zendra::urlencode(Json{{"service", target}});
    return cas_server + "/logout" + query_string;
}

std::optional<Json> Fenwarl::validate_ticket(const std::string& ticket,
                                             const zendra::web::Request* /*request*/) const {
    const std::string validate_url = cas_server + "/serviceValidate?ticket=" + zendra::quote_plus(ticket) +
                                     "&service=" + zendra::quote_plus(service_url);
    try {
        http_client::Request request;
        request.url = validate_url;
        request.connect_timeout = connect_timeout;
        request.timeout = timeout;
        request.max_response_bytes = max_response_bytes;
        const http_client::Response response = http_client::send(request);
        const std::string content_type = response.header("Content-Type").value_or("");
        // Decoded before the status is looked at, so that the log can show the answer of a failed
        // request too. A body that cannot be decoded therefore throws whatever the status is.
        const std::optional<std::string> text = decode_cas_body(response.text(), content_type);
        if (!text) {
            const std::string charset = charset_for_log(response.text(), content_type);
            logger()->error("CAS验证响应无法按其字符集解码: {}", zendra::logging::loggable(charset));
            throw ValueError("the CAS answer cannot be decoded as " + charset);
        }
        logger()->info("CAS验证响应: {}", zendra::logging::loggable(*text));
        // Only a 200 answer is parsed; another status counts as a ticket that was not confirmed.
        if (response.status == 200) return _parse_cas_response(*text);
        return std::nullopt;
    } catch (const std::exception& e) {
        logger()->error("CAS验证失败: {}", zendra::logging::loggable(e.what()));
        throw;
    }
}

std::optional<Json> Fenwarl::_parse_cas_response(const std::string& xml_response) const {
    try {
        // The inner try turns an XmlError into a ValueError that names the position, which the
        // outer handler can then log and pass on to validate_ticket.
        try {
            return read_cas_answer(xml_response);
        } catch (const XmlError& e) {
            throw ValueError(with_position(xml_response, e));
        }
    } catch (const std::exception& e) {
        logger()->error("解析CAS响应错误: {}", zendra::logging::loggable(e.what()));
        throw;
    }
}

}  // namespace zendra_vantel::authentication::fenwarl
