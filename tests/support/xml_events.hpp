#pragma once

// Reads one XML document with the workbook reader's scanner (fed in pieces of chosen sizes) and with expat,
// and records what each reports, so that the tests and the fuzz target can require the two to agree.

#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zendra/common/excel/backend.hpp"
#include "zendra/common/excel/excel.hpp"
#include "zendra/common/excel/xml.hpp"

namespace zendra::testing {

namespace xlsx = zendra::common::excel;

struct XmlOutcome {
    std::vector<std::string> events;  // "<name a=[v]", "</name", and text (adjacent pieces joined)
    std::string error;                // "", "corrupt" or "limit"
    std::string message;
    bool other_encoding = false;  // the scanner handed the document on
};

class XmlEventRecorder : public xlsx::detail::XmlHandler {
  public:
    std::vector<std::string> events;

    void start(std::string_view name, std::span<const xlsx::detail::XmlAttribute> attrs) override {
        flush();
        // Appended piece by piece: GCC 12 warns falsely about "<" + std::string (-Wrestrict).
        std::string event = "<";
        event += name;
        for (const auto& a : attrs) {
            event += ' ';
            event += a.name;
            event += "=[";
            event += a.value;
            event += ']';
        }
        events.push_back(std::move(event));
    }
    void end(std::string_view name) override {
        flush();
        std::string event = "</";
        event += name;
        events.push_back(std::move(event));
    }
    void text(std::string_view text) override { pending_ += text; }
    void flush() {
        if (!pending_.empty()) events.push_back(std::move(pending_));
        pending_.clear();
    }

  private:
    std::string pending_;
};

inline xlsx::detail::XmlPartInfo xml_test_part(std::size_t max_depth = 16, std::size_t max_token = 1u << 20) {
    return {"test.xml", "the part test.xml", max_depth, max_token};
}

template <typename Read>
XmlOutcome record_xml(Read&& read) {
    XmlOutcome outcome;
    XmlEventRecorder recorder;
    try {
        outcome.other_encoding = !read(recorder);
        recorder.flush();
        outcome.events = std::move(recorder.events);
    } catch (const xlsx::CorruptWorkbookError& e) {
        outcome.error = "corrupt";
        outcome.message = e.what();
    } catch (const xlsx::WorkbookLimitError& e) {
        outcome.error = "limit";
        outcome.message = e.what();
    }
    return outcome;
}

// The scanner, given `document` in reads of the sizes in `pieces` (the last size repeats). The end comes with
// the last bytes, or with `end_apart` in a read of its own, as an inflater that ran dry gives it.
inline XmlOutcome scan_xml(std::string_view document, std::span<const std::size_t> pieces,
                           bool end_apart = false, const xlsx::detail::XmlPartInfo& part = xml_test_part()) {
    return record_xml([&](XmlEventRecorder& recorder) {
        xlsx::detail::XmlScanner scanner(recorder, part);
        std::size_t at = 0;
        for (std::size_t i = 0;; ++i) {
            const std::size_t want = std::max<std::size_t>(1, pieces[std::min(i, pieces.size() - 1)]);
            const std::size_t n = std::min(want, document.size() - at);
            if (n != 0) std::memcpy(scanner.buffer(n), document.data() + at, n);
            at += n;
            const bool last = at == document.size() && (!end_apart || n == 0);
            if (scanner.parse(n, last) == xlsx::detail::XmlScanner::Result::other_encoding) return false;
            if (last) return true;
        }
    });
}

inline XmlOutcome scan_xml(std::string_view document, std::size_t piece = 1u << 20) {
    const std::size_t pieces[] = {piece};
    return scan_xml(document, pieces);
}

inline XmlOutcome expat_xml(std::string_view document,
                            const xlsx::detail::XmlPartInfo& part = xml_test_part()) {
    return record_xml([&](XmlEventRecorder& recorder) {
        xlsx::detail::ExpatReader expat(recorder, part);
        if (!document.empty()) std::memcpy(expat.buffer(document.size()), document.data(), document.size());
        expat.parse(document.size(), true, document.size());
        return true;
    });
}

// Every cell of every sheet of an .xlsx workbook as the reader gives it with one XML engine, or the kind of
// error that stopped it.
inline std::vector<std::string> cell_events(const std::string& bytes, xlsx::detail::XmlEngine engine,
                                            const xlsx::ReadLimits& limits = {}) {
    class Recorder : public xlsx::detail::CellSink {
      public:
        std::vector<std::string> events;
        void cell(std::uint32_t row, std::uint32_t column, std::string_view text) override {
            std::string event = std::to_string(row);
            event += ',';
            event += std::to_string(column);
            event += '=';
            event += text;
            events.push_back(std::move(event));
        }
        void row_end(std::uint32_t row) override { events.push_back("end " + std::to_string(row)); }
    };
    Recorder recorder;
    try {
        auto source = xlsx::detail::open_xlsx(bytes, "the workbook", limits, engine);
        for (std::size_t i = 0; i < source->sheet_names().size(); ++i) {
            recorder.events.push_back("sheet " + source->sheet_names()[i]);
            source->scan(i, recorder);
        }
    } catch (const xlsx::CorruptWorkbookError&) {
        recorder.events.push_back("corrupt");
    } catch (const xlsx::WorkbookLimitError&) {
        recorder.events.push_back("limit");
    }
    return recorder.events;
}

// One difference between the scanner and expat is known and allowed: which non-ASCII characters may appear in
// names. The scanner follows XML 1.0 (fifth edition); expat keeps the older edition's tables (U+FEFF, say, or
// any character beyond the Basic Multilingual Plane, is a name character only in the newer one). Workbooks
// name their elements and attributes in ASCII, so the fuzz targets excuse a disagreement only where this is
// true: a non-ASCII byte stands in markup where a name can be (element and attribute names, processing
// instruction targets; outside quoted values, comments and CDATA).
inline bool non_ascii_in_names(std::string_view doc) {
    const auto skip_past = [&](std::size_t from, std::string_view end) {
        const auto at = doc.find(end, from);
        return at == std::string_view::npos ? doc.size() : at + end.size();
    };
    std::size_t i = 0;
    while ((i = doc.find('<', i)) != std::string_view::npos) {
        const std::string_view rest = doc.substr(i);
        if (rest.starts_with("<!--")) {
            i = skip_past(i + 4, "-->");
            continue;
        }
        if (rest.starts_with("<![CDATA[")) {
            i = skip_past(i + 9, "]]>");
            continue;
        }
        if (rest.starts_with("<?")) {
            for (std::size_t j = i + 2; j < doc.size() && doc[j] != '?' && doc[j] != ' ' && doc[j] != '\t' &&
                                        doc[j] != '\n' && doc[j] != '\r';
                 ++j) {
                if (static_cast<unsigned char>(doc[j]) >= 0x80) return true;
            }
            i = skip_past(i + 2, "?>");
            continue;
        }
        char quote = 0;
        std::size_t j = i + 1;
        for (; j < doc.size(); ++j) {
            const char c = doc[j];
            if (quote != 0) {
                if (c == quote) quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '>' || c == '<') {
                break;
            } else if (static_cast<unsigned char>(c) >= 0x80) {
                return true;
            }
        }
        i = j;
    }
    return false;
}

}  // namespace zendra::testing
