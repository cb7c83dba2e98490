#include "core/excel_io.h"

#include <algorithm>
#include <array>
#include <bitset>
#include <cctype>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <expat.h>
#include <unicode/stringoptions.h>
#include <unicode/unistr.h>
#include <xlsxwriter.h>
#include <zip.h>
#include <QDir>
#include <QFile>
#include <QTemporaryFile>

#include "core/app_error.h"
#include "core/common.h"
#include "core/field_names.h"
#include "core/json.h"
#include "core/text.h"

namespace kavrel {

namespace {

constexpr std::uintmax_t MAX_FILE_SIZE = 20'971'520;
constexpr std::uint32_t LAST_DATA_ROW = 10001;
// Deflate, the method every spreadsheet writer uses, cannot inflate one byte to more than 1032.
// A part may inflate that far and no further: every deflated part passes, however repetitive
// (numeric character references make legitimate sheets of hundreds of megabytes), while a part
// in a method of far higher ratio is cut off before it costs minutes of inflating. Memory does
// not grow with a part's size: the sheet is streamed and only the cells the mailing uses are kept.
constexpr std::uint64_t DEFLATE_MAX_RATIO = 1032;
constexpr std::uint32_t MAX_COLUMN = 16384;  // XFD, the last column a sheet can have
// A sheet cell holds at most 32,767 characters; written out as "_xHHHH_" escapes they take seven
// bytes each. Kept cell texts and shared strings longer than this cannot come from a sheet.
constexpr std::size_t MAX_CELL_BYTES = 32'767 * 7;
// The shared string table is held in memory (text and a four-byte offset per string); far above
// any workbook a spreadsheet program can open, it stops a table that only claims to be huge.
constexpr std::size_t MAX_SHARED_STRINGS_BYTES = std::size_t{1} << 30;
constexpr std::size_t READ_CHUNK = 64 << 10;

[[noreturn]] void damaged(const std::string& what) {
    throw WorkbookError("damaged workbook: " + what);
}

// ---------------------------------------------------------------------------------------------
// The zip package, read in place: parts are inflated chunk by chunk, never extracted to disk.

struct ZipCloser {
    void operator()(zip_t* zip) const { zip_discard(zip); }
};
struct ZipFileCloser {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};

[[noreturn]] void cannot_inflate(const std::string& part, const std::string& error) {
    damaged("cannot inflate part " + part + ": " + error);
}

// Inflates a part a few chunks ahead of its parsing, on a thread of its own: inflating and
// parsing a part take about as long as each other, so a long one is read in about half the
// time. The thread only ever touches the part's own zip_file_t, which nothing else uses
// meanwhile.
class ReadAhead {
  public:
    explicit ReadAhead(zip_file_t* file) : inflater_([this, file] { inflate(file); }) {}
    ~ReadAhead() {
        {
            const std::lock_guard lock(mutex_);
            ended_ = true;
        }
        changed_.notify_all();
        inflater_.join();
    }
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // The next chunk of the part's inflated content, empty at its end. It stays valid until
    // the next call. A chunk that cannot be inflated is a damaged part.
    std::string_view next(const std::string& name) {
        std::unique_lock lock(mutex_);
        if (held_) {
            free_.push_back(*held_);
            held_.reset();
            changed_.notify_all();
        }
        changed_.wait(lock, [this] { return !full_.empty(); });
        const Chunk chunk = full_.front();
        full_.pop_front();
        if (chunk.size < 0) {
            cannot_inflate(name, error_);
        }
        held_ = chunk.buffer;
        return {buffers_[chunk.buffer].data(), static_cast<std::size_t>(chunk.size)};
    }

  private:
    static constexpr std::size_t CHUNKS = 3;

    struct Chunk {
        std::size_t buffer;
        zip_int64_t size;  // negative for a failure
    };

    void inflate(zip_file_t* file) {
        for (;;) {
            std::size_t buffer;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [this] { return ended_ || !free_.empty(); });
                if (ended_) {
                    return;
                }
                buffer = free_.front();
                free_.pop_front();
            }
            const zip_int64_t n = zip_fread(file, buffers_[buffer].data(), READ_CHUNK);
            {
                const std::lock_guard lock(mutex_);
                if (n < 0) {
                    error_ = zip_file_strerror(file);
                }
                full_.push_back({buffer, n});
            }
            changed_.notify_all();
            if (n <= 0) {
                return;
            }
        }
    }

    std::array<std::vector<char>, CHUNKS> buffers_{std::vector<char>(READ_CHUNK),
                                                   std::vector<char>(READ_CHUNK),
                                                   std::vector<char>(READ_CHUNK)};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::size_t> free_{0, 1, 2};
    std::deque<Chunk> full_;
    std::optional<std::size_t> held_;  // the buffer of the chunk last handed out
    std::string error_;
    bool ended_ = false;
    std::thread inflater_;  // last, so that it starts once everything it uses is there
};

class Package {
  public:
    // Opens the first `size` bytes of `path` as a zip archive. Every part read from it ends at
    // its next chunk once `stop` is requested.
    Package(const std::filesystem::path& path, std::uintmax_t size, std::stop_token stop)
        : size_(size), stop_(std::move(stop)) {
#ifdef _WIN32
        std::FILE* file = ::_wfopen(path.c_str(), L"rb");
#else
        std::FILE* file = std::fopen(path.c_str(), "rb");
#endif
        if (!file) {
            throw WorkbookError("cannot open the workbook file");
        }
        zip_error_t error;
        zip_error_init(&error);
        zip_source_t* source =
            zip_source_filep_create(file, 0, static_cast<zip_int64_t>(size), &error);
        if (!source) {
            std::fclose(file);
            fail(error);
        }
        zip_.reset(zip_open_from_source(source, ZIP_RDONLY, &error));
        if (!zip_) {
            zip_source_free(source);
            fail(error);
        }
        zip_error_fini(&error);
    }

