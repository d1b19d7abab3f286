// Fuzz target of the workbook reader's XML scanner alone, held against expat. The first byte of an input
// picks how the document is cut into reads (1 to 64 bytes, the end apart or with the last bytes); the rest is
// the document. Both must give the same events, or both refuse it with the same kind of error.

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "support/xml_events.hpp"

namespace {

void show(const char* who, const zendra::testing::XmlOutcome& outcome) {
    std::fprintf(stderr, "%s: error \"%s\" %s; %zu events\n", who, outcome.error.c_str(),
                 outcome.message.c_str(), outcome.events.size());
    for (const auto& event : outcome.events)
        std::fprintf(stderr, "  [%s]\n", event.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t pieces[] = {1u + (data[0] & 0x3Fu)};
    const bool end_apart = (data[0] & 0x40u) != 0;
    const std::string_view document(reinterpret_cast<const char*>(data) + 1, size - 1);
    const auto scanned = zendra::testing::scan_xml(document, pieces, end_apart);
    if (scanned.other_encoding) return 0;  // expat's to read
    const auto expected = zendra::testing::expat_xml(document);
    const bool same =
        scanned.error == expected.error && (!expected.error.empty() || scanned.events == expected.events);
    if (!same && !zendra::testing::non_ascii_in_names(document)) {
        show("scanner", scanned);
        show("expat", expected);
        __builtin_trap();
    }
    return 0;
}
