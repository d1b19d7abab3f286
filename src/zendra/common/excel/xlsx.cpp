// Streaming .xlsx reader on libzip and our own XML scanner (xml.hpp; expat for parts not in UTF-8).
//
// A package is read part by part: the package relationships lead to the workbook, the workbook's
// relationships to its worksheets, shared strings and styles. Each part is inflated in 256 KiB pieces
// straight into the scanner, so nothing holds a whole sheet; what stays in memory is the shared-string table,
// the date flags of the cell styles and the caller's rows. Everything the file says about itself (sizes,
// counts, the <dimension> element) is ignored or checked: decompressed bytes are counted as they come, every
// reference is checked against the format's bounds, and DTDs are refused outright, which also rules out
// entity expansion.

#include <zip.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "zendra/common/excel/backend.hpp"
#include "zendra/common/excel/text.hpp"
#include "zendra/common/excel/xml.hpp"

namespace zendra::common::excel::detail {
namespace {

// Bytes asked of the inflater per read: large enough that few tags straddle two reads, small enough to stay
// in the cache.
constexpr std::size_t CHUNK = 256 * 1024;

// The value of the attribute whose local name is `name` and that has (`prefixed`) or lacks a namespace
// prefix; nullptr when there is none.
const std::string_view* attribute(std::span<const XmlAttribute> attrs, std::string_view name,
                                  bool prefixed = false) {
    // With prefixed set, "id" matches "r:id" but not a plain "id"; without it, the reverse. The
    // prefix itself is not compared. The first match wins, and the pointer refers into `attrs`, so
    // it lasts no longer than they do.
    for (const auto& a : attrs) {
        const auto colon = a.name.rfind(':');
        const bool has_prefix = colon != std::string_view::npos;
        if (has_prefix != prefixed) continue;
        if ((has_prefix ? a.name.substr(colon + 1) : a.name) == name) return &a.value;
    }
    return nullptr;
}

// Accepts decimal digits with XML white space around them; signs, empty text, trailing characters
// and values over 64 bits give false. `out` may be overwritten even then: "12x" stores 12 before
// the end check fails, so callers must not use it after a false.
bool parse_unsigned(std::string_view text, std::uint64_t& out) {
    while (!text.empty() &&
           (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' || text.front() == '\r'))
        text.remove_prefix(1);
    while (!text.empty() &&
           (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' || text.back() == '\r'))
        text.remove_suffix(1);
    if (text.empty()) return false;
    const auto [ptr, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    return error == std::errc{} && ptr == text.data() + text.size();
}

// The archive is opened for reading, so it is discarded instead of closed: zip_discard writes
// nothing and has no failure to report.
struct ZipCloser {
    void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// Inflates a large part on its own thread while the scanner reads what came before. At most QUEUE pieces
// wait, so memory stays bounded whatever the part's size.
class ThreadedInflater {
  public:
    // Four waiting pieces of 256 KiB plus the one the thread is filling make at most five buffers,
    // 1.25 MiB, since a new one is allocated only when no spare is left.
    static constexpr std::size_t PIECE = 256 * 1024;
    static constexpr std::size_t QUEUE = 4;

    explicit ThreadedInflater(zip_file_t* file) : file_(file), thread_([this] { run(); }) {}
    // The thread may be waiting for room in the queue when a parse is abandoned by an exception.
    // stop_ wakes it, and the join ensures that it no longer uses file_ when the caller closes
    // that handle.
    ~ThreadedInflater() {
        {
            const std::lock_guard lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    ThreadedInflater(const ThreadedInflater&) = delete;
    ThreadedInflater& operator=(const ThreadedInflater&) = delete;

    // Like zip_fread: bytes copied, 0 at the end, -1 on a damaged stream (see error()).
    zip_int64_t read(char* into, std::size_t capacity) {
        std::unique_lock lock(mutex_);
        // The predicate is tested under the lock, so a piece queued before the wait begins is not
        // missed, and a spurious wake-up just waits again.
        changed_.wait(lock, [&] { return !queue_.empty() || failed_ || done_; });
        // Queued pieces are handed out before the end or a failure is reported, so the scanner
        // sees the bytes that precede the damage, just as with direct reads.
        if (queue_.empty()) return failed_ ? -1 : 0;
        Piece& front = queue_.front();
        // One call copies from one piece at most, so it can return less than `capacity` in the
        // middle of the part. The reading loop in Package::parse makes up for that.
        const std::size_t n = std::min(capacity, front.size - offset_);
        std::memcpy(into, front.data.get() + offset_, n);
        offset_ += n;
        if (offset_ == front.size) {
            // The emptied buffer goes back for take_spare() to reuse, and the notification wakes
            // the thread if it was waiting for the queue to shrink.
            spare_.push_back(std::move(front.data));
            queue_.pop_front();
            offset_ = 0;
            changed_.notify_all();
        }
        return static_cast<zip_int64_t>(n);
    }

    std::string error() {
        const std::lock_guard lock(mutex_);
        return error_;
    }

  private:
    // The thread's loop: take a buffer, inflate into it, then lock and queue it. Inflating happens
    // outside the lock, which is what lets it overlap with the scanning on the other side.
    void run() {
        for (;;) {
            Piece piece{take_spare(), 0};
            const zip_int64_t n = zip_fread(file_, piece.data.get(), PIECE);
            std::unique_lock lock(mutex_);
            if (n <= 0) {
                // The message is copied while this thread still has the file to itself; the reader
                // fetches the copy through error() under the same lock.
                if (n < 0) {
                    failed_ = true;
                    error_ = zip_file_strerror(file_);
                }
                // Set for the normal end and for a failure alike, since the thread leaves in both
                // cases; failed_ tells them apart.
                done_ = true;
                changed_.notify_all();
                return;
            }
            piece.size = static_cast<std::size_t>(n);
            // The wait comes after inflating, so one finished piece is ready beyond the full queue
            // and can be added as soon as the reader empties the front one.
            changed_.wait(lock, [&] { return queue_.size() < QUEUE || stop_; });
            if (stop_) return;
            queue_.push_back(std::move(piece));
            changed_.notify_all();
        }
    }

    // A piece read before, or a new one (not zeroed: inflating fills it). Reusing them spares the system a
    // fresh mapping, and its page faults, for every piece.
    std::unique_ptr<char[]> take_spare() {
        {
            const std::lock_guard lock(mutex_);
            if (!spare_.empty()) {
                auto data = std::move(spare_.back());
                spare_.pop_back();
                return data;
            }
        }
        return std::unique_ptr<char[]>(new char[PIECE]);
    }

    struct Piece {
        // A buffer of PIECE bytes, of which only the first `size` hold data; zip_fread may fill
        // less than it was asked for.
        std::unique_ptr<char[]> data;
        std::size_t size;
    };

    zip_file_t* file_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Piece> queue_;
    std::vector<std::unique_ptr<char[]>> spare_;
    // Bytes of the front piece already given to the reader. It goes back to 0 whenever that piece
    // leaves the queue.
    std::size_t offset_ = 0;
    bool done_ = false;
    bool failed_ = false;
    bool stop_ = false;
    std::string error_;
    std::thread thread_;  // last: starts once everything above exists
};

// The zip package with the byte counts that bound it.
class Package {
  public:
    Package(std::string bytes, const std::string& path, const ReadLimits& limits, XmlEngine engine)
        : bytes_(std::move(bytes)), path_(path), limits_(limits), engine_(engine) {
        zip_error_t error;
        zip_error_init(&error);
        // The 0 tells libzip not to free the buffer. It reads from bytes_ for as long as the
        // archive is open, so bytes_ must be neither changed nor moved from.
        zip_source_t* source = zip_source_buffer_create(bytes_.data(), bytes_.size(), 0, &error);
        if (source == nullptr) {
            const std::string message = zip_error_strerror(&error);
            zip_error_fini(&error);
            throw CorruptWorkbookError("cannot read " + path_ + ": " + message);
        }
        zip_t* z = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
        if (z == nullptr) {
            // A successful open takes the source over; after a failed one it still belongs to the
            // caller and has to be freed here.
            zip_source_free(source);
            fail_open(error);
        }
        // The handle gets its owner before check_entries() can throw, so a package refused there
        // is still released.
        zip_.reset(z);
        zip_error_fini(&error);
        check_entries();
    }

    Package(const std::string& path, const ReadLimits& limits, XmlEngine engine)
        : path_(path), limits_(limits), engine_(engine) {
        int code = 0;
        // zip_open reports failure as a bare code, which is turned into a zip_error_t so that both
        // constructors share fail_open(). ZIP_CHECKCONS adds libzip's consistency checks, and an
        // archive that fails them is not opened.
        zip_t* z = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
        if (z == nullptr) {
            zip_error_t error;
            zip_error_init_with_code(&error, code);
            fail_open(error);
        }
        zip_.reset(z);
        check_entries();
    }

    const std::string& path() const { return path_; }

    bool has(const std::string& name) const { return locate(name) >= 0; }

    // Streams part `name` through the XML reader into `handler`.
    void parse(const std::string& name, XmlHandler& handler) {
        // Finds the part, chooses direct or threaded inflating, then feeds one of the two XML
        // readers until the part ends. Handlers are called along the way, so when this throws, a
        // handler or sink may already have received part of the content.
        const zip_int64_t index = locate(name);
        if (index < 0) throw CorruptWorkbookError(path_ + " lacks the part " + name);
        zip_stat_t stat;
        zip_stat_init(&stat);
        const bool sized = zip_stat_index(zip_.get(), static_cast<zip_uint64_t>(index), 0, &stat) == 0 &&
                           (stat.valid & ZIP_STAT_SIZE) != 0;
        // The declared size only refuses early or picks the way of reading; the bytes are counted below.
        if (sized && stat.size > limits_.max_part_bytes) throw part_too_large(name);
        std::unique_ptr<zip_file_t, ZipFileCloser> file(
            zip_fopen_index(zip_.get(), static_cast<zip_uint64_t>(index), 0));
        if (!file) {
            throw CorruptWorkbookError("cannot open the part " + name + " of " + path_ + ": " +
                                       zip_strerror(zip_.get()));
        }

        // Declared after `file` on purpose: destruction runs in reverse, so the thread is joined
        // before the handle it reads from is closed.
        std::unique_ptr<ThreadedInflater> inflater;
        // Below 4 MiB, or when the size is not declared, the part is inflated on the calling
        // thread.
        if (sized && stat.size >= (4u << 20)) inflater = std::make_unique<ThreadedInflater>(file.get());

        std::uint64_t part_bytes = 0;
        // Fills `size` bytes (fewer only at the end of the part) and counts them against the bounds.
        const auto read = [&](char* into, std::size_t size) -> std::size_t {
            std::size_t got = 0;
            // Both sources may return less than asked before the end. Filling the request
            // completely is what allows the callers to treat a short result as the last piece of
            // the part.
            while (got < size) {
                const zip_int64_t n = inflater ? inflater->read(into + got, size - got)
                                               : zip_fread(file.get(), into + got, size - got);
                if (n < 0) {
                    throw CorruptWorkbookError(
                        "the part " + name + " of " + path_ +
                        " is damaged: " + (inflater ? inflater->error() : zip_file_strerror(file.get())));
                }
                if (n == 0) break;
                got += static_cast<std::size_t>(n);
            }
            // Counting follows each filled request, so a part can pass its bound by at most one
            // request before it is refused. total_bytes_ carries on over the parts, and a part
            // parsed twice counts twice.
            part_bytes += got;
            total_bytes_ += got;
            if (part_bytes > limits_.max_part_bytes) throw part_too_large(name);
            if (total_bytes_ > limits_.max_total_bytes) {
                throw WorkbookLimitError(path_ + " inflates to more than " +
                                         std::to_string(limits_.max_total_bytes) + " bytes");
            }
            return got;
        };
        // The rest of the part through expat.
        const auto with_expat = [&](ExpatReader& expat) {
            for (;;) {
                const std::size_t n = read(expat.buffer(CHUNK), CHUNK);
                // A part whose length is an exact multiple of CHUNK needs one more round: that
                // read gives 0 bytes, and `last` then tells expat that the document is complete.
                const bool last = n < CHUNK;
                expat.parse(n, last, part_bytes);
                if (last) return;
            }
        };

        // An unfinished token (a start tag, an attribute value) is held while more bytes come: bound it too.
        const XmlPartInfo info{name, "the part " + name + " of " + path_, limits_.max_xml_depth,
                               std::max<std::size_t>(4u << 20, 2 * limits_.max_text_bytes)};
        if (engine_ == XmlEngine::expat) {
            ExpatReader expat(handler, info);
            with_expat(expat);
            return;
        }
        XmlScanner scanner(handler, info);
        for (;;) {
            // The scanner chooses how much it wants next, so the end is recognised by comparing
            // with `size`, not with CHUNK.
            const std::size_t size = scanner.read_size(CHUNK);
            const std::size_t n = read(scanner.buffer(size), size);
            const bool last = n < size;
            if (scanner.parse(n, last) == XmlScanner::Result::other_encoding) {
                // Not UTF-8: expat reads the other encodings; it gets everything the scanner was given.
                ExpatReader expat(handler, info);
                // Those bytes were already read and counted, and the zip stream cannot be asked
                // for them again here. They are copied into expat's own buffer, and part_bytes is
                // passed on without adding them twice.
                const std::string_view given = scanner.pending();
                std::memcpy(expat.buffer(given.size()), given.data(), given.size());
                expat.parse(given.size(), last, part_bytes);
                // When the scanner already had the whole part, expat was told so in the call above
                // and nothing remains to be read.
                if (!last) with_expat(expat);
                return;
            }
            if (last) return;
        }
    }

  private:
    // Sorts a failed open: codes for opening, finding, reading or seeking the file become an I/O
    // error, and the rest mean a damaged workbook. The message is copied before zip_error_fini
    // releases the text it may point to.
    [[noreturn]] void fail_open(zip_error_t& error) {
        const int code = zip_error_code_zip(&error);
        const std::string message = zip_error_strerror(&error);
        zip_error_fini(&error);
        if (code == ZIP_ER_OPEN || code == ZIP_ER_NOENT || code == ZIP_ER_READ || code == ZIP_ER_SEEK) {
            throw WorkbookIOError("cannot read " + path_ + ": " + message);
        }
        throw CorruptWorkbookError(path_ +
                                   " is not a readable zip package (truncated or damaged): " + message);
    }

    // Runs at the end of both constructors, before a part is looked up, so an archive with too
    // many entries is refused before its content is inflated.
    void check_entries() {
        const zip_int64_t count = zip_get_num_entries(zip_.get(), 0);
        if (count < 0 || static_cast<std::uint64_t>(count) > limits_.max_zip_entries) {
            throw WorkbookLimitError(path_ + " has more than " + std::to_string(limits_.max_zip_entries) +
                                     " zip entries");
        }
    }

    // An exact match is tried first and letter case is ignored only as a fallback, so if two
    // entries differ in case alone the one spelled as asked is found. A negative result means that
    // there is no such part.
    zip_int64_t locate(const std::string& name) const {
        zip_int64_t index = zip_name_locate(zip_.get(), name.c_str(), 0);
        if (index < 0) index = zip_name_locate(zip_.get(), name.c_str(), ZIP_FL_NOCASE);
        return index;
    }

    WorkbookLimitError part_too_large(const std::string& name) const {
        return WorkbookLimitError("the part " + name + " of " + path_ + " inflates to more than " +
                                  std::to_string(limits_.max_part_bytes) + " bytes");
    }

    // Declared before zip_, so it is destroyed after the archive that reads from it. Empty when
    // the package was opened from a file.
    std::string bytes_;  // kept alive for the zip source of an in-memory workbook
    std::string path_;
    ReadLimits limits_;
    XmlEngine engine_;
    std::unique_ptr<zip_t, ZipCloser> zip_;
    // Inflated bytes of the parts parsed so far through this package, held against
    // max_total_bytes.
    std::uint64_t total_bytes_ = 0;
};

// ---- relationships
// --------------------------------------------------------------------------------------------

struct Relationship {
    std::string type;
    std::string target;  // resolved part name, empty for external targets
};

// Resolves a relationship target against the folder of the part that owns it ("xl/"); absolute targets start
// at the package root. ".." never leaves the package.
std::string resolve_target(const std::string& base_folder, std::string_view target, const std::string& path) {
    // Works on a stack of path segments. With the base "xl", "worksheets/sheet1.xml" becomes
    // "xl/worksheets/sheet1.xml" and "../docs/a.xml" becomes "docs/a.xml"; "/xl/styles.xml"
    // ignores the base and becomes "xl/styles.xml".
    std::vector<std::string> segments;
    std::string_view rest = target;
    if (!rest.empty() && rest.front() == '/') {
        rest.remove_prefix(1);
    } else {
        std::string_view base = base_folder;
        while (!base.empty()) {
            const auto slash = base.find('/');
            const std::string_view seg = base.substr(0, slash);
            if (!seg.empty()) segments.emplace_back(seg);
            if (slash == std::string_view::npos) break;
            base.remove_prefix(slash + 1);
        }
    }
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        const std::string_view seg = rest.substr(0, slash);
        if (seg == "..") {
            // An empty stack means the package root has been reached, so a further ".." is refused
            // instead of being dropped.
            if (segments.empty())
                throw CorruptWorkbookError(path + " has a relationship that leaves the package");
            segments.pop_back();
        } else if (!seg.empty() && seg != ".") {
            segments.emplace_back(seg);
        }
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    std::string out;
    for (const auto& seg : segments) {
        if (!out.empty()) out += '/';
        out += seg;
    }
    return out;
}

std::string folder_of(const std::string& part) {
    const auto slash = part.rfind('/');
    return slash == std::string::npos ? std::string() : part.substr(0, slash);
}

// Relationships of a part lie in a "_rels" folder beside it: "xl/workbook.xml" gives
// "xl/_rels/workbook.xml.rels", and a part at the root gives "_rels/workbook.xml.rels".
std::string rels_of(const std::string& part) {
    const auto slash = part.rfind('/');
    if (slash == std::string::npos) return "_rels/" + part + ".rels";
    return part.substr(0, slash) + "/_rels/" + part.substr(slash + 1) + ".rels";
}

// Relationship types are URIs whose beginning differs between the transitional and strict variants
// of the format. Comparing the ending covers both, and the leading slash in the callers' suffixes
// keeps it to a whole last segment.
bool type_is(const std::string& type, std::string_view suffix) {
    return type.size() >= suffix.size() &&
           type.compare(type.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Collects the relationships of one part in two forms: by_id answers the sheet list's references,
// while in_order serves searches by type and keeps the order of the file.
class RelsHandler : public XmlHandler {
  public:
    RelsHandler(std::string base_folder, std::string path)
        : base_(std::move(base_folder)), path_(std::move(path)) {}
    std::unordered_map<std::string, Relationship> by_id;
    std::vector<Relationship> in_order;

    void start(std::string_view name, std::span<const XmlAttribute> attrs) override {
        if (name != "Relationship") return;
        const std::string_view* id = attribute(attrs, "Id");
        const std::string_view* type = attribute(attrs, "Type");
        const std::string_view* target = attribute(attrs, "Target");
        const std::string_view* mode = attribute(attrs, "TargetMode");
        // An entry lacking one of these three attributes is passed over. If a sheet refers to it,
        // XlsxSource reports the sheet as having no part.
        if (id == nullptr || type == nullptr || target == nullptr) return;
        Relationship rel;
        rel.type = *type;
        // External targets are left unresolved because they lie outside the package; the empty
        // target makes later lookups treat them as absent.
        if (mode == nullptr || *mode != "External") rel.target = resolve_target(base_, *target, path_);
        // The copy has to come first, because the next line moves `rel` away. For a repeated Id,
        // emplace keeps the first entry in by_id, while in_order holds both.
        in_order.push_back(rel);
        by_id.emplace(*id, std::move(rel));
        if (in_order.size() > 100'000) throw WorkbookLimitError(path_ + " has too many relationships");
    }
    void end(std::string_view) override {}

  private:
    std::string base_;
    std::string path_;
};

// ---- workbook
// -------------------------------------------------------------------------------------------------

class WorkbookHandler : public XmlHandler {
  public:
    struct SheetEntry {
        std::string name;
        // The key into the relationships of the workbook part; it is turned into a part name after
        // the workbook has been parsed.
        std::string rel_id;
    };
    std::vector<SheetEntry> sheets;
    bool date1904 = false;
    // Must be set before parsing: with the initial 0 the first sheet would already be over the
    // limit.
    std::size_t max_sheets = 0;
    std::string path;

    void start(std::string_view name, std::span<const XmlAttribute> attrs) override {
        if (name == "sheet") {
            const std::string_view* sheet_name = attribute(attrs, "name");
            // The relationship id is the attribute with a namespace prefix, usually written r:id,
            // hence the `true`.
            const std::string_view* rel_id = attribute(attrs, "id", true);
            if (sheet_name == nullptr || rel_id == nullptr)
                throw CorruptWorkbookError(path + " lists a sheet without name or part");
            if (sheets.size() >= max_sheets)
                throw WorkbookLimitError(path + " has more than " + std::to_string(max_sheets) + " sheets");
            sheets.push_back({decode_hex_sequences(*sheet_name), std::string(*rel_id)});
        } else if (name == "workbookPr") {
            const std::string_view* value = attribute(attrs, "date1904");
            date1904 = value != nullptr && (*value == "1" || *value == "true");
        }
    }
    void end(std::string_view) override {}
};

// ---- shared strings
// -------------------------------------------------------------------------------------------

// All strings in one buffer, with their end offsets: compact for hundreds of thousands of short texts.
struct SharedStrings {
    std::string data;
    std::vector<std::uint64_t> ends;

    std::size_t size() const { return ends.size(); }
    std::string_view at(std::size_t i) const {
        // Each string starts where the one before it ended. With ends {3, 3, 8}, string 0 is bytes
        // 0 to 2, string 1 is empty and string 2 is bytes 3 to 7. The caller checks that `i` is
        // below size().
        const std::uint64_t begin = i == 0 ? 0 : ends[i - 1];
        return std::string_view(data).substr(begin, ends[i] - begin);
    }
};

// Gathers the text of each <si> into one entry. A rich-text item has several <t> runs, which are
// joined; phonetic hints inside <rPh> are left out, since they repeat the text as a reading aid.
class SharedStringsHandler : public XmlHandler {
  public:
    SharedStringsHandler(SharedStrings& out, const ReadLimits& limits, std::string path)
        : out_(out), limits_(limits), path_(std::move(path)) {}

    void start(std::string_view name, std::span<const XmlAttribute>) override {
        if (name == "si") {
            in_si_ = true;
            current_.clear();
        } else if (name == "rPh") {
            ++in_phonetic_;
        } else if (name == "t" && in_si_ && in_phonetic_ == 0) {
            in_t_ = true;
        }
    }
    void end(std::string_view name) override {
        if (name == "si") {
            // Checked before the entry is added, so the table never holds more than
            // max_shared_strings. An empty <si> is added too: cells refer to strings by position,
            // and skipping one would shift those after it.
            if (out_.size() >= limits_.max_shared_strings) {
                throw WorkbookLimitError(path_ + " has more than " +
                                         std::to_string(limits_.max_shared_strings) + " shared strings");
            }
            // Decoding waits until the item is complete, because an escape sequence could be
            // divided between two calls of text().
            const std::string decoded = decode_hex_sequences(current_);
            if (out_.data.size() + decoded.size() > limits_.max_shared_string_bytes) {
                throw WorkbookLimitError(path_ + " has more than " +
                                         std::to_string(limits_.max_shared_string_bytes) +
                                         " bytes of shared strings");
            }
            out_.data += decoded;
            out_.ends.push_back(out_.data.size());
            in_si_ = false;
        } else if (name == "rPh") {
            if (in_phonetic_ > 0) --in_phonetic_;
        } else if (name == "t") {
            in_t_ = false;
        }
    }
    void text(std::string_view data) override {
        if (!in_t_) return;
        // One text may arrive in several pieces, so the bound applies to the sum and is tested
        // before the piece is appended.
        if (current_.size() + data.size() > limits_.max_text_bytes) {
            throw WorkbookLimitError(path_ + " has a shared string longer than " +
                                     std::to_string(limits_.max_text_bytes) + " bytes");
        }
        current_.append(data);
    }

  private:
    SharedStrings& out_;
    const ReadLimits& limits_;
    std::string path_;
    std::string current_;
    bool in_si_ = false;
    bool in_t_ = false;
    // A depth, not a flag, so that leaving an inner <rPh> does not switch the text of an outer one
    // back on.
    int in_phonetic_ = 0;
};

// ---- styles: which cell formats show dates
// ----------------------------------------------------------------------

enum class DateKind : std::uint8_t { none, date, time };

// Used for ids without a format code of their own in the file. The ranges are not contiguous: 20
// is a time, 22 a date, and 23 neither.
DateKind builtin_date_kind(std::uint64_t id) {
    if ((id >= 14 && id <= 17) || id == 22) return DateKind::date;
    if ((id >= 18 && id <= 21) || (id >= 45 && id <= 47)) return DateKind::time;
    return DateKind::none;
}

// A custom number format shows a date when, outside quoted text, escapes and [...] sections, it has a date or
// time code; a time when it has time codes only.
DateKind format_code_kind(std::string_view code) {
    // Two flags are gathered over the first section and weighed at the end, so the order of codes
    // does not matter: "h:mm d/m" is a date although the hour comes first. "0.00" sets neither.
    bool date_part = false;
    bool time_part = false;
    for (std::size_t i = 0; i < code.size(); ++i) {
        const char c = code[i];
        if (c == '"') {
            // Quoted text is jumped over as a whole, so 0 "days" is no date because of its d or y.
            // If the closing quote is missing, the scan stops and what was found so far decides.
            const auto close = code.find('"', i + 1);
            if (close == std::string_view::npos) break;
            i = close;
        } else if (c == '\\' || c == '_' || c == '*') {
            // These three take the following character as their argument, so it is skipped: in
            // "0\d" the d is literal text. At the end of the code the extra step just ends the
            // loop.
            ++i;
        } else if (c == '[') {
            const auto close = code.find(']', i + 1);
            if (close == std::string_view::npos) break;
            const std::string_view inside = code.substr(i + 1, close - i - 1);
            if (!inside.empty() && (inside[0] == 'h' || inside[0] == 'H' || inside[0] == 'm' ||
                                    inside[0] == 'M' || inside[0] == 's' || inside[0] == 'S')) {
                time_part = true;  // elapsed time, [h]:mm
            }
            i = close;
        } else if (c == ';') {
            break;  // the first section decides
        } else {
            switch (c) {
                case 'd':
                case 'D':
                case 'y':
                case 'Y':
                    date_part = true;
                    break;
                case 'h':
                case 'H':
                case 's':
                case 'S':
                    time_part = true;
                    break;
                case 'm':
                case 'M':
                    time_part = true;
                    break;  // month or minute: either way a date-time format
                default:
                    break;
            }
        }
    }
    // A date code outweighs time codes. A format with m alone comes out as time, yet no date is
    // lost by it: serial_date_text leaves the date out only for serials within day 0.
    if (date_part) return DateKind::date;
    if (time_part) return DateKind::time;
    return DateKind::none;
}

// Builds the table that a cell's s attribute indexes. The kind of an <xf> is settled when it is
// read, so custom formats must be known by then; the format places <numFmts> ahead of <cellXfs>.
class StylesHandler : public XmlHandler {
  public:
    std::vector<DateKind> xf_kinds;

    void start(std::string_view name, std::span<const XmlAttribute> attrs) override {
        if (name == "numFmt") {
            const std::string_view* id = attribute(attrs, "numFmtId");
            const std::string_view* code = attribute(attrs, "formatCode");
            std::uint64_t n = 0;
            if (id != nullptr && code != nullptr && parse_unsigned(*id, n))
                custom_[n] = format_code_kind(*code);
        } else if (name == "cellXfs") {
            in_cell_xfs_ = true;
        } else if (name == "xf" && in_cell_xfs_) {
            const std::string_view* id = attribute(attrs, "numFmtId");
            std::uint64_t n = 0;
            DateKind kind = DateKind::none;
            if (id != nullptr && parse_unsigned(*id, n)) {
                const auto found = custom_.find(n);
                // A code given in the file takes precedence over the built-in meaning of the same
                // id.
                kind = found != custom_.end() ? found->second : builtin_date_kind(n);
            }
            // An entry is added even when its id is missing or unreadable, as `none`, to keep the
            // positions right.
            xf_kinds.push_back(kind);
        }
    }
    void end(std::string_view name) override {
        if (name == "cellXfs") in_cell_xfs_ = false;
    }

  private:
    std::unordered_map<std::uint64_t, DateKind> custom_;
    bool in_cell_xfs_ = false;
};

// ---- worksheets
// -----------------------------------------------------------------------------------------------

struct SheetContext {
    // The context holds references, so the tables and limits of the XlsxSource must stay in place
    // and unchanged while a sheet is scanned.
    const SharedStrings& strings;
    const std::vector<DateKind>& xf_kinds;
    bool date1904;
    const ReadLimits& limits;
    std::string where;  // "sheet 'Name' of file"
};

// Parses "AB12": zero-based column, one-based row (0 when the reference has no row part).
bool parse_reference(std::string_view ref, std::uint64_t& column, std::uint64_t& row) {
    // Letters are read as a number in base 26 with digits 1 to 26. "AB12" gives 1, then 1 * 26 + 2
    // = 28, less one for the zero-based column 27, and row 12. "AB" gives the same column and row
    // 0.
    std::size_t i = 0;
    column = 0;
    while (i < ref.size() && ((ref[i] >= 'A' && ref[i] <= 'Z') || (ref[i] >= 'a' && ref[i] <= 'z'))) {
        const char c = static_cast<char>(ref[i] >= 'a' ? ref[i] - 'a' + 'A' : ref[i]);
        column = column * 26 + static_cast<std::uint64_t>(c - 'A' + 1);
        // Stops a long run of letters before the product can overflow. The real column limit is
        // applied by the caller.
        if (column > (1u << 24)) return false;
        ++i;
    }
    if (i == 0) return false;
    --column;
    row = 0;
    if (i == ref.size()) return true;
    // A row that is written out must be at least 1, which leaves 0 free to mean that the reference
    // has no row part.
    return parse_unsigned(ref.substr(i), row) && row > 0;
}

// The kinds of the t attribute that are read differently; the others are kept as stored.
enum class CellType { number, shared, inline_string, boolean, other };

// A cell without the attribute is a number. Unknown values fall to `other` and their text is
// passed on unchanged instead of being refused.
CellType cell_type(const std::string_view* t) {
    if (t == nullptr) return CellType::number;
    const std::string_view v = *t;
    if (v == "s") return CellType::shared;
    if (v == "inlineStr") return CellType::inline_string;
    if (v == "b") return CellType::boolean;
    if (v == "n") return CellType::number;
    return CellType::other;
}

// Turns the events of a worksheet into calls on the sink. A <c> start fixes position, type and
// style, text() gathers the value, and the <c> end emits it, because the value is complete only
// then. The row end follows the cells of the row.
class SheetHandler : public XmlHandler {
  public:
    SheetHandler(const SheetContext& ctx, CellSink& sink) : ctx_(ctx), sink_(sink) {}

    void start(std::string_view name, std::span<const XmlAttribute> attrs) override {
        if (name == "row") {
            const std::string_view* r = attribute(attrs, "r");
            std::uint64_t number = 0;
            if (r != nullptr) {
                if (!parse_unsigned(*r, number) || number == 0)
                    throw corrupt("has a row with the bad number \"" + std::string(*r) + "\"");
            } else {
                // Row numbers are optional; a row without one follows the row before it, or is row
                // 1 at the start of the sheet.
                number = next_row_;
            }
            // The check precedes the narrowing to 32 bits, and zero was refused above, so the
            // subtraction cannot wrap.
            check_row(number);
            row_ = static_cast<std::uint32_t>(number - 1);
            in_row_ = true;
            next_column_ = 0;
        } else if (name == "c") {
            if (!in_row_) throw corrupt("has a cell outside any row");
            // One pass over the attributes: this runs for every cell.
            const std::string_view* r = nullptr;
            const std::string_view* t = nullptr;
            const std::string_view* s = nullptr;
            for (const auto& a : attrs) {
                // The wanted names are single letters, so the length test discards the others,
                // prefixed ones included, without a search for a colon.
                if (a.name.size() != 1) continue;
                if (a.name[0] == 'r')
                    r = &a.value;
                else if (a.name[0] == 't')
                    t = &a.value;
                else if (a.name[0] == 's')
                    s = &a.value;
            }
            std::uint64_t column = next_column_;
            if (r != nullptr) {
                std::uint64_t ref_row = 0;
                if (!parse_reference(*r, column, ref_row))
                    throw corrupt("has a cell with the bad reference \"" + std::string(*r) + "\"");
                // The row part is only held against the bounds; the cell is reported in the row of
                // the <row> element around it.
                if (ref_row != 0) check_row(ref_row);
            }
            // This precedes the cast below, so an oversized column cannot be cut down to a valid
            // one. The message counts columns from one, as the limit does.
            if (column >= ctx_.limits.max_columns) {
                throw corrupt("has a cell in column " + std::to_string(column + 1) +
                              ", past the last column " + std::to_string(ctx_.limits.max_columns));
            }
            column_ = static_cast<std::uint32_t>(column);
            type_ = cell_type(t);
            style_ = 0;
            // The reset is needed because parse_unsigned can leave a partial number behind when it
            // fails.
            if (s != nullptr && !parse_unsigned(*s, style_)) style_ = 0;
            // Buffers are cleared, not replaced, so their capacity carries over from cell to cell.
            value_.clear();
            inline_.clear();
            has_value_ = false;
            in_cell_ = true;
        } else if (!in_cell_) {
            return;
        } else if (name == "v") {
            in_v_ = true;
            // Set by the element, not by its text, so an empty <v/> counts as a value and is
            // judged by the cell's type.
            has_value_ = true;
        } else if (name == "is") {
            in_is_ = true;
            has_value_ = true;
        } else if (name == "rPh") {
            ++in_phonetic_;
        } else if (name == "t" && in_is_ && in_phonetic_ == 0) {
            in_t_ = true;
        }
    }

    void end(std::string_view name) override {
        if (name == "c" && in_cell_) {
            emit_cell();
            in_cell_ = false;
            // The next cell without a reference lands one to the right: after column 27 it takes
            // 28.
            next_column_ = static_cast<std::uint64_t>(column_) + 1;
        } else if (name == "row" && in_row_) {
            sink_.row_end(row_);
            in_row_ = false;
            // row_ counts from zero and next_row_ from one, hence the 2: after row 5, row_ is 4
            // and the next number is 6.
            next_row_ = static_cast<std::uint64_t>(row_) + 2;
        } else if (name == "v") {
            in_v_ = false;
        } else if (name == "is") {
            in_is_ = false;
        } else if (name == "rPh") {
            if (in_phonetic_ > 0) --in_phonetic_;
        } else if (name == "t") {
            in_t_ = false;
        }
    }

    void text(std::string_view data) override {
        // Text outside <v> and a wanted <t> is dropped, which covers formulas and the white space
        // between elements. Value and inline text have separate buffers because emit_cell picks
        // one by type.
        std::string* into = in_v_ ? &value_ : (in_t_ ? &inline_ : nullptr);
        if (into == nullptr) return;
        if (into->size() + data.size() > ctx_.limits.max_text_bytes) {
            throw WorkbookLimitError(ctx_.where + " has a cell longer than " +
                                     std::to_string(ctx_.limits.max_text_bytes) + " bytes");
        }
        into->append(data);
    }

  private:
    CorruptWorkbookError corrupt(const std::string& what) const {
        return CorruptWorkbookError(ctx_.where + " " + what);
    }

    // `number` counts from one, so the last row itself passes. Used for the row element and for
    // the row part of a cell reference.
    void check_row(std::uint64_t number) const {
        if (number > ctx_.limits.max_rows) {
            throw WorkbookLimitError(ctx_.where + " has a row numbered " + std::to_string(number) +
                                     ", past the last row " + std::to_string(ctx_.limits.max_rows));
        }
    }

    void emit_cell() {
        if (!has_value_) {
            // A cell that has only a style is still reported, with empty text.
            sink_.cell(row_, column_, {});
            return;
        }
        if (type_ == CellType::shared) {
            std::uint64_t index = 0;
            // An empty or non-numeric index lands here too. Without a valid index there is no text
            // to show, so the workbook is refused instead of the cell being left blank.
            if (!parse_unsigned(value_, index)) throw corrupt("has a shared-string cell without an index");
            if (index >= ctx_.strings.size()) {
                throw corrupt("refers to shared string " + std::to_string(index) + " of " +
                              std::to_string(ctx_.strings.size()));
            }
            sink_.cell(row_, column_, ctx_.strings.at(static_cast<std::size_t>(index)));
        } else if (type_ == CellType::inline_string) {
            // Without "_x" there can be no escape sequence, and the text goes to the sink without
            // a decoded copy being built.
            if (inline_.find("_x") == std::string::npos) {
                sink_.cell(row_, column_, inline_);
            } else {
                sink_.cell(row_, column_, decode_hex_sequences(inline_));
            }
        } else if (type_ == CellType::boolean) {
            std::uint64_t flag = 0;
            // "1" and other non-zero numbers give "True" and "0" gives "False"; the words are
            // accepted as well. Anything else is passed on as stored.
            if (parse_unsigned(value_, flag)) {
                sink_.cell(row_, column_, flag != 0 ? "True" : "False");
            } else if (value_ == "true" || value_ == "false") {
                sink_.cell(row_, column_, value_ == "true" ? "True" : "False");
            } else {
                sink_.cell(row_, column_, value_);
            }
        } else if (type_ == CellType::number) {
            if (value_.empty()) {
                sink_.cell(row_, column_, {});
                return;
            }
            // A style beyond the table, or a file without styles, means a plain number and not an
            // error.
            const DateKind kind = style_ < ctx_.xf_kinds.size() ? ctx_.xf_kinds[style_] : DateKind::none;
            if (kind != DateKind::none) {
                double serial = 0;
                const auto [ptr, error] =
                    std::from_chars(value_.data(), value_.data() + value_.size(), serial);
                // The whole value must be a number. If characters remain or it does not fit a
                // double, it is handled as number text below.
                if (error == std::errc{} && ptr == value_.data() + value_.size()) {
                    sink_.cell(row_, column_,
                               serial_date_text(serial, ctx_.date1904, kind == DateKind::time));
                    return;
                }
            }
            sink_.cell(row_, column_, number_text(value_));
        } else {
            // "str" (a formula's text), "e" (an error code such as #DIV/0!), "d" (an ISO date): as stored.
            sink_.cell(row_, column_, value_);
        }
    }

    const SheetContext& ctx_;
    CellSink& sink_;
    std::uint32_t row_ = 0;
    std::uint32_t column_ = 0;
    std::uint64_t next_row_ = 1;
    std::uint64_t next_column_ = 0;
    std::uint64_t style_ = 0;
    CellType type_ = CellType::number;
    std::string value_;
    std::string inline_;
    bool in_row_ = false;
    bool in_cell_ = false;
    bool in_v_ = false;
    bool in_is_ = false;
    bool in_t_ = false;
    bool has_value_ = false;
    int in_phonetic_ = 0;
};

// ---- the source
// -----------------------------------------------------------------------------------------------

class XlsxSource : public WorkbookSource {
  public:
    // Opening reads the package relationships, the workbook and its relationships, and stops
    // there: names are known and errors in these parts surface at once, while strings, styles and
    // sheets are inflated when scan() asks for them.
    XlsxSource(std::unique_ptr<Package> package, const ReadLimits& limits)
        : package_(std::move(package)), limits_(limits) {
        const std::string& path = package_->path();
        // The package relationships name the workbook part; a package without them is tried at the usual
        // place.
        std::string workbook_part;
        if (package_->has("_rels/.rels")) {
            RelsHandler rels("", path);
            package_->parse("_rels/.rels", rels);
            for (const auto& rel : rels.in_order) {
                if (type_is(rel.type, "/officeDocument") && !rel.target.empty()) {
                    workbook_part = rel.target;
                    break;
                }
            }
        }
        // The usual place is also tried when the relationships name a part that the package does
        // not contain.
        if (workbook_part.empty() || !package_->has(workbook_part)) {
            if (!package_->has("xl/workbook.xml")) throw CorruptWorkbookError(path + " has no workbook part");
            workbook_part = "xl/workbook.xml";
        }

        WorkbookHandler workbook;
        workbook.max_sheets = limits_.max_sheets;
        workbook.path = path;
        package_->parse(workbook_part, workbook);
        date1904_ = workbook.date1904;

        const std::string rels_part = rels_of(workbook_part);
        if (!package_->has(rels_part)) throw CorruptWorkbookError(path + " lacks the part " + rels_part);
        // Targets are relative to the folder of the workbook part, "xl" in the usual layout, and
        // not to that of the .rels file.
        RelsHandler rels(folder_of(workbook_part), path);
        package_->parse(rels_part, rels);
        for (const auto& entry : workbook.sheets) {
            const auto found = rels.by_id.find(entry.rel_id);
            // An external target is stored empty, so it is refused here just like an unknown id.
            if (found == rels.by_id.end() || found->second.target.empty()) {
                throw CorruptWorkbookError(path + " has no part for the sheet \"" + entry.name + "\"");
            }
            if (!type_is(found->second.type, "/worksheet")) continue;  // chart sheets, dialog sheets
            // names_ and parts_ grow together, so an index into sheet_names() is also the index of
            // the sheet's part. A skipped sheet leaves no gap in either.
            names_.push_back(entry.name);
            parts_.push_back(found->second.target);
        }
        for (const auto& rel : rels.in_order) {
            if (type_is(rel.type, "/sharedStrings") && !rel.target.empty()) shared_strings_part_ = rel.target;
            if (type_is(rel.type, "/styles") && !rel.target.empty()) styles_part_ = rel.target;
        }
    }

    const std::vector<std::string>& sheet_names() const override { return names_; }

    void scan(std::size_t index, CellSink& sink) override {
        // Has to precede the parse: cells refer to shared strings and styles by position, and both
        // are looked up while the sheet streams by.
        load_tables();
        // The context must outlive the handler, which keeps only a reference to it. An index out
        // of range throws std::out_of_range from at().
        const SheetContext ctx{strings_, xf_kinds_, date1904_, limits_,
                               "the sheet \"" + names_.at(index) + "\" of " + package_->path()};
        SheetHandler handler(ctx, sink);
        package_->parse(parts_.at(index), handler);
    }

  private:
    void load_tables() {
        if (tables_loaded_) return;
        // Both parts are optional. Without shared strings the table stays empty, and a cell that
        // refers to it is refused in emit_cell.
        if (!shared_strings_part_.empty() && package_->has(shared_strings_part_)) {
            SharedStringsHandler handler(strings_, limits_, package_->path());
            package_->parse(shared_strings_part_, handler);
        }
        if (!styles_part_.empty() && package_->has(styles_part_)) {
            StylesHandler handler;
            package_->parse(styles_part_, handler);
            xf_kinds_ = std::move(handler.xf_kinds);
        }
        // Set last, after both parts were read to their end; later scans then reuse the tables.
        tables_loaded_ = true;
    }

    std::unique_ptr<Package> package_;
    ReadLimits limits_;
    std::vector<std::string> names_;
    std::vector<std::string> parts_;
    std::string shared_strings_part_;
    std::string styles_part_;
    bool date1904_ = false;
    bool tables_loaded_ = false;
    SharedStrings strings_;
    std::vector<DateKind> xf_kinds_;
};

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    // Shifts the count to start on 1 March of year 0, which puts the leap day at the end of a
    // year. Day 0 gives 719468: era 4, day 135080 of it, year 369, day 306 of that year, which
    // comes out as 1970-01-01.
    z += 719468;
    // An era is 400 years or 146097 days, after which the calendar repeats. The adjustment for
    // negative values makes the division round down, where C++ would round towards zero.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // The corrections take out the leap days passed so far (every 4 years, not every 100, but
    // every 400), so that dividing by 365 gives the year within the era, 0 to 399.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March here, and five of them in a row have 153 days. Values 0 to 9 are
    // March to December; 10 and 11 are January and February, which belong to the next civil year,
    // hence the correction of y.
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2 ? 1 : 0;
}

}  // namespace

std::string serial_date_text(double serial, bool date1904, bool time_only) {
    // Values that are no date are written as plain numbers. The test for finite values comes
    // first, and the upper bound (serial 2958465 is 9999-12-31) also keeps the product below about
    // 2.6e17, well within 64 bits.
    if (!std::isfinite(serial) || serial < 0 || serial >= 2958466.0) return number_text(serial);
    // Rounding once to whole microseconds, before splitting, lets a time just short of midnight
    // carry into the next day instead of printing 24:00:00. Serial 45000.5 gives day 45000 and
    // 43,200,000,000 microseconds.
    auto micros = static_cast<std::int64_t>(std::llround(serial * 86400.0 * 1e6));
    std::int64_t days = micros / 86'400'000'000LL;
    std::int64_t of_day = micros % 86'400'000'000LL;
    std::array<char, 64> buffer{};
    const std::int64_t seconds = of_day / 1'000'000;
    const std::int64_t fraction = of_day % 1'000'000;
    std::string clock;
    {
        const int n = std::snprintf(
            buffer.data(), buffer.size(), "%02lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
            static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
        // Copied out at once, because the same buffer is used again for the fraction and for the
        // date.
        clock.assign(buffer.data(), static_cast<std::size_t>(n));
        // The fraction appears only when there is one, with six digits: a quarter second past noon
        // is 12:00:00.250000.
        if (fraction != 0) {
            const int f =
                std::snprintf(buffer.data(), buffer.size(), ".%06lld", static_cast<long long>(fraction));
            clock.append(buffer.data(), static_cast<std::size_t>(f));
        }
    }
    // A time format on 0.75 gives 18:00:00. With a whole day in it, as in 1.5, the date is kept,
    // 1900-01-01 12:00:00, so that the days are not lost.
    if (time_only && days == 0) return clock;
    // Day 0 of the 1900 system is 1899-12-31 before the fictitious 1900-02-29 (serial 60), 1899-12-30 after
    // it.
    std::int64_t unix_days = 0;
    if (date1904) {
        unix_days = days - 24107;  // 1904-01-01
    } else {
        // Serial 59 gives -25509, 1900-02-28, and 61 gives -25508, 1900-03-01. Serial 60, the day
        // that did not exist, shares 1900-02-28 with 59.
        unix_days = days - (days < 60 ? 25568 : 25569);
    }
    std::int64_t y = 0;
    unsigned m = 0;
    unsigned d = 0;
    civil_from_days(unix_days, y, m, d);
    const int n =
        std::snprintf(buffer.data(), buffer.size(), "%04lld-%02u-%02u ", static_cast<long long>(y), m, d);
    return std::string(buffer.data(), static_cast<std::size_t>(n)) + clock;
}

// `bytes` is moved into the package, which keeps it for the archive. `path` is not opened here; it
// names the workbook in error messages. Errors in the package or the workbook part are thrown from
// this call.
std::unique_ptr<WorkbookSource> open_xlsx(std::string bytes, const std::string& path,
                                          const ReadLimits& limits, XmlEngine engine) {
    return std::make_unique<XlsxSource>(std::make_unique<Package>(std::move(bytes), path, limits, engine),
                                        limits);
}

// Same as open_xlsx, but libzip reads from the file itself, so the compressed workbook is not held
// in memory and the file must stay readable while the source is in use.
std::unique_ptr<WorkbookSource> open_xlsx_file(const std::string& path, const ReadLimits& limits,
                                               XmlEngine engine) {
    return std::make_unique<XlsxSource>(std::make_unique<Package>(path, limits, engine), limits);
}

}  // namespace zendra::common::excel::detail