    bool has(const std::string& name) const {
        return zip_name_locate(zip_.get(), name.c_str(), ZIP_FL_NOCASE) >= 0;
    }

    // The size the archive states for the part's inflated content, or 0 when it states none.
    // Only a hint: the content is checked as it is read.
    std::uint64_t stated_size(const std::string& name) const {
        const zip_int64_t index = zip_name_locate(zip_.get(), name.c_str(), ZIP_FL_NOCASE);
        zip_stat_t stat;
        zip_stat_init(&stat);
        if (index < 0 ||
            zip_stat_index(zip_.get(), static_cast<zip_uint64_t>(index), 0, &stat) != 0 ||
            !(stat.valid & ZIP_STAT_SIZE)) {
            return 0;
        }
        return stat.size;
    }

    // Calls `sink.feed(chunk, last)` for consecutive chunks of the part's inflated content.
    template <class Sink>
    void read(const std::string& name, Sink&& sink) const {
        const zip_int64_t index = zip_name_locate(zip_.get(), name.c_str(), ZIP_FL_NOCASE);
        if (index < 0) {
            damaged("missing part " + name);
        }
        zip_stat_t stat;
        zip_stat_init(&stat);
        if (zip_stat_index(zip_.get(), static_cast<zip_uint64_t>(index), 0, &stat) != 0 ||
            !(stat.valid & ZIP_STAT_COMP_SIZE)) {
            damaged("cannot read the entry of part " + name);
        }
        // The entry's own compressed size may lie; the part's bytes cannot exceed the file's.
        const std::uint64_t limit =
            std::max<std::uint64_t>(std::min<std::uint64_t>(stat.comp_size, size_), 1024) *
            DEFLATE_MAX_RATIO;
        std::unique_ptr<zip_file_t, ZipFileCloser> file(
            zip_fopen_index(zip_.get(), static_cast<zip_uint64_t>(index), 0));
        if (!file) {
            damaged(std::string("cannot open part ") + name + ": " + zip_strerror(zip_.get()));
        }
        std::uint64_t total = 0;
        // Only a part of several chunks gains from being inflated ahead; a small one (the
        // relationships, the workbook, a short sheet) is inflated here rather than pay for a
        // thread. The stated size is only a hint: a part that passes it is still read whole.
        const bool small = (stat.valid & ZIP_STAT_SIZE) && stat.size <= READ_CHUNK;
        std::optional<ReadAhead> ahead;
        std::vector<char> buffer;
        if (small) {
            buffer.resize(READ_CHUNK);
        } else {
            ahead.emplace(file.get());
        }
        const auto next = [&]() -> std::string_view {
            if (ahead) {
                return ahead->next(name);
            }
            const zip_int64_t n = zip_fread(file.get(), buffer.data(), buffer.size());
            if (n < 0) {
                cannot_inflate(name, zip_file_strerror(file.get()));
            }
            return {buffer.data(), static_cast<std::size_t>(n)};
        };
        for (;;) {
            // Inflating is bounded in size, not in time: a small file can still hold hundreds
            // of millions of cells, and the program's closing must not wait for them.
            if (stop_.stop_requested()) {
                throw WorkbookError("the reading of the workbook was stopped");
            }
            const std::string_view chunk = next();
            total += chunk.size();
            if (total > limit) {
                damaged("part " + name + " inflates past " + std::to_string(limit) + " bytes");
            }
            sink.feed(chunk, chunk.empty());
            if (chunk.empty()) {
                return;
            }
        }
    }

  private:
    [[noreturn]] static void fail(zip_error_t& error) {
        const std::string text = zip_error_strerror(&error);
        zip_error_fini(&error);
        throw WorkbookError("not a workbook: " + text);
    }

    std::uint64_t size_;
    std::stop_token stop_;
    std::unique_ptr<zip_t, ZipCloser> zip_;
};

// ---------------------------------------------------------------------------------------------
// Streaming XML over expat, with namespaces resolved: an element is known by its namespace and
// its local name, whatever prefix the writer chose, so that elements of the same local name from
// other vocabularies (a drawing anchor's xdr:row) are never taken for the sheet's. Handlers may
// throw: the failure is carried out of expat's C frames and rethrown once the parser has
// returned. In-place parsers that build a tree (pugixml) pass text several times faster, but
// they hold a whole part and a node for each element: a sheet within the size limit can inflate
// to hundreds of megabytes, which a stream of events never holds.

constexpr char NAMESPACE_SEPARATOR = ' ';

struct XmlName {
    std::string_view space;  // empty for a name in no namespace
    std::string_view local;
};

XmlName split_name(const char* name) {
    const std::string_view text(name);
    const auto separator = text.rfind(NAMESPACE_SEPARATOR);
    if (separator == std::string_view::npos) {
        return {{}, text};
    }
    return {text.substr(0, separator), text.substr(separator + 1)};
}

// The spreadsheet vocabulary, in its transitional and its strict form.
bool is_spreadsheet(std::string_view space) {
    return space == "http://schemas.openxmlformats.org/spreadsheetml/2006/main" ||
           space == "http://purl.oclc.org/ooxml/spreadsheetml/main";
}

// An element of the spreadsheet vocabulary with this local name.
bool is_element(const XmlName& name, std::string_view local) {
    return name.local == local && is_spreadsheet(name.space);
}

// The value of the attribute `name` without a namespace.
const char* attribute(const char** attributes, std::string_view name) {
    for (; *attributes; attributes += 2) {
        if (name == *attributes) {
            return attributes[1];
        }
    }
    return nullptr;
}

