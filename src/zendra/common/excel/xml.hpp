#pragma once

// The XML reading behind the .xlsx reader (not part of the public interface).
//
// Workbook parts are read with a streaming scanner of our own: the parts use a small, fixed part of XML
// (elements, attributes, text, comments, processing instructions, CDATA, the five predefined entities and
// character references) and one large sheet may hold a hundred million bytes, most of them character
// references, which a general parser reports one callback at a time. The scanner checks every well-formedness
// rule of that subset (names, tag nesting, one root, attribute syntax and uniqueness, characters and UTF-8,
// references, "]]>" in text) and refuses everything outside it: a DTD, and with it every entity declaration,
// is an error. A part in an encoding other than UTF-8 (declared, or UTF-16 by its first bytes) is handed to
// expat, which reads those encodings; expat with the same refusals also remains as a second engine that the
// tests compare the scanner with.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zendra::common::excel::detail {

struct XmlAttribute {
    std::string_view name;   // as written, prefix included
    std::string_view value;  // references resolved, white space normalised as XML prescribes
};

// What a part's handler sees: local element names (prefix removed), attributes, character data. Text may come
// in several pieces; every view is valid only during the call.
class XmlHandler {
  public:
    virtual ~XmlHandler() = default;
    virtual void start(std::string_view name, std::span<const XmlAttribute> attrs) = 0;
    virtual void end(std::string_view name) = 0;
    virtual void text(std::string_view) {}
};

// Bounds and names for the messages of one part.
struct XmlPartInfo {
    std::string name;   // the part, "xl/worksheets/sheet1.xml"
    std::string where;  // "the part xl/worksheets/sheet1.xml of book.xlsx"
    std::size_t max_depth = 64;
    std::size_t max_token = 4u << 20;  // longest unfinished markup kept while waiting for more bytes
};

// Streaming scanner: the document is written piece by piece into buffer() and scanned by parse(). It holds
// only what an unfinished piece of markup needs, at most max_token bytes plus one read. Errors are
// CorruptWorkbookError (not well-formed, DTD) and WorkbookLimitError (nesting, token length); exceptions of
// the handler pass through unchanged.
class XmlScanner {
  public:
    XmlScanner(XmlHandler& handler, const XmlPartInfo& info);
    ~XmlScanner();
    XmlScanner(const XmlScanner&) = delete;
    XmlScanner& operator=(const XmlScanner&) = delete;

    // Room for `size` more bytes of the document, valid until the next parse().
    char* buffer(std::size_t size);
    // How many bytes the next read should bring: more than usual while a long piece of markup is unfinished,
    // so that it is scanned again only a few times.
    std::size_t read_size(std::size_t usual) const noexcept;

    enum class Result { ok, other_encoding };
    // Scans the `size` bytes just written into buffer(); `last` marks the end of the document.
    // other_encoding: the document is not UTF-8; nothing has been consumed and pending() holds every byte
    // given so far.
    Result parse(std::size_t size, bool last);
    std::string_view pending() const noexcept;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Every rule of the scanner, on expat: elements, attributes and text to `handler`; DTDs refused, entities
// never expanded or fetched, nesting and token length bounded. Used for parts in other encodings and as the
// reference the scanner is tested against.
class ExpatReader {
  public:
    ExpatReader(XmlHandler& handler, const XmlPartInfo& info);
    ~ExpatReader();
    ExpatReader(const ExpatReader&) = delete;
    ExpatReader& operator=(const ExpatReader&) = delete;

    char* buffer(std::size_t size);
    // `part_bytes` counts every byte of the part given so far, these included (for the token bound).
    void parse(std::size_t size, bool last, std::uint64_t part_bytes);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace zendra::common::excel::detail
