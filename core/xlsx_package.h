// The zip package of a workbook, read in place: parts are inflated chunk by chunk, never
// extracted to disk, and no part may inflate further than deflate can take it.
#pragma once

#include <zip.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/xlsx_format.h"

namespace kavrel::xlsx {

// Deflate, the method every spreadsheet writer uses, cannot inflate one byte to more than 1032.
// A part may inflate that far and no further: every deflated part passes, however repetitive
// (numeric character references make legitimate sheets of hundreds of megabytes), while a part
// in a method of far higher ratio is cut off before it costs minutes of inflating. Memory does
// not grow with a part's size: the sheet is streamed and only the cells the mailing uses are kept.
constexpr std::uint64_t DEFLATE_MAX_RATIO = 1032;
constexpr std::size_t READ_CHUNK = 64 << 10;
// Parts from this size on are inflated ahead of their parsing. Below it the hand-overs between
// the threads cost about what the overlap gains: a mailing's shared strings (3.7 MB) and sheet
// (1 MB) read faster on one thread, a sheet of 26 MB faster on two.
constexpr std::uint64_t INFLATE_AHEAD_FROM = 16 << 20;

// Opens the workbook file for reading, in binary mode; null when it cannot be opened.
std::FILE* open_package_file(const std::filesystem::path& path);

struct ZipCloser {
    void operator()(zip_t* zip) const { zip_discard(zip); }
};
struct ZipFileCloser {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};

[[noreturn]] void cannot_inflate(const std::string& part, const std::string& error);

// Inflates a part a few chunks ahead of its parsing, on a thread of its own: inflating and
// parsing a part take about as long as each other, so a long one is read in less time. The thread
// only ever touches the part's own zip_file_t, which nothing else uses meanwhile.
class ReadAhead {
  public:
    explicit ReadAhead(zip_file_t* file) : inflater_([this, file] { inflate(file); }) {}
    ~ReadAhead();
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // The next chunk of the part's inflated content, empty at its end. It stays valid until
    // the next call. A chunk that cannot be inflated is a damaged part.
    std::string_view next(const std::string& name);

  private:
    static constexpr std::size_t CHUNKS = 3;

    struct Chunk {
        std::size_t buffer;
        zip_int64_t size;  // negative for a failure
    };

    void inflate(zip_file_t* file);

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
    Package(const std::filesystem::path& path, std::uintmax_t size, std::stop_token stop);

    bool has(const std::string& name) const;

    // The size the archive states for the part's inflated content, or 0 when it states none.
    // Only a hint: the content is checked as it is read.
    std::uint64_t stated_size(const std::string& name) const;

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
        // Only a long part gains from being inflated ahead; a shorter one (the relationships,
        // the workbook, a mailing of 10,000 rows) is inflated here rather than pay for a thread
        // and for handing each chunk over. The stated size is only a hint: a part that passes
        // it is still read whole.
        const bool inflated_here = (stat.valid & ZIP_STAT_SIZE) && stat.size < INFLATE_AHEAD_FROM;
        std::optional<ReadAhead> ahead;
        std::vector<char> buffer;
        if (inflated_here) {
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
    [[noreturn]] static void fail(zip_error_t& error);

    std::uint64_t size_;
    std::stop_token stop_;
    std::unique_ptr<zip_t, ZipCloser> zip_;
};

}  // namespace kavrel::xlsx