// The value of an attribute in the namespace whose address ends in `space`.
const char* namespaced_attribute(const char** attributes, std::string_view space,
                                 std::string_view local) {
    for (; *attributes; attributes += 2) {
        const std::string_view name(*attributes);
        const auto separator = name.rfind(NAMESPACE_SEPARATOR);
        if (separator != std::string_view::npos && name.substr(separator + 1) == local &&
            name.substr(0, separator).ends_with(space)) {
            return attributes[1];
        }
    }
    return nullptr;
}

class XmlHandler {
  public:
    virtual ~XmlHandler() = default;
    virtual void start(const XmlName& name, const char** attributes) = 0;
    virtual void end(const XmlName& name) = 0;
    virtual void text(std::string_view) {}
};

struct ParserFree {
    void operator()(XML_Parser parser) const { XML_ParserFree(parser); }
};

class XmlStream {
  public:
    XmlStream(std::string part, XmlHandler& handler)
        : part_(std::move(part)),
          handler_(handler),
          parser_(XML_ParserCreateNS(nullptr, NAMESPACE_SEPARATOR)) {
        if (!parser_) {
            throw std::bad_alloc();
        }
        XML_SetUserData(parser_.get(), this);
        XML_SetElementHandler(parser_.get(), &XmlStream::on_start, &XmlStream::on_end);
        XML_SetCharacterDataHandler(parser_.get(), &XmlStream::on_text);
        // Package parts never carry a document type; refusing one keeps entity expansion and
        // external references out altogether.
        XML_SetStartDoctypeDeclHandler(parser_.get(), &XmlStream::on_doctype);
    }

    // Parses the next chunk of the part, at most READ_CHUNK bytes.
    void feed(std::string_view chunk, bool last) {
        const auto status =
            XML_Parse(parser_.get(), chunk.data(), static_cast<int>(chunk.size()), last);
        if (failure_) {
            std::rethrow_exception(failure_);
        }
        if (status != XML_STATUS_OK) {
            damaged(part_ + " line " + std::to_string(XML_GetCurrentLineNumber(parser_.get())) +
                    ": " + XML_ErrorString(XML_GetErrorCode(parser_.get())));
        }
    }

  private:
    template <class F>
    static void guarded(void* self_pointer, F&& call) {
        auto* self = static_cast<XmlStream*>(self_pointer);
        if (self->failure_) {
            return;  // expat may deliver a few more events after being stopped
        }
        try {
            call(self->handler_);
        } catch (...) {
            self->failure_ = std::current_exception();
            XML_StopParser(self->parser_.get(), XML_FALSE);
        }
    }

    static void XMLCALL on_start(void* self, const char* name, const char** attributes) {
        guarded(self, [&](XmlHandler& h) { h.start(split_name(name), attributes); });
    }
    static void XMLCALL on_end(void* self, const char* name) {
        guarded(self, [&](XmlHandler& h) { h.end(split_name(name)); });
    }
    static void XMLCALL on_text(void* self, const char* text, int length) {
        guarded(self, [&](XmlHandler& h) {
            h.text(std::string_view(text, static_cast<std::size_t>(length)));
        });
    }
    static void XMLCALL on_doctype(void* self, const char*, const char*, const char*, int) {
        auto* stream = static_cast<XmlStream*>(self);
        guarded(self, [&](XmlHandler&) { damaged(stream->part_ + " has a document type"); });
    }

    std::string part_;
    XmlHandler& handler_;
    std::unique_ptr<std::remove_pointer_t<XML_Parser>, ParserFree> parser_;
    std::exception_ptr failure_;
};

void parse_part(const Package& package, const std::string& part, XmlHandler& handler) {
    XmlStream stream(part, handler);
    package.read(part, stream);
}

