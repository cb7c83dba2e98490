/*
 * Opens a workbook as a zip archive and passes a part's content from an inflating thread to the
 * parser. Buffer numbers travel in a circle: from free_ to the thread, filled into full_, out
 * through next() as held_, and back to free_ at the following call. One mutex guards the queues,
 * error_ and ended_. The thread ends after an empty or failed chunk, so next() must not be called
 * again after either.
 */
#include "core/xlsx_package.h"

namespace kavrel::xlsx {

void cannot_inflate(const std::string& part, const std::string& error) {
    damaged("cannot inflate part " + part + ": " + error);
}

// The parser may stop early, while the thread waits for a free buffer: ended_ wakes it, and the
// join makes sure it has let go of the zip_file_t before the caller closes that.
ReadAhead::~ReadAhead() {
    {
        const std::lock_guard lock(mutex_);
        ended_ = true;
    }
    changed_.notify_all();
    inflater_.join();
}

std::string_view ReadAhead::next(const std::string& name) {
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

void ReadAhead::inflate(zip_file_t* file) {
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
        // Inflating runs without the lock, so that both sides can work at once. The buffer's
        // number is in neither queue now, so nothing else touches it.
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

Package::Package(const std::filesystem::path& path, std::uintmax_t size, std::stop_token stop)
    : size_(size), stop_(std::move(stop)) {
    std::FILE* file = open_package_file(path);
    if (!file) {
        throw WorkbookError("cannot open the workbook file");
    }
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_filep_create(file, 0, static_cast<zip_int64_t>(size), &error);
    if (!source) {
        std::fclose(file);
        fail(error);
    }
    zip_.reset(zip_open_from_source(source, ZIP_RDONLY, &error));
    if (!zip_) {
        // A source passes to the archive only when opening succeeds; until then it has to be freed
        // here, which also closes the file.
        zip_source_free(source);
        fail(error);
    }
    zip_error_fini(&error);
}

bool Package::has(const std::string& name) const {
    return zip_name_locate(zip_.get(), name.c_str(), ZIP_FL_NOCASE) >= 0;
}

std::uint64_t Package::stated_size(const std::string& name) const {
    const zip_int64_t index = zip_name_locate(zip_.get(), name.c_str(), ZIP_FL_NOCASE);
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (index < 0 || zip_stat_index(zip_.get(), static_cast<zip_uint64_t>(index), 0, &stat) != 0 ||
        !(stat.valid & ZIP_STAT_SIZE)) {
        return 0;
    }
    return stat.size;
}

void Package::fail(zip_error_t& error) {
    // The text is copied first, because zip_error_fini() releases the one the error owns.
    const std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    throw WorkbookError("not a workbook: " + text);
}

}  // namespace kavrel::xlsx
