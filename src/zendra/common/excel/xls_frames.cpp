// The frames of the .xls reading helper: writing them (helper side) and checking them (server side).

#include "zendra/common/excel/xls_frames.hpp"

#include <cstring>

#include "zendra/common/utf8.hpp"

namespace zendra::common::excel::detail {
namespace {

// A sheet name holds at most 31 characters; anything far longer is not a name.
constexpr std::size_t kMaxNameBytes = 1024;
// Both ends share this bound: put_xls_refusal cuts a message to it and frame() refuses a longer
// one. The two uses must stay in step, or an honest refusal would be reported as garbage.
constexpr std::size_t kMaxMessageBytes = 4096;

// Shifting and masking fixes the byte order whatever the host uses: 0x00000102 goes out as 02 01
// 00 00, which get32 reverses.
void put32(std::string& out, std::uint32_t v) {
    const char bytes[4] = {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF),
                           static_cast<char>((v >> 16) & 0xFF), static_cast<char>((v >> 24) & 0xFF)};
    out.append(bytes, 4);
}

// The caller must have checked that four bytes exist at `at`. Reading through unsigned char
// matters: a signed 0x80 would widen to a negative value and set the upper bits of the result.
std::uint32_t get32(std::string_view bytes, std::size_t at) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// The length goes first, as a 32-bit count of bytes, not characters, so the decoder knows how much
// to wait for before it looks at the text.
void put_text(std::string& out, std::string_view text) {
    put32(out, static_cast<std::uint32_t>(text.size()));
    out.append(text);
}

}  // namespace

void put_xls_name(std::string& out, std::string_view name) {
    out += 'N';
    put_text(out, name.substr(0, kMaxNameBytes));
}

void put_xls_cell(std::string& out, std::uint32_t row, std::uint32_t column, std::string_view text) {
    out += 'C';
    put32(out, row);
    put32(out, column);
    put_text(out, text);
}

// `row` must be the row of the cell written last; the decoder compares the two and refuses the
// stream when they differ.
void put_xls_row_end(std::string& out, std::uint32_t row) {
    out += 'R';
    put32(out, row);
}

void put_xls_refusal(std::string& out, XlsRefusal kind, std::string_view message) {
    out += 'E';
    out += static_cast<char>(kind);
    put_text(out, message.substr(0, kMaxMessageBytes));
}

void put_xls_end(std::string& out) {
    out += 'Z';
}

XlsFrameDecoder::XlsFrameDecoder(const ReadLimits& limits, std::string where, CellSink* sink)
    : limits_(limits), where_(std::move(where)), sink_(sink) {}

void XlsFrameDecoder::garbage(const std::string& what) const {
    throw CorruptWorkbookError(where_ + " is not a readable .xls workbook: the reader answered " + what);
}

