#include "core/history_csv.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace kavrel {
namespace {

using test::FileSizeLimit;
using test::folder_entries;
using test::read_file;
using test::TempDir;
using test::write_file;

const std::string HEADER = "\xEF\xBB\xBFID;Канал;Телефон;Статус;Ошибка;ID мессенджера\r\n";

Job job(std::string id, std::string error, std::string provider_id = {}) {
    Job row;
    row.id = std::move(id);
    row.origin = JobOrigin::manual;
    row.channel = Channel::whatsapp;
    row.phone = "79991234567";
    row.message = "Текст; не экспортируется";
    row.status = JobStatus::submitted;
    row.error = std::move(error);
    row.provider_id = std::move(provider_id);
    return row;
}

TEST(HistoryCsvTest, NoRowsGiveTheByteOrderMarkAndTheHeaderOnly) {
    EXPECT_EQ(history_csv({}), HEADER);
}

TEST(HistoryCsvTest, RecordsKeepOrderAndStoredCodes) {
    Job second = job("b2", "", "wamid.1");
    second.channel = Channel::max;
    second.status = JobStatus::uncertain;
    second.phone = "491701234567";
    EXPECT_EQ(history_csv({job("a1", "нет сети"), second}),
              HEADER +
                  "a1;whatsapp;79991234567;submitted;нет сети;\r\n"
                  "b2;max;491701234567;uncertain;;wamid.1\r\n");
}

TEST(HistoryCsvTest, QuotesAndGuardsFieldsThatNeedIt) {
    const struct {
        std::string error;
        std::string written;
    } cases[] = {
        {"plain", "plain"},
        {"a;b", "\"a;b\""},
        {"say \"no\"", "\"say \"\"no\"\"\""},
        {"line\nbreak", "\"line\nbreak\""},
        {"cr\rhere", "\"cr\rhere\""},
        {"=SUM(A1)", "'=SUM(A1)"},
        {"+7 999", "'+7 999"},
        {"-1", "'-1"},
        {"@cmd", "'@cmd"},
        {"\tindent", "'\tindent"},
        {"\rstart", "\"'\rstart\""},  // guarded, then quoted for its CR
        {"=1;2", "\"'=1;2\""},        // guarded, then quoted for its separator
        {"a=b", "a=b"},               // only the first character counts
        {"'quoted", "'quoted"},       // an apostrophe of its own is left alone
        {" =x", " =x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(history_csv({job("id", c.error)}),
                  HEADER + "id;whatsapp;79991234567;submitted;" + c.written + ";\r\n")
            << c.error;
    }
}

// The channel and the status are written as their fixed words; every column that can hold outside
// text is guarded.
TEST(HistoryCsvTest, EveryColumnIsGuarded) {
    Job row = job("-id", "");
    row.channel = Channel::max;
    row.phone = "+7";
    row.status = JobStatus::failed;
    row.provider_id = "-p;";
    EXPECT_EQ(history_csv({row}), HEADER + "'-id;max;'+7;failed;;\"'-p;\"\r\n");
}

TEST(HistoryCsvTest, ExportReplacesTheFileWhole) {
    TempDir dir;
    // From UTF-8 explicitly: a narrow text would be read in the ANSI code page on Windows.
    const auto file = dir.path() / std::filesystem::path(u8"Журнал.csv");
    write_file(file, "old content that is longer than the new one will be, by far, by far");
    export_history_csv(file, {job("a1", "")});
    EXPECT_EQ(read_file(file), history_csv({job("a1", "")}));
    EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"Журнал.csv"});
}

TEST(HistoryCsvTest, FailedExportLeavesTheOldFileIntact) {
    KAVREL_SKIP_WITHOUT_FILE_SIZE_LIMIT();
    TempDir dir;
    const auto file = dir / "history.csv";
    const std::string old = "the user's earlier export\r\n";
    write_file(file, old);
    const std::vector<Job> rows(200, job("a1", std::string(100, 'x')));
    {
        // The write stops half-way, as on a full disk.
        FileSizeLimit limit(4096);
        EXPECT_THROW(export_history_csv(file, rows), std::filesystem::filesystem_error);
    }
    EXPECT_EQ(read_file(file), old);
    EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"history.csv"});

    // A folder that cannot be made: a file stands where it should be.
    EXPECT_THROW(export_history_csv(dir / "history.csv" / "inside.csv", rows),
                 std::filesystem::filesystem_error);
    EXPECT_EQ(read_file(file), old);
}

}  // namespace
}  // namespace kavrel
