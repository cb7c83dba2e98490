#include "core/instance_lock.h"

#include <system_error>

#include <QCoreApplication>
#include <QFileInfo>

#include "core/common.h"
#include "core/qt_paths.h"

namespace kavrel {

namespace fs = std::filesystem;

namespace {

constexpr const char* LOCK_FILE = "application.lock";
constexpr const char* HELD_ELSEWHERE = "Этот профиль уже открыт в другой копии Kavrel.";
constexpr const char* NO_WRITE_ACCESS = "Нет доступа на запись в папку данных %1.";
constexpr const char* DISK_FULL = "На диске нет места для папки данных %1.";
constexpr const char* LOCK_IS_LINK =
    "Файл блокировки %1 — ссылка на другое место. Удалите эту ссылку и запустите Kavrel снова.";
constexpr const char* LOCK_FAILED = "Не удалось создать файл блокировки %1: %2";
constexpr const char* LOCK_FAILED_UNEXPLAINED = "Не удалось создать файл блокировки %1.";
// A short wait, so that a copy that is just ending can let go of the lock.
constexpr int LOCK_WAIT_MS = 100;

// What stops a file from being written in `folder`, found by writing one: none when it can be.
std::error_code write_failure_in(const fs::path& folder) {
    const fs::path probe = folder / ".kavrel-write-check";
    try {
        atomic_bytes(probe, "0");
    } catch (const fs::filesystem_error& error) {
        return error.code();
    }
    std::error_code ignored;
    fs::remove(probe, ignored);
    return {};
}

QString with_path(const char* text, const fs::path& path) {
    return QString::fromUtf8(text).arg(text_of(path));
}

}  // namespace

InstanceLock::InstanceLock(const fs::path& data_dir)
    : data_dir_(data_dir), path_(data_dir / LOCK_FILE), file_(text_of(path_)) {
    // Never stale because of its age; Qt still takes over a lock whose process has died.
    file_.setStaleLockTime(0);
}

std::optional<LockRefusal> InstanceLock::take() {
    if (QFileInfo(text_of(path_)).isSymLink()) {
        return LockRefusal{false, with_path(LOCK_IS_LINK, path_)};
    }
    if (file_.tryLock(LOCK_WAIT_MS)) {
        return std::nullopt;
    }
    // Qt sees the starting process itself as alive and so keeps such a lock. Its removal still
    // checks that nobody holds it (a copy on another machine sharing the folder would).
    qint64 pid = 0;
    QString host;
    QString application;
    if (file_.error() == QLockFile::LockFailedError &&
        file_.getLockInfo(&pid, &host, &application) && pid == QCoreApplication::applicationPid() &&
        file_.removeStaleLockFile() && file_.tryLock(LOCK_WAIT_MS)) {
        return std::nullopt;
    }
    return _refusal();
}

void InstanceLock::unlock() {
    file_.unlock();
}

LockRefusal InstanceLock::_refusal() const {
    switch (file_.error()) {
        case QLockFile::LockFailedError:
            return LockRefusal{true, QString::fromUtf8(HELD_ELSEWHERE)};
        case QLockFile::PermissionError:
            return LockRefusal{false, with_path(NO_WRITE_ACCESS, data_dir_)};
        case QLockFile::NoError:
        case QLockFile::UnknownError:
            break;
    }
    // Qt tells no more (a failed write is what a full disk gives): the cause is found by
    // writing a file of our own there.
    const std::error_code failure = write_failure_in(data_dir_);
    if (failure == std::errc::no_space_on_device) {
        return LockRefusal{false, with_path(DISK_FULL, data_dir_)};
    }
    if (failure == std::errc::permission_denied || failure == std::errc::read_only_file_system ||
        failure == std::errc::operation_not_permitted) {
        return LockRefusal{false, with_path(NO_WRITE_ACCESS, data_dir_)};
    }
    if (!failure) {
        return LockRefusal{false, with_path(LOCK_FAILED_UNEXPLAINED, path_)};
    }
    return LockRefusal{false, QString::fromUtf8(LOCK_FAILED)
                                  .arg(text_of(path_), QString::fromStdString(failure.message()))};
}

}  // namespace kavrel