// `bytes` must not be empty. Returning 0 happens before any state changes or the sink is called,
// so feed() can offer the same frame again from its tag once more bytes are there.
std::size_t XlsFrameDecoder::frame(std::string_view bytes) {
    if (ended_) garbage("past its end");
    const char tag = bytes[0];
    switch (tag) {
        case 'Z':
            ended_ = true;
            return 1;
        case 'R': {
            if (bytes.size() < 5) return 0;
            const std::uint32_t row = get32(bytes, 1);
            // last_row_ is signed and starts at -1, which no 32-bit row equals, so a row end
            // before the first cell is refused.
            if (static_cast<std::int64_t>(row) != last_row_) garbage("a row end out of order");
            if (sink_ != nullptr) sink_->row_end(row);
            return 5;
        }
        case 'N': {
            if (bytes.size() < 5) return 0;
            const std::uint32_t length = get32(bytes, 1);
            // The length is judged before waiting for the body. Otherwise a false length near 4
            // GiB would make feed() collect bytes in pending_ for a frame that never completes.
            if (length > kMaxNameBytes) garbage("an overlong sheet name");
            if (bytes.size() < 5 + length) return 0;
            const std::string_view name = bytes.substr(5, length);
            if (!is_valid_utf8(name)) garbage("a sheet name that is not UTF-8");
            if (names_.size() >= limits_.max_sheets)
                throw WorkbookLimitError(where_ + " has more than " + std::to_string(limits_.max_sheets) +
                                         " sheets");
            names_.emplace_back(name);
            return 5 + length;
        }
        case 'C': {
            if (bytes.size() < 13) return 0;
            const std::uint32_t row = get32(bytes, 1);
            const std::uint32_t column = get32(bytes, 5);
            const std::uint32_t length = get32(bytes, 9);
            // Equal rows pass because a row has several cells, and gaps pass because empty rows
            // are not sent: after row 4, rows 4 and 7 are accepted and row 3 is not.
            if (static_cast<std::int64_t>(row) < last_row_) garbage("rows out of order");
            if (row >= limits_.max_rows || column >= limits_.max_columns)
                throw WorkbookLimitError(where_ + " has a cell beyond the bounds of a sheet");
            if (length > limits_.max_text_bytes)
                throw WorkbookLimitError(where_ + " has a cell longer than " +
                                         std::to_string(limits_.max_text_bytes) + " bytes");
            if (bytes.size() < 13 + static_cast<std::size_t>(length)) return 0;
            const std::string_view text = bytes.substr(13, length);
            if (!is_valid_utf8(text)) garbage("a cell that is not UTF-8");
            last_row_ = row;
            // `text` points into the buffer being decoded, which feed() may erase or its caller
            // may reuse, so the view holds during this call only.
            if (sink_ != nullptr) sink_->cell(row, column, text);
            return 13 + static_cast<std::size_t>(length);
        }
        case 'E': {
            if (bytes.size() < 6) return 0;
            const auto kind = static_cast<unsigned char>(bytes[1]);
            const std::uint32_t length = get32(bytes, 2);
            if (length > kMaxMessageBytes) garbage("an overlong message");
            if (bytes.size() < 6 + static_cast<std::size_t>(length)) return 0;
            // A message is repaired instead of refused for bad UTF-8, so that the reason for the
            // refusal still reaches the caller.
            const std::string message = to_valid_utf8(bytes.substr(6, length));
            if (kind == static_cast<unsigned char>(XlsRefusal::limit))
                throw WorkbookLimitError(where_ + " " + message);
            if (kind == static_cast<unsigned char>(XlsRefusal::io))
                throw WorkbookIOError("cannot read " + where_ + ": " + message);
            if (kind == static_cast<unsigned char>(XlsRefusal::corrupt))
                throw CorruptWorkbookError(where_ + " is not a readable .xls workbook: " + message);
            garbage("an unknown refusal");
        }
        default:
            garbage("an unknown frame");
    }
}

void XlsFrameDecoder::feed(std::string_view bytes) {
    // Complete frames are taken straight from `bytes`; only an unfinished tail is copied.
    if (!pending_.empty()) {
        // A frame cut by the previous call is completed here. If 3 bytes of a 5-byte 'R' frame are
        // held, the next 2 finish it, and frames behind it are decoded from pending_ as well.
        pending_.append(bytes);
        std::size_t at = 0;
        while (at < pending_.size()) {
            const std::size_t n = frame(std::string_view(pending_).substr(at));
            if (n == 0) break;
            at += n;
        }
        // The decoded frames are removed together after the loop, which moves the remaining tail
        // once instead of once per frame.
        pending_.erase(0, at);
        return;
    }
    std::size_t at = 0;
    while (at < bytes.size()) {
        const std::size_t n = frame(bytes.substr(at));
        if (n == 0) break;
        at += n;
    }
    pending_.assign(bytes.substr(at));
}

void XlsFrameDecoder::finish() const {
    // Both conditions count: without 'Z' the stream was cut between frames, and a non-empty
    // pending_ means that it was cut inside one or that bytes followed the end.
    if (!ended_ || !pending_.empty()) garbage("a stream that stops early");
}

}  // namespace zendra::common::excel::detail