// The same for a part given as its bytes, fed in the chunks a package gives.
void parse_bytes(const std::string& part, std::string_view bytes, XmlHandler& handler) {
    XmlStream stream(part, handler);
    for (;;) {
        const std::string_view chunk = bytes.substr(0, READ_CHUNK);
        bytes.remove_prefix(chunk.size());
        stream.feed(chunk, chunk.empty());
        if (chunk.empty()) {
            return;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Part names and relationships.

std::string directory_of(std::string_view part) {
    const auto slash = part.rfind('/');
    return slash == std::string_view::npos ? std::string() : std::string(part.substr(0, slash + 1));
}

// The part a relationship target names, relative to the directory of its source part or, with a
// leading "/", to the package root.
std::string resolve_target(std::string_view source_part, std::string_view target) {
    std::string joined = target.starts_with('/') ? std::string(target.substr(1))
                                                 : directory_of(source_part) + std::string(target);
    std::vector<std::string_view> segments;
    std::string_view rest = joined;
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        const auto segment = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (segment.empty() || segment == ".") {
            continue;
        }
        if (segment == "..") {
            if (segments.empty()) {
                damaged("relationship target outside the package: " + std::string(target));
            }
            segments.pop_back();
            continue;
        }
        segments.push_back(segment);
    }
    std::string part;
    for (const auto segment : segments) {
        part += part.empty() ? "" : "/";
        part += segment;
    }
    return part;
}

struct Relationship {
    std::string type;  // the last segment of the type address: "worksheet", "sharedStrings", ...
    std::string part;
};

// The relationships of `source_part` ("" for the package itself), keyed by their id.
class RelationshipsHandler : public XmlHandler {
  public:
    explicit RelationshipsHandler(std::string source_part) : source_(std::move(source_part)) {}

    void start(const XmlName& name, const char** attributes) override {
        if (name.local != "Relationship" ||
            name.space != "http://schemas.openxmlformats.org/package/2006/relationships") {
            return;
        }
        const char* id = attribute(attributes, "Id");
        const char* type = attribute(attributes, "Type");
        const char* target = attribute(attributes, "Target");
        const char* mode = attribute(attributes, "TargetMode");
        if (!id || !type || !target || (mode && std::string_view(mode) == "External")) {
            return;
        }
        const std::string_view type_text(type);
        relationships[id] = {std::string(type_text.substr(type_text.rfind('/') + 1)),
                             resolve_target(source_, target)};
    }
    void end(const XmlName&) override {}

    std::unordered_map<std::string, Relationship> relationships;

  private:
    std::string source_;
};

std::unordered_map<std::string, Relationship> read_relationships(const Package& package,
                                                                 const std::string& source_part) {
    const std::string rels_part = directory_of(source_part) + "_rels/" +
                                  source_part.substr(directory_of(source_part).size()) + ".rels";
    if (!package.has(rels_part)) {
        return {};
    }
    RelationshipsHandler handler(source_part);
    parse_part(package, rels_part, handler);
    return std::move(handler.relationships);
}

const Relationship* find_type(const std::unordered_map<std::string, Relationship>& relationships,
                              std::string_view type) {
    for (const auto& [id, relationship] : relationships) {
        if (relationship.type == type) {
            return &relationship;
        }
    }
    return nullptr;
}

std::optional<std::uint32_t> parse_unsigned(std::string_view text) {
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return value;
}

// ---------------------------------------------------------------------------------------------
// workbook.xml: the sheets in their order and which of them was shown when it was saved.

class WorkbookHandler : public XmlHandler {
  public:
    void start(const XmlName& name, const char** attributes) override {
        if (is_element(name, "workbookView") && !seen_view_) {
            seen_view_ = true;
            if (const char* tab = attribute(attributes, "activeTab")) {
                const auto index = parse_unsigned(tab);
                if (!index) {
                    damaged(std::string("activeTab ") + tab);
                }
                active_tab = *index;
            }
        } else if (is_element(name, "sheet")) {
            const char* id = namespaced_attribute(attributes, "/relationships", "id");
            if (!id) {
                damaged("a sheet without a relationship id");
            }
            sheet_ids.emplace_back(id);
        }
    }
    void end(const XmlName&) override {}

    std::uint32_t active_tab = 0;
    std::vector<std::string> sheet_ids;

  private:
    bool seen_view_ = false;
};

// ---------------------------------------------------------------------------------------------
// Texts of the file format: "_xHHHH_" stands for the UTF-16 code unit HHHH (how writers keep
// control characters such as CR), with "_x005F_" escaping a literal underscore.

std::optional<char16_t> escaped_unit(std::string_view text, std::size_t at) {
    if (at + 7 > text.size() || text[at] != '_' || text[at + 1] != 'x' || text[at + 6] != '_') {
        return std::nullopt;
    }
    unsigned value = 0;
    const char* first = text.data() + at + 2;
    const auto [end, error] = std::from_chars(first, first + 4, value, 16);
    if (error != std::errc() || end != first + 4) {
        return std::nullopt;
    }
    return static_cast<char16_t>(value);
}

// Appends `text` to `out` with its escapes decoded.
void append_unescaped(std::string& out, std::string_view text) {
    if (text.find("_x") == std::string_view::npos) {
        out += text;
        return;
    }
    std::u32string code_point(1, U'\0');
    for (std::size_t i = 0; i < text.size();) {
        const auto unit = escaped_unit(text, i);
        if (!unit) {
            out.push_back(text[i++]);
            continue;
        }
        char32_t c = *unit;
        std::size_t length = 7;
        if (c >= 0xD800 && c <= 0xDBFF) {
            const auto low = escaped_unit(text, i + 7);
            if (!low || *low < 0xDC00 || *low > 0xDFFF) {
                out.push_back(text[i++]);  // an unpaired half stays as written
                continue;
            }
            c = 0x10000 + ((c - 0xD800) << 10) + (*low - 0xDC00);
            length = 14;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            out.push_back(text[i++]);
            continue;
        }
        code_point[0] = c;
        out += encode_utf8(code_point);
        i += length;
    }
}

// `text` with its escapes decoded, in a string of its own size.
std::string unescape_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_unescaped(out, text);
    return out;
}

// ---------------------------------------------------------------------------------------------
// The shared string table. Short strings are kept as one block of text with offsets, so that a
// table of many tiny strings costs little more than its text. Long ones (a mailing's messages)
// are kept one by one, so that each can give way to the row that came to hold the same text:
// a table of long messages is then not held twice, once here and once in the rows.

// From this size on a string is kept on its own; its allocation then costs a few per cent.
constexpr std::size_t LONG_SHARED_STRING = 1024;

class SharedStrings : public XmlHandler {
  public:
    // Makes room for the text of a table whose part inflates to `part_size` bytes: its strings
    // are no longer than that, so the block need not grow while it is read.
    void expect(std::uint64_t part_size) {
        text_.reserve(
            static_cast<std::size_t>(std::min<std::uint64_t>(part_size, MAX_SHARED_STRINGS_BYTES)));
    }

    std::string_view at(std::string_view index_text) const {
        const std::uint32_t index = parse_index(index_text);
        const std::string_view text =
            std::string_view(text_).substr(offsets_[index], offsets_[index + 1] - offsets_[index]);
        if (!text.empty()) {
            return text;
        }
        const std::size_t position = long_position(index);
        return position < long_.size() ? long_[position].text() : std::string_view();
    }

    // Lets the table give up its own copy of a long string for `same`, when `same` holds the
    // same text and stays, unchanged and in place, for as long as the table is used.
    void rest_on(std::string_view index_text, const std::string& same) {
        const std::size_t position = long_position(parse_index(index_text));
        if (position == long_.size()) {
            return;
        }
        LongString& entry = long_[position];
        if (entry.stand_in.empty() && entry.own == same) {
            entry.stand_in = same;
            long_bytes_ -= entry.own.size();
            std::string().swap(entry.own);
        }
    }

    void start(const XmlName& name, const char**) override {
        if (!is_spreadsheet(name.space)) {
            return;
        }
        if (name.local == "si") {
            current_.clear();
            phonetic_depth_ = 0;
            in_text_ = false;
        } else if (name.local == "rPh") {
            ++phonetic_depth_;  // reading aids for East Asian text, not part of the value
        } else if (name.local == "t" && phonetic_depth_ == 0) {
            in_text_ = true;
        }
    }
    void end(const XmlName& name) override {
        if (!is_spreadsheet(name.space)) {
            return;
        }
        if (name.local == "si") {
            if (current_.size() >= LONG_SHARED_STRING) {
                std::string text = unescape_text(current_);
                long_bytes_ += text.size();
                long_.push_back(
                    {static_cast<std::uint32_t>(offsets_.size() - 1), std::move(text), {}});
            } else {
                append_unescaped(text_, current_);
            }
            reserve(0);
            offsets_.push_back(static_cast<std::uint32_t>(text_.size()));
        } else if (name.local == "rPh") {
            --phonetic_depth_;
        } else if (name.local == "t") {
            in_text_ = false;
        }
    }
    void text(std::string_view chunk) override {
        if (in_text_) {
            reserve(chunk.size());
            current_ += chunk;
        }
    }

  private:
    struct LongString {
        std::uint32_t index;
        std::string own;            // the table's copy, until it gives way to `stand_in`
        std::string_view stand_in;  // the same text, held elsewhere
        std::string_view text() const {
            return stand_in.empty() ? std::string_view(own) : stand_in;
        }
    };

    std::uint32_t parse_index(std::string_view index_text) const {
        const auto index = parse_unsigned(index_text);
        // There is one offset more than there are strings. The index is compared as it is:
        // adding one to it could wrap around.
        if (!index || *index >= offsets_.size() - 1) {
            damaged("shared string index " + std::string(index_text));
        }
        return *index;
    }

    // The position in `long_` of the long string of this index, or long_.size() when it is
    // none; `long_` is in the order of the indexes.
    std::size_t long_position(std::uint32_t index) const {
        const auto found = std::lower_bound(
            long_.begin(), long_.end(), index,
            [](const LongString& entry, std::uint32_t wanted) { return entry.index < wanted; });
        return found != long_.end() && found->index == index
                   ? static_cast<std::size_t>(found - long_.begin())
                   : long_.size();
    }

    // Refuses a table that would pass its memory budget with `more` bytes of string text.
    void reserve(std::size_t more) const {
        const std::size_t held = text_.size() + long_bytes_ + current_.size() +
                                 sizeof(std::uint32_t) * (offsets_.size() + 1) +
                                 sizeof(LongString) * long_.size();
        if (more > MAX_SHARED_STRINGS_BYTES - held) {
            damaged("shared strings past " + std::to_string(MAX_SHARED_STRINGS_BYTES) + " bytes");
        }
    }

    std::string text_;  // the budget keeps it below 4 GiB, so offsets fit in 32 bits
    std::vector<std::uint32_t> offsets_{0};  // string i is text_[offsets_[i], offsets_[i + 1])
    std::vector<LongString> long_;           // kept apart: their range in text_ is empty
    std::size_t long_bytes_ = 0;
    std::string current_;
    int phonetic_depth_ = 0;
    bool in_text_ = false;
};

// ---------------------------------------------------------------------------------------------
// The sheet, streamed cell by cell. A cell keeps its raw stored text only when the reader of the
// rows asks for it (and for shared string indexes); other cells only say whether they hold a
// value, so memory does not grow with a row's width or with the texts of unused columns.

struct RawCell {
    std::uint32_t column = 0;  // 1 for A
    std::string_view type;     // the cell's t attribute: "s", "n", "b", "str", ...
    bool has_value = false;    // it had a <v> or an inline string
    bool has_text = false;     // ... with at least one character in it
    std::string text;          // the stored text, when kept
};

std::uint32_t column_of(std::string_view reference) {
    std::uint32_t column = 0;
    std::size_t i = 0;
    for (; i < reference.size() && i < 3; ++i) {
        const char c = reference[i];
        if (c >= 'A' && c <= 'Z') {
            column = column * 26 + static_cast<std::uint32_t>(c - 'A' + 1);
        } else if (c >= 'a' && c <= 'z') {
            column = column * 26 + static_cast<std::uint32_t>(c - 'a' + 1);
        } else {
            break;
        }
    }
    if (i == 0 || column > MAX_COLUMN || !parse_unsigned(reference.substr(i))) {
        damaged("cell reference " + std::string(reference));
    }
    return column;
}

std::string_view cell_type(const char* t) {
    static constexpr std::string_view types[] = {"n", "s", "str", "inlineStr", "b", "e", "d"};
    const std::string_view text = t ? std::string_view(t) : "n";
    for (const auto type : types) {
        if (type == text) {
            return type;
        }
    }
    damaged("cell type " + std::string(text));
}

// Feeds `Rows` the sheet's rows: row(number) when one starts, keeps(column) to ask whether a
// cell's text is needed, cell(raw cell) at the end of each cell (it may take the cell's text),
// row_end() at the end of a row.
// Rows and cells are only taken where the format puts them; a row or a cell opened inside
// another one is a damaged sheet.
template <class Rows>
class SheetHandler : public XmlHandler {
  public:
    explicit SheetHandler(Rows& rows) : rows_(rows) {}

    void start(const XmlName& name, const char** attributes) override {
        if (!is_spreadsheet(name.space)) {
            return;
        }
        const std::string_view local = name.local;
        if (local == "sheetData") {
            in_sheet_data_ = true;
        } else if (local == "row") {
            start_row(attributes);
        } else if (local == "c") {
            start_cell(attributes);
        } else if (!in_cell_) {
            return;
        } else if (local == "v" || local == "is") {
            cell_.has_value = true;
            in_value_ = local == "v";
        } else if (local == "rPh") {
            ++phonetic_depth_;
        } else if (local == "t" && phonetic_depth_ == 0) {
            in_value_ = true;
        }
    }

    void end(const XmlName& name) override {
        if (!is_spreadsheet(name.space)) {
            return;
        }
        const std::string_view local = name.local;
        if (local == "sheetData") {
            in_sheet_data_ = false;
        } else if (local == "row" && in_row_) {
            in_row_ = false;
            rows_.row_end();
        } else if (local == "c" && in_cell_) {
            in_cell_ = false;
            in_value_ = false;
            rows_.cell(cell_);
        } else if (!in_cell_) {
            return;
        } else if (local == "v" || local == "t") {
            in_value_ = false;
        } else if (local == "rPh") {
            --phonetic_depth_;
        }
    }

    void text(std::string_view chunk) override {
        if (!in_value_ || chunk.empty()) {
            return;
        }
        cell_.has_text = true;
        if (!keep_text_) {
            return;
        }
        if (chunk.size() > MAX_CELL_BYTES - cell_.text.size()) {
            damaged("a cell in row " + std::to_string(row_) + " longer than a cell can be");
        }
        cell_.text += chunk;
    }

  private:
    void start_row(const char** attributes) {
        if (in_row_) {
            damaged("a row inside row " + std::to_string(row_));
        }
        if (!in_sheet_data_) {
            return;
        }
        const char* r = attribute(attributes, "r");
        std::optional<std::uint32_t> number;
        if (r) {
            number = parse_unsigned(r);
        } else if (row_ < std::numeric_limits<std::uint32_t>::max()) {
            number = row_ + 1;
        }
        if (!number || *number <= row_) {
            damaged("row number " + std::string(r ? r : "") + " after row " + std::to_string(row_));
        }
        row_ = *number;
        column_ = 0;
        cells_in_row_ = 0;
        in_row_ = true;
        rows_.row(row_);
    }

    void start_cell(const char** attributes) {
        if (in_cell_) {
            damaged("a cell inside a cell in row " + std::to_string(row_));
        }
        if (!in_row_) {
            return;
        }
        // Repeated references keep a row at one cell per column, but each still costs its
        // parsing: a row cannot hold more cells than a sheet has columns.
        if (++cells_in_row_ > MAX_COLUMN) {
            damaged("row " + std::to_string(row_) + " holds more cells than a row has columns");
        }
        const char* r = attribute(attributes, "r");
        column_ = r ? column_of(r) : column_ + 1;
        if (column_ > MAX_COLUMN) {
            damaged("column past the last one");
        }
        cell_.column = column_;
        cell_.type = cell_type(attribute(attributes, "t"));
        cell_.has_value = false;
        cell_.has_text = false;
        cell_.text.clear();
        keep_text_ = cell_.type == "s" || rows_.keeps(column_);
        phonetic_depth_ = 0;
        in_cell_ = true;
    }

    Rows& rows_;
    std::uint32_t row_ = 0;
    std::uint32_t column_ = 0;
    std::uint32_t cells_in_row_ = 0;
    RawCell cell_;  // reused from cell to cell, with its text's storage
    bool in_sheet_data_ = false;
    bool in_row_ = false;
    bool in_cell_ = false;
    bool in_value_ = false;
    bool keep_text_ = false;
    int phonetic_depth_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Cell values and their plain text form.

struct CellValue {
    // What the validators get: null (nothing, an empty text or an error value), a boolean, an
    // integer, a floating-point number, a text, or for a date an empty object (neither a text nor
    // a number, so that both validators refuse it).
    Json value;
    // The plain text form shown for a row that cannot be sent; empty for a text, which is its
    // own plain form and is kept once, in `value`.
    std::string text;

    std::string plain() && {
        return value.is_string() ? std::move(value.get_ref<std::string&>()) : std::move(text);
    }
};

std::string plain_text(const Json& value) {
    if (value.is_null()) {
        return {};
    }
    if (value.is_string()) {
        return value.get<std::string>();
    }
    if (value.is_boolean()) {
        return value.get<bool>() ? "TRUE" : "FALSE";
    }
    if (!value.is_number_float()) {
        return value.dump();
    }
    const double number = value.get<double>();
    char digits[512];  // room for the 309 digits of the largest double, or 0.000...1
    if (number == 0) {
        return "0";
    }
    if (std::trunc(number) == number) {
        std::snprintf(digits, sizeof digits, "%.0f", number);
        return digits;
    }
    const auto result =
        std::to_chars(digits, digits + sizeof digits, number, std::chars_format::fixed);
    return std::string(digits, result.ptr);
}

// A numeric cell's value. A number too large or too small for a double (1E+400) is that row's
// problem, not the file's: it becomes not-a-number, which the phone validator refuses, and
// keeps its stored text for the preview.
CellValue number_value(std::string_view stored) {
    while (!stored.empty() && (stored.front() == ' ' || stored.front() == '+')) {
        stored.remove_prefix(1);
    }
    while (!stored.empty() && stored.back() == ' ') {
        stored.remove_suffix(1);
    }
    const char* first = stored.data();
    const char* last = first + stored.size();
    std::int64_t integer = 0;
    if (auto [end, error] = std::from_chars(first, last, integer);
        error == std::errc() && end == last) {
        return {integer, std::to_string(integer)};
    }
    double number = 0;
    const auto [end, error] = std::from_chars(first, last, number);
    if (error == std::errc::result_out_of_range && end == last) {
        return {std::numeric_limits<double>::quiet_NaN(), std::string(stored)};
    }
    if (stored.empty() || error != std::errc() || end != last || !std::isfinite(number)) {
        damaged("number " + std::string(stored));
    }
    return {number, plain_text(number)};
}

CellValue text_value(std::string text) {
    if (text.empty()) {
        return {};
    }
    return {Json(std::move(text)), {}};
}

// The cell's stored value. Formula cells give their cached result; error values (#DIV/0! and
// the like) count as no value, so they never go out as a message.
CellValue cell_value(const RawCell& cell, const SharedStrings& strings) {
    if (!cell.has_value || cell.type == "e") {
        return {};
    }
    if (cell.type == "s") {
        return text_value(std::string(strings.at(cell.text)));
    }
    if (cell.type == "n") {
        return cell.text.empty() ? CellValue{} : number_value(cell.text);
    }
    if (cell.type == "b") {
        if (cell.text == "1" || cell.text == "true") {
            return {true, "TRUE"};
        }
        if (cell.text == "0" || cell.text == "false") {
            return {false, "FALSE"};
        }
        damaged("boolean " + cell.text);
    }
    if (cell.type == "d") {
        return cell.text.empty() ? CellValue{} : CellValue{Json::object(), cell.text};
    }
    return text_value(unescape_text(cell.text));
}

bool holds_value(const RawCell& cell, const SharedStrings& strings) {
    if (!cell.has_value || cell.type == "e") {
        return false;
    }
    return cell.type == "s" ? !strings.at(cell.text).empty() : cell.has_text;
}

// Unicode full case folding, so that "ТЕЛЕФОН", "Phone" and "PHONE" all match their headers.
std::string case_fold(std::string_view text) {
    std::string folded;
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
        .foldCase(U_FOLD_CASE_DEFAULT)
        .toUTF8String(folded);
    return folded;
}

// ---------------------------------------------------------------------------------------------
// From sheet rows to mailing rows.

class MailingRows {
  public:
    // The rows' messages stand in for the table's long strings, so the rows must stay where
    // they are: room for every data row a sheet may have is made at once.
    explicit MailingRows(SharedStrings& strings) : strings_(strings) {
        rows_.reserve(LAST_DATA_ROW - 1);
        // Growing the set would walk all its entries again at every step, scattered in memory.
        valid_pairs_.reserve(LAST_DATA_ROW - 1);
    }

    void row(std::uint32_t number) {
        if (number != 1 && !header_taken_) {
            take_header();  // the sheet has no row 1: an empty header
        }
        if (number > LAST_DATA_ROW) {
            throw AppError("В файле больше 10 000 строк.", status::unprocessable);
        }
        number_ = number;
        phone_.present = false;
        message_.present = false;
        filled_.reset();
    }

    bool keeps(std::uint32_t column) const {
        return number_ == 1 || column == phone_column_ || column == message_column_;
    }

    // Takes what it keeps of `cell`, which the sheet's reader fills afresh for the next one.
    void cell(RawCell& cell) {
        if (number_ == 1) {
            add_header_cell(cell);
            return;
        }
        // A repeated reference: the later cell wins, as it would on screen.
        filled_.set(cell.column, holds_value(cell, strings_));
        for (Kept* kept : {&phone_, &message_}) {
            if (cell.column == kept->column) {
                std::swap(kept->cell, cell);
                kept->present = true;
                return;
            }
        }
    }

    void row_end() {
        if (number_ == 1) {
            take_header();
        } else if (filled_.any()) {
            add_row();
        }
    }

    std::vector<ExcelRow> finish() {
        if (!header_taken_) {
            take_header();  // a sheet without rows has an empty header
        }
        return std::move(rows_);
    }

  private:
    struct Kept {
        explicit Kept(const std::uint32_t& header_column) : column(header_column) {}
        const std::uint32_t& column;  // the header's column, once the header is read
        bool present = false;
        RawCell cell;  // reused from row to row
    };

    void add_header_cell(const RawCell& cell) {
        static const std::unordered_set<std::string> phone_names{"телефон", "phone", "номер"};
        static const std::unordered_set<std::string> message_names{"сообщение", "message", "текст"};
        const std::string name = case_fold(trim_space(cell_value(cell, strings_).plain()));
        if (phone_names.contains(name) && (phone_column_ == 0 || cell.column < phone_column_)) {
            phone_column_ = cell.column;
        }
        if (message_names.contains(name) &&
            (message_column_ == 0 || cell.column < message_column_)) {
            message_column_ = cell.column;
        }
    }

    void take_header() {
        if (phone_column_ == 0 || message_column_ == 0) {
            throw AppError("В первой строке нужны столбцы «Телефон» и «Сообщение».",
                           status::unprocessable);
        }
        header_taken_ = true;
    }

    void add_row() {
        const auto value = [&](const Kept& kept) {
            return kept.present ? cell_value(kept.cell, strings_) : CellValue{};
        };
        CellValue phone = value(phone_);
        CellValue message = value(message_);
        ExcelRow& row = rows_.emplace_back();
        row.row = static_cast<int>(number_);
        try {
            row.phone = phone_number(phone.value);
            row.message = message_text(message.value);
            if (!valid_pairs_.insert(rows_.size() - 1).second) {
                row.error = "Повтор номера с тем же текстом — пропущен.";
            }
        } catch (const AppError& error) {
            row.phone = std::move(phone).plain();
            row.message = std::move(message).plain();
            row.error = error.what();
        }
        if (message_.present && message_.cell.type == "s") {
            strings_.rest_on(message_.cell.text, row.message);
        }
    }

    // The valid rows seen so far, as indexes into rows_, hashed and compared by their pair of
    // phone and text: no copies of the texts are made.
    struct PairHash {
        const std::vector<ExcelRow>& rows;
        std::size_t operator()(std::size_t i) const {
            const std::hash<std::string> hash;
            return hash(rows[i].phone) * 31 + hash(rows[i].message);
        }
    };
    struct SamePair {
        const std::vector<ExcelRow>& rows;
        bool operator()(std::size_t a, std::size_t b) const {
            return rows[a].phone == rows[b].phone && rows[a].message == rows[b].message;
        }
    };

    SharedStrings& strings_;
    std::uint32_t phone_column_ = 0;
    std::uint32_t message_column_ = 0;
    bool header_taken_ = false;
    std::uint32_t number_ = 0;  // the row being read
    Kept phone_{phone_column_};
    Kept message_{message_column_};
    std::bitset<MAX_COLUMN + 1> filled_;  // the columns of this row that hold a value
    std::vector<ExcelRow> rows_;
    std::unordered_set<std::size_t, PairHash, SamePair> valid_pairs_{0, PairHash{rows_},
                                                                     SamePair{rows_}};
};

// The part of the sheet that was shown when the workbook was saved.
std::string active_sheet_part(const Package& package, const std::string& workbook_part) {
    WorkbookHandler workbook;
    parse_part(package, workbook_part, workbook);
    if (workbook.active_tab >= workbook.sheet_ids.size()) {
        damaged("active sheet " + std::to_string(workbook.active_tab) + " of " +
                std::to_string(workbook.sheet_ids.size()));
    }
    const auto relationships = read_relationships(package, workbook_part);
    const auto found = relationships.find(workbook.sheet_ids[workbook.active_tab]);
    if (found == relationships.end() || found->second.type != "worksheet") {
        damaged("the active sheet is not a worksheet");
    }
    return found->second.part;
}

}  // namespace

std::vector<ExcelRow> read_excel(const std::filesystem::path& path, std::stop_token stop) {
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    if (error) {
        throw WorkbookError("cannot read the workbook file: " + error.message());
    }
    if (size > MAX_FILE_SIZE) {
        throw AppError("Excel-файл больше 20 МБ.", status::payload_too_large);
    }
    // Bytes of the name, not the system code page, which may not represent them.
    const std::u8string name_extension = path.extension().u8string();
    std::string extension(name_extension.begin(), name_extension.end());
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (extension != ".xlsx") {
        throw AppError("Сохраните таблицу в формате .xlsx.", status::unprocessable);
    }

    const Package package(path, size, std::move(stop));
    const auto package_relationships = read_relationships(package, "");
    const auto* document = find_type(package_relationships, "officeDocument");
    if (!document || !package.has(document->part)) {
        throw WorkbookError("not a workbook: the package has no workbook part");
    }
    const std::string sheet_part = active_sheet_part(package, document->part);

    SharedStrings strings;
    const auto workbook_relationships = read_relationships(package, document->part);
    if (const auto* table = find_type(workbook_relationships, "sharedStrings");
        table && package.has(table->part)) {
        strings.expect(package.stated_size(table->part));
        parse_part(package, table->part, strings);
    }

    MailingRows rows(strings);
    SheetHandler sheet(rows);
    parse_part(package, sheet_part, sheet);
    return rows.finish();
}

std::vector<ExcelRow> read_sheet_xml(std::string_view sheet_xml,
                                     std::string_view shared_strings_xml) {
    SharedStrings strings;
    if (!shared_strings_xml.empty()) {
        strings.expect(shared_strings_xml.size());
        parse_bytes("sharedStrings.xml", shared_strings_xml, strings);
    }
    MailingRows rows(strings);
    SheetHandler sheet(rows);
    parse_bytes("sheet.xml", sheet_xml, sheet);
    return rows.finish();
}

namespace {

struct WorkbookCloser {
    void operator()(lxw_workbook* workbook) const { workbook_close(workbook); }
};

void check(lxw_error error) {
    if (error != LXW_NO_ERROR) {
        throw WorkbookError(std::string("cannot write the template: ") + lxw_strerror(error));
    }
}

}  // namespace

void write_template(const std::filesystem::path& path) {
    // The writer can only write to a named file; it writes a scratch file, whose bytes then
    // replace the target in one step, so a failed save never leaves a half-written template.
    QTemporaryFile scratch(QDir::temp().filePath("kavrel-template-XXXXXX.xlsx"));
    if (!scratch.open()) {
        throw WorkbookError("cannot create a temporary file for the template");
    }
    scratch.close();
    const QByteArray scratch_name = scratch.fileName().toUtf8();

    lxw_workbook* workbook = workbook_new(scratch_name.constData());
    if (!workbook) {
        throw WorkbookError("cannot create the template workbook");
    }
    std::unique_ptr<lxw_workbook, WorkbookCloser> open_workbook(workbook);
    lxw_worksheet* sheet = workbook_add_worksheet(workbook, "Рассылка");
    if (!sheet) {
        throw WorkbookError("cannot add the template sheet");
    }
    check(worksheet_write_string(sheet, 0, 0, field_name::PHONE, nullptr));
    check(worksheet_write_string(sheet, 0, 1, field_name::MESSAGE, nullptr));
    check(worksheet_set_column(sheet, 0, 0, 22, nullptr));
    check(worksheet_set_column(sheet, 1, 1, 85, nullptr));
    worksheet_freeze_panes(sheet, 1, 0);
    check(workbook_close(open_workbook.release()));

    QFile written(scratch.fileName());
    if (!written.open(QIODevice::ReadOnly)) {
        throw WorkbookError("cannot read back the template");
    }
    const QByteArray data = written.readAll();
    // The user's own file, with the usual permissions.
    atomic_bytes(path, std::string_view(data.constData(), static_cast<std::size_t>(data.size())),
                 FileAccess::usual);
}

}  // namespace kavrel
