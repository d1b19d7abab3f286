// Fuzz target of the JSON reader (its direct path for plain documents and its general one), held against the
// JSON library's own parser: a document one reads the other must read to the same value, and a document
// the library refuses the reader must refuse. The reader's own refusals (nesting beyond its limit, numbers no
// double holds) are the only differences allowed.
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "zendra/common/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    zendra::Json ours;
    bool ours_ok = true;
    try {
        ours = zendra::read_json(text);
    } catch (const zendra::JsonReadError& e) {
        if (e.kind() != zendra::JsonReadError::Kind::syntax) return 0;
        ours_ok = false;
    }
    zendra::Json theirs;
    bool theirs_ok = true;
    try {
        theirs = zendra::Json::parse(text);
    } catch (const zendra::Json::exception&) {
        theirs_ok = false;
    }
    if (ours_ok != theirs_ok || (ours_ok && ours != theirs)) {
        std::fprintf(stderr, "reader %s, library %s\n", ours_ok ? ours.dump().c_str() : "refused",
                     theirs_ok ? theirs.dump().c_str() : "refused");
        __builtin_trap();
    }
    return 0;
}
