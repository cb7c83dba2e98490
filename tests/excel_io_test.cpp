/*
 * Drives read_excel and write_template with workbooks on disk and compares the returned rows, or
 * the error raised, with exact expectations. Most inputs are built per test: small ones as a map
 * of XML parts that write_package zips, large regular ones through libxlsxwriter, and huge sheet
 * parts streamed from a GeneratedPart while libzip compresses them. libzip reads its sources only
 * when the archive is closed, so the data behind a source must live until then and a ZipWriter
 * that is not closed writes nothing. Failures come in two kinds that the tests keep apart:
 * AppError, with a status and a text, and WorkbookError for files that cannot be read as a
 * workbook.
 */
#include "core/excel_io.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <xlsxwriter.h>
#include <zip.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <stop_token>
#include <thread>

#include "core/app_error.h"
#include "tests/support/build_paths.h"
#include "tests/support/test_support.h"

namespace kavrel {
namespace {

using test::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const std::filesystem::path FIXTURES = test::excel_fixtures_path();

// The first four are texts of single rows, compared with the last field of an ExcelRow, while
// HEADER_MISSING and TOO_MANY_ROWS refuse a whole file. They are plain character pointers, so the
// tests wrap them in std::string where a pair is compared: the pair must have the type that
// app_error returns.
constexpr auto DUPLICATE = "Повтор номера с тем же текстом — пропущен.";
constexpr auto NO_PHONE = "Не указан телефон.";
constexpr auto BAD_PHONE = "Телефон: +7 и 10 цифр либо международный номер.";
constexpr auto NO_TEXT = "Введите текст сообщения.";
constexpr auto HEADER_MISSING = "В первой строке нужны столбцы «Телефон» и «Сообщение».";
constexpr auto TOO_MANY_ROWS = "В файле больше 10 000 строк.";

// Runs `call` and returns the AppError it raised (status and text); fails the test otherwise.
std::pair<int, std::string> app_error(const std::function<void()>& call) {
    // Only AppError is caught here. An exception of another type leaves the helper and GoogleTest
    // reports it as a failure of the running test.
    try {
        call();
    } catch (const AppError& error) {
        // The text is copied into a std::string because the exception object ends with this
        // handler.
        return {error.status, error.what()};
    }
    // ADD_FAILURE does not leave the function, so a value must still be returned. The pair of 0
    // and an empty text then fails the caller's comparison as well.
    ADD_FAILURE() << "no AppError";
    return {};
}

// ---- writing test packages ------------------------------------------------------------------

struct ZipWriter {
    // The default flags create the archive or drop what an existing file holds. Passing 0 opens an
    // existing archive and keeps its entries, which is how write_of_size adds to a finished
    // workbook.
    explicit ZipWriter(const std::filesystem::path& path, int flags = ZIP_CREATE | ZIP_TRUNCATE) {
        int error = 0;
        // The tests' paths are ASCII, so the narrow form names them on Windows too.
        zip = zip_open(path.string().c_str(), flags, &error);
        // On failure libzip returns null and puts the reason in `error`. The destructor does not
        // run when a constructor throws, and there is no handle to release at this point.
        if (!zip) {
            throw std::runtime_error("zip_open " + std::to_string(error));
        }
    }
    void add(const std::string& name, zip_source_t* source, zip_int32_t method = ZIP_CM_DEFLATE) {
        // zip_file_add takes over the source only when it succeeds, so the failing branch must
        // free it. ZIP_FL_OVERWRITE makes a second add under the same name replace the first
        // instead of failing.
        const zip_int64_t index = zip_file_add(zip, name.c_str(), source, ZIP_FL_OVERWRITE);
        if (index < 0) {
            zip_source_free(source);
            throw std::runtime_error(zip_strerror(zip));
        }
        // The method belongs to the entry, so it can be set only once the index is known. Level 1
        // asks for the fastest compression; the compression itself happens in close().
        zip_set_file_compression(zip, static_cast<zip_uint64_t>(index), method, 1);
    }
    void add(const std::string& name, const std::string& content,
             zip_int32_t method = ZIP_CM_DEFLATE) {
        // libzip reads the buffer at close(), when `content` may be gone: write_of_size passes a
        // temporary string. The last argument of zip_source_buffer hands the copy to libzip, which
        // releases it with free(), so it has to come from malloc and not from new. The extra byte
        // keeps the request above zero for empty content.
        auto* copy = static_cast<char*>(std::malloc(content.size() + 1));
        std::memcpy(copy, content.data(), content.size());
        add(name, zip_source_buffer(zip, copy, content.size(), 1), method);
    }
    // Reached with a live handle when close() was not called or threw. Discarding drops all
    // pending changes and leaves the file on disk as it was.
    ~ZipWriter() {
        if (zip) {
            zip_discard(zip);
        }
    }
    void close() {
        // This call does the real work: it pulls the data from all sources, compresses it and
        // writes the file. If it fails the archive stays open, so its error text can still be read
        // and the destructor still has a handle to discard. After success the handle is already
        // freed, and setting it to null keeps the destructor from touching it again.
        if (zip_close(zip) != 0) {
            throw std::runtime_error(zip_strerror(zip));
        }
        zip = nullptr;
    }
    // Owned by this object and null after a successful close(). write_generated and write_of_size
    // use it directly for libzip calls that have no wrapper here.
    zip_t* zip;
};

// Ready-made attributes to splice into start tags. MAIN_NS is the default namespace of workbook,
// sheet and string table, REL_NS binds the `r` prefix that `r:id` needs, and RELS_NS belongs to
// the .rels parts. REL_TYPE is only the front of a relationship type; relationship() appends the
// last word, such as "worksheet".
constexpr auto MAIN_NS = R"(xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main")";
constexpr auto REL_NS =
    R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships")";
constexpr auto RELS_NS = R"(xmlns="http://schemas.openxmlformats.org/package/2006/relationships")";
constexpr auto REL_TYPE = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";

std::string relationship(const std::string& id, const std::string& type,
                         const std::string& target) {
    return "<Relationship Id=\"" + id + "\" Type=\"" + REL_TYPE + type + "\" Target=\"" + target +
           "\"/>";
}

// The parts of a minimal workbook whose one sheet holds `sheet_data` (the content of
// <sheetData>), with an optional shared string table (the <si> elements).
std::map<std::string, std::string> workbook_parts(const std::string& sheet_data,
                                                  const std::string& shared_strings = "") {
    std::map<std::string, std::string> parts;
    // The parts form a chain: the package relationships lead to xl/workbook.xml, whose sheet names
    // rId1, and the workbook's own relationships resolve that to the sheet part. The two rId1 do
    // not clash, since ids are local to their .rels part. Targets are relative to the part that
    // owns them, so "worksheets/sheet1.xml" means xl/worksheets/sheet1.xml.
    parts["_rels/.rels"] = std::string("<Relationships ") + RELS_NS + ">" +
                           relationship("rId1", "officeDocument", "xl/workbook.xml") +
                           "</Relationships>";
    parts["xl/workbook.xml"] = std::string("<workbook ") + MAIN_NS + " " + REL_NS +
                               "><sheets><sheet name=\"Лист\" sheetId=\"1\" r:id=\"rId1\"/>"
                               "</sheets></workbook>";
    std::string rels = std::string("<Relationships ") + RELS_NS + ">" +
                       relationship("rId1", "worksheet", "worksheets/sheet1.xml");
    // Part and relationship are added together or not at all, so the workbook does not point at a
    // string table that the package lacks.
    if (!shared_strings.empty()) {
        rels += relationship("rId2", "sharedStrings", "sharedStrings.xml");
        parts["xl/sharedStrings.xml"] =
            std::string("<sst ") + MAIN_NS + ">" + shared_strings + "</sst>";
    }
    parts["xl/_rels/workbook.xml.rels"] = rels + "</Relationships>";
    parts["xl/worksheets/sheet1.xml"] = std::string("<worksheet ") + MAIN_NS + "><sheetData>" +
                                        sheet_data + "</sheetData></worksheet>";
    return parts;
}

void write_package(const std::filesystem::path& path,
                   const std::map<std::string, std::string>& parts) {
    ZipWriter writer(path);
    for (const auto& [name, content] : parts) {
        writer.add(name, content);
    }
    // Needed for anything to reach the disk. When an add throws before it, the writer's destructor
    // discards the archive and no half-written package remains.
    writer.close();
}

// The text goes into the XML as it stands, so it must not contain markup characters such as < or
// &. An inline string keeps the text in the cell, so no shared string table is needed.
std::string inline_cell(const std::string& reference, const std::string& text) {
    return "<c r=\"" + reference + "\" t=\"inlineStr\"><is><t>" + text + "</t></is></c>";
}

// A complete first row with the phone in column A and the message in column B. Tests append their
// data after it, so their rows start at 2.
constexpr auto HEADER =
    R"(<row r="1"><c r="A1" t="inlineStr"><is><t>Телефон</t></is></c><c r="B1" t="inlineStr"><is><t>Сообщение</t></is></c></row>)";

// A part made of `head`, `repeats` copies of `body` and `tail`, produced as it is compressed
// and never held whole: parts of hundreds of megabytes from files of a few hundred kilobytes.
struct GeneratedPart {
    std::uint64_t size() const { return head.size() + body.size() * repeats + tail.size(); }

    // Copies bytes from `at` on into `out`; returns how many.
    std::uint64_t fill(char* out, std::uint64_t at, std::uint64_t length) const {
        // Cutting the range at size() gives 0 for a position at or past the end, which libzip
        // takes as the end of the data. Each turn copies the rest of one piece. With a head of 3
        // bytes, a body of 4 repeated twice and a tail of 2, size() is 13; reading 8 bytes from 5
        // takes the last 2 bytes of the first body, the whole second body, then the tail.
        const std::uint64_t end = std::min(at + length, size());
        const std::uint64_t body_end = head.size() + body.size() * repeats;
        std::uint64_t written = 0;
        while (at + written < end) {
            const std::uint64_t position = at + written;
            std::string_view piece;
            if (position < head.size()) {
                piece = std::string_view(head).substr(position);
            } else if (position < body_end) {
                // The offset into the body wraps at each copy: byte 5 after a head of 3 is offset
                // 2 of a body of 4. An empty body cannot lead to a division by zero, since
                // body_end then equals the head's size and this branch is not entered.
                piece = std::string_view(body).substr((position - head.size()) % body.size());
            } else {
                piece = std::string_view(tail).substr(position - body_end);
            }
            const std::uint64_t n = std::min<std::uint64_t>(piece.size(), end - position);
            std::memcpy(out + written, piece.data(), n);
            written += n;
        }
        return written;
    }

    // The function libzip calls for each operation on the source; `state` is the GeneratedPart
    // given to zip_source_function. The meaning of `data`, `length` and the return value depends
    // on the command: READ returns a byte count, STAT and ERROR fill a structure and return its
    // size, and -1 reports failure.
    static zip_int64_t callback(void* state, void* data, zip_uint64_t length,
                                zip_source_cmd_t command) {
        auto* self = static_cast<GeneratedPart*>(state);
        switch (command) {
            case ZIP_SOURCE_OPEN:
                // Each opening starts from the first byte, so libzip may open and read the source
                // more than once.
                self->position = 0;
                return 0;
            case ZIP_SOURCE_READ: {
                const std::uint64_t n =
                    self->fill(static_cast<char*>(data), self->position, length);
                self->position += n;
                return static_cast<zip_int64_t>(n);
            }
            case ZIP_SOURCE_CLOSE:
            // Nothing is released on FREE, because the part belongs to the caller and not to
            // libzip.
            case ZIP_SOURCE_FREE:
                return 0;
            case ZIP_SOURCE_STAT: {
                auto* st = static_cast<zip_stat_t*>(data);
                zip_stat_init(st);
                st->size = self->size();
                // Only fields flagged in `valid` count for libzip. The size is the one property
                // known here before compression.
                st->valid |= ZIP_STAT_SIZE;
                return sizeof(zip_stat_t);
            }
            case ZIP_SOURCE_ERROR:
                return zip_error_to_data(&self->error, data, length);
            case ZIP_SOURCE_SUPPORTS:
                // Seeking is not offered, so libzip reads the part from front to back. The -1 ends
                // the variable argument list and must stay last.
                return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ,
                                                      ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                                      ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
            default:
                return -1;
        }
    }

    std::string head;
    std::string body;
    std::uint64_t repeats = 0;
    std::string tail;
    // Offset of the next READ. It is the reason the callback needs a part it can modify, and why
    // one part cannot serve two readers at once.
    std::uint64_t position = 0;
    // Stays in its zeroed state, which means no error, as nothing in the callback fails. It exists
    // so that ZIP_SOURCE_ERROR has something to report.
    zip_error_t error{};
};

// Writes a minimal workbook whose sheet part is `sheet`, compressed with `method`.
void write_generated(const std::filesystem::path& path, GeneratedPart& sheet,
                     zip_int32_t method = ZIP_CM_DEFLATE) {
    auto parts = workbook_parts("");
    parts.erase("xl/worksheets/sheet1.xml");
    ZipWriter writer(path);
    for (const auto& [name, content] : parts) {
        writer.add(name, content);
    }
    // The source only refers to `sheet`, and its bytes are produced while close() runs, so the
    // part has to stay alive and unchanged until this function returns.
    writer.add("xl/worksheets/sheet1.xml",
               zip_source_function(writer.zip, &GeneratedPart::callback, &sheet), method);
    writer.close();
}

// `piece` written `times` times over.
std::string repeat_text(const std::string& piece, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) {
        text += piece;
    }
    return text;
}

// Reads a workbook whose sheet holds `sheet_data`, written to a fresh file.
std::vector<ExcelRow> read_sheet(const std::string& sheet_data,
                                 const std::string& shared_strings = "") {
    TempDir dir;
    // Exceptions from read_excel pass straight through, which lets tests wrap this call in
    // app_error or EXPECT_THROW. The fixed name ends in .xlsx, so a refusal is not due to the
    // extension.
    write_package(dir / "book.xlsx", workbook_parts(sheet_data, shared_strings));
    return read_excel(dir / "book.xlsx");
}

// A workbook written by libxlsxwriter: header, then `rows` data rows, then (optionally) an
// empty formatted row element at `empty_row` (a 1-based sheet row number).
void write_large(const std::filesystem::path& path, int rows, int empty_row = 0) {
    lxw_workbook_options options{};
    // In this mode libxlsxwriter writes each row out as the next one begins, so rows must be
    // written in ascending order. Texts go into the cells as inline strings instead of a shared
    // table.
    options.constant_memory = LXW_TRUE;
    lxw_workbook* workbook = workbook_new_opt(path.string().c_str(), &options);
    lxw_worksheet* sheet = workbook_add_worksheet(workbook, nullptr);
    worksheet_write_string(sheet, 0, 0, "Телефон", nullptr);
    worksheet_write_string(sheet, 0, 1, "Сообщение", nullptr);
    for (int i = 1; i <= rows; ++i) {
        // libxlsxwriter counts rows from 0, so index i is sheet row i + 1 and data row 1 lands on
        // sheet row 2. The phone carries the index: 10,000 rows end at sheet row 10,001 with
        // 79990010000. No two phones are equal, so the identical messages do not make duplicates.
        worksheet_write_number(sheet, i, 0, 79990000000.0 + i, nullptr);
        worksheet_write_string(sheet, i, 1, "Здравствуйте!", nullptr);
    }
    if (empty_row > 0) {
        // Setting a height is what makes the library write a row element for a row without cells.
        worksheet_set_row(sheet, static_cast<lxw_row_t>(empty_row - 1), 30, nullptr);
    }
    if (workbook_close(workbook) != LXW_NO_ERROR) {
        throw std::runtime_error("cannot write the large workbook");
    }
}

// A readable workbook of exactly `size` bytes: a small sheet, a stored padding part and an
// archive comment that makes up the last bytes.
void write_of_size(const std::filesystem::path& path, std::uintmax_t size) {
    write_large(path, 1);
    {
        ZipWriter writer(path, 0);
        // Leaves 40,000 bytes free, from which the headers of the new entry are still to be taken;
        // the remainder becomes the comment, whose length must fit the 16-bit field of the format.
        // Storing the padding keeps its size exact, where deflate would shrink the zeros to almost
        // nothing. `size` must exceed the small workbook by more than 40,000, since the
        // subtraction is unsigned.
        const auto padding = size - std::filesystem::file_size(path) - 40'000;
        writer.add("docProps/padding.bin", std::string(padding, '\0'), ZIP_CM_STORE);
        writer.close();
    }
    // The size has to be measured after the padding is written, hence the closed writer in the
    // inner block.
    const auto comment_length = size - std::filesystem::file_size(path);
    // A failing ASSERT returns from this helper only, and the calling test goes on. It also
    // requires a function that returns void.
    ASSERT_LE(comment_length, 65535u);
    ZipWriter writer(path, 0);
    const std::string comment(comment_length, 'k');
    ASSERT_EQ(zip_set_archive_comment(writer.zip, comment.data(),
                                      static_cast<zip_uint16_t>(comment.size())),
              0);
    writer.close();
    ASSERT_EQ(std::filesystem::file_size(path), size);
}

std::string read_part(const std::filesystem::path& path, const std::string& name) {
    int error = 0;
    zip_t* zip = zip_open(path.string().c_str(), ZIP_RDONLY, &error);
    // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value. A
    // missing archive or part ends in an empty string, on which the caller's substring checks
    // fail.
    EXPECT_NE(zip, nullptr);
    zip_file_t* file = zip ? zip_fopen(zip, name.c_str(), 0) : nullptr;
    std::string content;
    char buffer[4096];
    // zip_fread gives 0 at the end and a negative number on an error, and either ends the loop.
    for (zip_int64_t n; file && (n = zip_fread(file, buffer, sizeof buffer)) > 0;) {
        content.append(buffer, static_cast<std::size_t>(n));
    }
    if (file) {
        zip_fclose(file);
    }
    if (zip) {
        zip_discard(zip);
    }
    return content;
}

// ---- workbooks saved by real writers --------------------------------------------------------

TEST(ReadExcel, ReadsWorkbookSavedByLibreOffice) {
    // Row numbers are those of the sheet, so the jump from 3 to 6 means that rows 4 and 5 gave no
    // entry. Each entry carries one error at most: row 9 has neither a valid phone nor a text and
    // reports the phone. Rejected values stay in the entry, as with "7999.5".
    const auto rows = read_excel(FIXTURES / "libreoffice_mailing.xlsx");
    const std::string greeting = "Здравствуйте, Анна!\nЖдём вас завтра.";
    EXPECT_THAT(
        rows,
        ElementsAre(ExcelRow{2, "79991234567", greeting, ""},
                    ExcelRow{3, "79991234568", "Привет, мир!", ""},
                    ExcelRow{6, "79991234569", "Запись на понедельник", ""},
                    ExcelRow{7, "79991234567", greeting, DUPLICATE},
                    ExcelRow{8, "1", "Без номера", BAD_PHONE}, ExcelRow{9, "12345", "", BAD_PHONE},
                    ExcelRow{10, "79991234570", "42", NO_TEXT},
                    ExcelRow{11, "7999.5", "Дробный номер", "Некорректный телефон в Excel."},
                    ExcelRow{12, "", "", NO_PHONE}));
}

TEST(ReadExcel, ReadsActiveSecondSheetSavedByOpenpyxl) {
    // A refused row still shows what was read: row 6 keeps TRUE as its phone, yet counts as having
    // none. Row 8 shares its phone with row 2 but has another text, so it is no duplicate.
    const auto rows = read_excel(FIXTURES / "openpyxl_mailing.xlsx");
    EXPECT_THAT(rows, ElementsAre(ExcelRow{2, "79991234567", "Привет из openpyxl", ""},
                                  ExcelRow{5, "+49 30 1234567", "", NO_TEXT},
                                  ExcelRow{6, "TRUE", "Булево", NO_PHONE},
                                  ExcelRow{7, "79991234567", "Привет из openpyxl", DUPLICATE},
                                  ExcelRow{8, "79991234567", "Другой текст", ""},
                                  ExcelRow{9, "79991234571", "Строка 1\nСтрока 2", ""}));
}

// ---- refusals of the whole file -------------------------------------------------------------

TEST(ReadExcel, SizeLimitComesFirst) {
    TempDir dir;
    // 20,971,520 bytes is 20 times 1,048,576, the largest size that is still accepted.
    write_of_size(dir / "exact.xlsx", 20'971'520);
    EXPECT_THAT(read_excel(dir / "exact.xlsx"),
                ElementsAre(ExcelRow{2, "79990000001", "Здравствуйте!", ""}));

    // One byte more, and with an extension that would be refused with 422. Getting 413 proves that
    // the size is checked before the name.
    write_of_size(dir / "larger.csv", 20'971'521);
    EXPECT_EQ(app_error([&] { read_excel(dir / "larger.csv"); }),
              std::pair(413, std::string("Excel-файл больше 20 МБ.")));
}

TEST(ReadExcel, ExtensionIsComparedInLowerCase) {
    TempDir dir;
    // The upper-case name is accepted, and a header without data rows gives an empty result rather
    // than an error. The copies below hold the same bytes, so their name alone causes the refusal;
    // the last one, "xlsx", has no extension at all.
    write_package(dir / "book.XLSX", workbook_parts(HEADER));
    EXPECT_THAT(read_excel(dir / "book.XLSX"), IsEmpty());
    for (const char* name : {"book.xls", "book.xlsm", "book.csv", "xlsx"}) {
        std::filesystem::copy_file(dir / "book.XLSX", dir / name);
        EXPECT_EQ(app_error([&] { read_excel(dir / name); }),
                  std::pair(422, std::string("Сохраните таблицу в формате .xlsx.")))
            << name;
    }
}

TEST(ReadExcel, FindsHeaderColumns) {
    struct Case {
        std::string header;  // the cells of row 1
        std::vector<ExcelRow> rows;
    };
    // Two phones and two texts, so the result shows which columns were picked: 79990000001 means
    // A, 79990000002 means C, "x" means B and "y" means D.
    const std::string data = "<row r=\"2\">" + inline_cell("A2", "+7 999 000-00-01") +
                             inline_cell("B2", "x") + inline_cell("C2", "89990000002") +
                             inline_cell("D2", "y") + "</row>";
    // Titles match regardless of case and of surrounding spaces, including the no-break space.
    // When two columns fit, the leftmost wins: "Номер" in A beats "Телефон" in C. The last case
    // writes B1 after C1 and D1 and still expects "x" from B, so the column decides and not the
    // order in the XML.
    const std::vector<Case> cases{
        {inline_cell("A1", " \u00a0ТЕЛЕФОН  ") + inline_cell("B1", "Message"),
         {{2, "79990000001", "x", ""}}},
        {inline_cell("A1", "Phone") + inline_cell("B1", "ТЕКСТ"), {{2, "79990000001", "x", ""}}},
        {inline_cell("A1", "Номер") + inline_cell("B1", "сообщение") + inline_cell("C1", "Телефон"),
         {{2, "79990000001", "x", ""}}},
        {inline_cell("C1", "телефон") + inline_cell("D1", "Сообщение") + inline_cell("B1", "Текст"),
         {{2, "79990000002", "x", ""}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read_sheet("<row r=\"1\">" + c.header + "</row>" + data), c.rows) << c.header;
    }
    // Each sheet fails to give both columns in row 1. "Номер телефона" shows that a title has to
    // match as a whole and not just contain a known word, and the last sheet has a phone column
    // but no message column.
    for (const std::string& sheet : {
             std::string(),  // no rows at all
             "<row r=\"1\"/>" + data,
             data,  // the first row is missing
             "<row r=\"1\">" + inline_cell("A1", "Номер телефона") +
                 inline_cell("B1", "Сообщение") + "</row>" + data,
             "<row r=\"1\">" + inline_cell("A1", "Телефон") + "</row>" + data,
         }) {
        EXPECT_EQ(app_error([&] { read_sheet(sheet); }),
                  std::pair(422, std::string(HEADER_MISSING)))
            << sheet;
    }
}

TEST(ReadExcel, RowLimitRefusesTheWholeFile) {
    TempDir dir;
    // The limit counts data rows and not the header, so the last accepted row has the sheet number
    // 10,001.
    write_large(dir / "full.xlsx", 10'000);
    const auto rows = read_excel(dir / "full.xlsx");
    ASSERT_EQ(rows.size(), 10'000u);
    EXPECT_EQ(rows.back(), (ExcelRow{10'001, "79990010000", "Здравствуйте!", ""}));

    write_large(dir / "over.xlsx", 10'001);
    // The 10,000 data rows are within the limit and the extra row element at 10,002 has no cells,
    // yet it is enough to refuse the file.
    write_large(dir / "empty_row_after.xlsx", 10'000, 10'002);
    for (const char* name : {"over.xlsx", "empty_row_after.xlsx"}) {
        EXPECT_EQ(app_error([&] { read_excel(dir / name); }),
                  std::pair(422, std::string(TOO_MANY_ROWS)))
            << name;
    }
}

// ---- cells and rows -------------------------------------------------------------------------

TEST(ReadExcel, PlacesCellsAndRowsWithoutReferencesByPosition) {
    // Neither rows nor cells carry references here: position gives the row and column.
    const auto rows = read_sheet(
        "<row><c t=\"s\"><v>0</v></c><c/><c t=\"s\"><v>1</v></c></row>"
        "<row/>"
        "<row><c><v>79991234567</v></c><c t=\"s\"><v>2</v></c><c t=\"s\"><v>3</v></c></row>"
        "<row r=\"7\"><c r=\"C7\" t=\"s\"><v>3</v></c><c><v>5</v></c></row>",
        "<si><t>Телефон</t></si><si><t>Сообщение</t></si><si><t>не этот</t></si>"
        "<si><r><t>При</t></r><r><rPr><b/></rPr><t xml:space=\"preserve\">вет </t></r>"
        "<rPh><t>ふりがな</t></rPh></si>");
    // Shared string 3 joins its two formatted runs, "При" and "вет ", and keeps the trailing
    // space; the phonetic reading in rPh does not become part of the text.
    EXPECT_THAT(rows, ElementsAre(ExcelRow{3, "79991234567", "Привет ", ""},
                                  ExcelRow{7, "", "Привет ", NO_PHONE}));
}

TEST(ReadExcel, TurnsStoredValuesIntoTexts) {
    struct Case {
        std::string phone_cell;  // column A of row 2
        std::string message_cell;
        ExcelRow row;
    };
    // Exponents are written out: 7.9991234567E10 becomes 79991234567 and 1.5E-7 becomes
    // 0.00000015. Escapes of the form _xHHHH_ stand for one UTF-16 unit: _x000D__x000A_ is a line
    // break that ends up as a single \n, and _xD83D__xDE00_ is a surrogate pair that makes one
    // emoji. Decoding happens once: _x005F_ yields an underscore, so _x005F_x0031_23 stops at
    // _x0031_23 and does not go on to 123.
    const std::vector<Case> cases{
        {"<c r=\"A2\"><v>7.9991234567E10</v></c>",
         inline_cell("B2", "a_x000D__x000A_b"),
         {2, "79991234567", "a\nb", ""}},
        {"<c r=\"A2\" t=\"n\"><v>1.5E-7</v></c>",
         "<c r=\"B2\"><v>-0.25</v></c>",
         {2, "0.00000015", "-0.25", "Некорректный телефон в Excel."}},
        {"<c r=\"A2\" t=\"b\"><v>0</v></c>",
         "<c r=\"B2\" t=\"e\"><f>1/0</f><v>#DIV/0!</v></c>",
         {2, "FALSE", "", NO_PHONE}},
        // An error value is no value: it never goes out as the message.
        {"<c r=\"A2\"><v>79991234567</v></c>",
         "<c r=\"B2\" t=\"e\"><v>#N/A</v></c>",
         {2, "79991234567", "", NO_TEXT}},
        // A date is neither a phone number nor a text.
        {"<c r=\"A2\" t=\"d\"><v>2024-01-15T00:00:00</v></c>",
         inline_cell("B2", "Привет"),
         {2, "2024-01-15T00:00:00", "Привет", BAD_PHONE}},
        {"<c r=\"A2\"><v>79991234567</v></c>",
         "<c r=\"B2\" t=\"d\"><v>2024-01-15</v></c>",
         {2, "79991234567", "2024-01-15", NO_TEXT}},
        // A number beyond what a double holds is the row's problem, not the file's.
        {"<c r=\"A2\"><v>1E+400</v></c>",
         inline_cell("B2", "Привет"),
         {2, "1E+400", "Привет", "Некорректный телефон в Excel."}},
        {"<c r=\"A2\"><v>79991234567</v></c>",
         "<c r=\"B2\"><v>-1E+400</v></c>",
         {2, "79991234567", "-1E+400", NO_TEXT}},
        {"<c r=\"A2\" t=\"str\"><f>A1</f><v>_x005F_x0031_23</v></c>",
         "<c r=\"B2\" t=\"str\"><f>\"\"</f><v></v></c>",
         {2, "_x0031_23", "", BAD_PHONE}},
        {"<c r=\"A2\"><v>79991234567</v></c>",
         inline_cell("B2", "😀_xD83D__xDE00_"),
         {2, "79991234567", "😀😀", ""}},
    };
    for (const auto& c : cases) {
        EXPECT_THAT(read_sheet(std::string(HEADER) + "<row r=\"2\">" + c.phone_cell +
                               c.message_cell + "</row>"),
                    ElementsAre(c.row))
            << c.phone_cell << " " << c.message_cell;
    }
}

TEST(ReadExcel, SharedTextsAreDecodedLikeInlineOnes) {
    // Short and long shared strings are kept apart, each decoded of its escapes; text that
    // stands outside any string item belongs to none.
    const std::string long_text = repeat_text("Добрый день! ", 100);
    // The row number becomes the last digit of the phone, as in 79991234562 for row 2, so `n` must
    // be a single digit to give eleven digits.
    const auto row = [](int n, int string_index) {
        const std::string r = std::to_string(n);
        return "<row r=\"" + r + "\"><c r=\"A" + r + "\"><v>7999123456" + r + "</v></c><c r=\"B" +
               r + "\" t=\"s\"><v>" + std::to_string(string_index) + "</v></c></row>";
    };
    // The stray text stands between items 2 and 3. If it counted as an item, index 3 would select
    // it and the later texts would move by one, so rows 3 and 4 would both show the mistake.
    const auto rows = read_sheet(
        "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" t=\"s\"><v>1</v></c></row>" +
            row(2, 2) + row(3, 3) + row(4, 4),
        "<si><t>Телефон</t></si><si><t>Сообщение</t></si><si><t>a_x000D__x000A_b</t></si>"
        "<t>ничей</t><si><t>" +
            long_text + "_xD83D__xDE00_</t></si><si><r><t>x_x005F_x0031_</t></r></si>");
    EXPECT_THAT(rows, ElementsAre(ExcelRow{2, "79991234562", "a\nb", ""},
                                  ExcelRow{3, "79991234563", long_text + "😀", ""},
                                  ExcelRow{4, "79991234564", "x_x0031_", ""}));
}

TEST(ReadExcel, DuplicatesAreTheSameNormalisedPair) {
    const auto row = [](int n, const std::string& phone, const std::string& text) {
        const std::string r = std::to_string(n);
        return "<row r=\"" + r + "\">" + inline_cell("A" + r, phone) + inline_cell("B" + r, text) +
               "</row>";
    };
    // The three spellings of the phone become one number, so row 3 repeats row 2. The final line
    // break is part of the text, which makes row 4 a new pair, and its \r\n is read as \n, so row
    // 5 repeats row 4.
    const auto rows =
        read_sheet(std::string(HEADER) + row(2, "+7 999 123 45 67", "Привет") +
                   row(3, "7 (999) 1234567", "Привет") + row(4, "89991234567", "Привет\r\n") +
                   row(5, "89991234567", "Привет\n") + row(6, "79991234567", "Пока"));
    EXPECT_THAT(rows, ElementsAre(ExcelRow{2, "79991234567", "Привет", ""},
                                  ExcelRow{3, "79991234567", "Привет", DUPLICATE},
                                  ExcelRow{4, "79991234567", "Привет\n", ""},
                                  ExcelRow{5, "79991234567", "Привет\n", DUPLICATE},
                                  ExcelRow{6, "79991234567", "Пока", ""}));
}

TEST(ReadExcel, RepeatsAreFoundHoweverManyRowsComeBetween) {
    // Enough different pairs for the table of valid pairs to grow several times between a
    // pair and its repeat.
    constexpr int pairs = 300;
    std::string sheet = HEADER;
    // Rows 2 to 301 hold the 300 pairs and rows 302 to 601 repeat them in the same order, so each
    // repeat comes 300 rows after its first use: row 302 holds pair 0 again. The text has only
    // seven variants, so pairs 0 and 7 share theirs and differ by phone alone.
    for (int n = 2; n < 2 + 2 * pairs; ++n) {
        const int pair = (n - 2) % pairs;
        const std::string r = std::to_string(n);
        sheet += "<row r=\"" + r + "\"><c r=\"A" + r + "\"><v>" +
                 std::to_string(79990000000 + pair) + "</v></c>" +
                 inline_cell("B" + r, "Текст " + std::to_string(pair % 7)) + "</row>";
    }
    const auto rows = read_sheet(sheet);
    ASSERT_EQ(rows.size(), 2u * pairs);
    for (int i = 0; i < 2 * pairs; ++i) {
        // The left side is a std::string, so the comparison is by content and not by pointer.
        EXPECT_EQ(rows[i].error, i < pairs ? "" : DUPLICATE) << "row " << rows[i].row;
    }
}

TEST(ReadExcel, ALongSharedTextReadsTheSameInEveryCellThatUsesIt) {
    // Long shared strings are the ones a mailing's rows come to hold; each cell that points at
    // one still reads the whole text, whichever row took it first and whatever that row made
    // of it.
    const std::string text = repeat_text("Добрый день! ", 200);
    const std::string with_cr = text + "\r\nДо встречи.";
    const auto row = [](int n, const std::string& phone_cell, int string_index) {
        const std::string r = std::to_string(n);
        return "<row r=\"" + r + "\">" + phone_cell + "<c r=\"B" + r + "\" t=\"s\"><v>" +
               std::to_string(string_index) + "</v></c></row>";
    };
    const auto phone = [](int n, const std::string& number) {
        return inline_cell("A" + std::to_string(n), number);
    };
    const auto shared_phone = [](int n, int string_index) {
        return "<c r=\"A" + std::to_string(n) + "\" t=\"s\"><v>" + std::to_string(string_index) +
               "</v></c>";
    };
    // String 2 is used by rows 2 to 5, and row 4 takes it for the phone as well, where it must
    // arrive whole although it is refused. Row 5 equals row 2 once its phone is normalised. String
    // 3 contains \r\n, and both of its users must see the normalised text, not just the first.
    const auto rows = read_sheet(
        "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" t=\"s\"><v>1</v></c></row>" +
            row(2, phone(2, "79991234567"), 2) + row(3, phone(3, "79991234568"), 2) +
            row(4, shared_phone(4, 2), 2) + row(5, phone(5, "+7 999 123-45-67"), 2) +
            row(6, phone(6, "79991234567"), 3) + row(7, phone(7, "79991234568"), 3),
        "<si><t>Телефон</t></si><si><t>Сообщение</t></si><si><t>" + text + "</t></si><si><t>" +
            with_cr + "</t></si>");
    const std::string normalised = text + "\nДо встречи.";
    EXPECT_THAT(
        rows,
        ElementsAre(ExcelRow{2, "79991234567", text, ""}, ExcelRow{3, "79991234568", text, ""},
                    ExcelRow{4, text, text, BAD_PHONE}, ExcelRow{5, "79991234567", text, DUPLICATE},
                    ExcelRow{6, "79991234567", normalised, ""},
                    ExcelRow{7, "79991234568", normalised, ""}));
}

TEST(ReadExcel, MatchesElementsByNamespace) {
    // Elements named "row" and "c" of another vocabulary (a form control's anchor after the
    // cells) are not the sheet's, while the sheet's own elements count under any prefix.
    std::string full_sheet = HEADER;
    for (int n = 2; n <= 10'001; ++n) {
        const std::string r = std::to_string(n);
        full_sheet += "<row r=\"" + r + "\"><c r=\"A" + r + "\"><v>" +
                      std::to_string(79990000000 + n) + "</v></c>" +
                      inline_cell("B" + r, "Привет") + "</row>";
    }
    auto parts = workbook_parts(full_sheet);
    auto& sheet = parts["xl/worksheets/sheet1.xml"];
    // 12 is the length of "</worksheet>", which the replacement puts back at its end. The `c`
    // inside the anchor has no prefix and so inherits the sheet's default namespace, but it stands
    // outside any row.
    sheet.replace(sheet.find("</worksheet>"), 12,
                  "<controls><xdr:from xmlns:xdr=\"http://schemas.openxmlformats.org/drawingml/"
                  "2006/spreadsheetDrawing\"><xdr:col>3</xdr:col><xdr:row>10005</xdr:row>"
                  "<c>1</c></xdr:from></controls></worksheet>");
    TempDir dir;
    write_package(dir / "controls.xlsx", parts);
    const auto rows = read_excel(dir / "controls.xlsx");
    ASSERT_EQ(rows.size(), 10'000u);
    EXPECT_EQ(rows.back(), (ExcelRow{10'001, "79990010001", "Привет", ""}));

    parts = workbook_parts("");
    // Only the prefix `x` is bound here and there is no default namespace, so the unprefixed row 3
    // belongs to none and its phone must not appear in the result.
    parts["xl/worksheets/sheet1.xml"] =
        "<x:worksheet xmlns:x=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
        "<x:sheetData><x:row r=\"1\"><x:c r=\"A1\" t=\"inlineStr\"><x:is><x:t>Телефон</x:t>"
        "</x:is></x:c><x:c r=\"B1\" t=\"inlineStr\"><x:is><x:t>Сообщение</x:t></x:is></x:c>"
        "</x:row><x:row r=\"2\"><x:c r=\"A2\"><x:v>79991234567</x:v></x:c>"
        "<x:c r=\"B2\" t=\"inlineStr\"><x:is><x:t>Привет</x:t></x:is></x:c></x:row>"
        "<row r=\"3\"><c r=\"A3\"><v>79991234568</v></c></row>"  // no namespace: not the sheet's
        "</x:sheetData></x:worksheet>";
    write_package(dir / "prefixed.xlsx", parts);
    EXPECT_THAT(read_excel(dir / "prefixed.xlsx"),
                ElementsAre(ExcelRow{2, "79991234567", "Привет", ""}));
}

TEST(ReadExcel, RepeatedCellsOfOneColumnTakeTheLaterOne) {
    // However many times a column is repeated, the row holds one cell for it; but no row holds
    // more cells than a sheet has columns, repeated or not.
    const auto row_of = [](int cells) {
        std::string repeated;
        for (int i = 3; i < cells; ++i) {
            repeated += "<c r=\"A2\"/>";
        }
        return std::string(HEADER) + "<row r=\"2\">" + inline_cell("B2", "x") +
               "<c r=\"A2\"><v>79991234567</v></c>" + repeated + inline_cell("B2", "Привет") +
               "</row>" + "<row r=\"3\">" + inline_cell("C3", "y") + "<c r=\"C3\"/></row>";
    };
    EXPECT_THAT(read_sheet(row_of(16'384)), ElementsAre(ExcelRow{2, "", "Привет", NO_PHONE}));
    EXPECT_THROW(read_sheet(row_of(16'385)), WorkbookError);
}

TEST(ReadExcel, AStopEndsAReadingInItsMiddle) {
    // 10,000 rows of 16,384 empty cells: within every limit of the format, a file of well under
    // a megabyte, and close to a minute of parsing that would end in no rows at all.
    std::string row = "<row>";
    for (int i = 0; i < 16'384; ++i) {
        row += "<c/>";
    }
    row += "</row>";
    GeneratedPart sheet{.head = std::string("<worksheet ") + MAIN_NS + "><sheetData>" + HEADER,
                        .body = row,
                        .repeats = 10'000,
                        .tail = "</sheetData></worksheet>"};
    TempDir dir;
    write_generated(dir / "wide.xlsx", sheet);

    std::stop_source stop;
    std::promise<void> started;
    // launch::async gives the reading a thread of its own. The future waits for that thread when
    // it is destroyed, and it is declared after `stop`, `started` and `dir`, so the references
    // captured by the lambda remain valid until the thread is done.
    auto reading = std::async(std::launch::async, [&] {
        started.set_value();
        return read_excel(dir / "wide.xlsx", stop.get_token());
    });
    // Without this wait the pause below could run out before the thread has even started.
    started.get_future().wait();
    // Some reading first, so that the stop meets it in the middle; the outcome is the same
    // whenever the stop comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop.request_stop();
    try {
        // get() rethrows in this thread whatever ended the reading. Arriving at the next line
        // means that the stop had no effect.
        const auto rows = reading.get();
        ADD_FAILURE() << "the reading ran to its end with " << rows.size() << " rows";
    } catch (const WorkbookError& error) {
        EXPECT_THAT(error.what(), ::testing::HasSubstr("stopped"));
    }
}

// ---- files that are not readable workbooks --------------------------------------------------

TEST(ReadExcel, UnreadableWorkbooksGiveWorkbookError) {
    TempDir dir;
    // Every name collected here goes through the single check at the end, so a new case only has
    // to create its file and append its name.
    std::vector<std::string> names;
    const auto add = [&](const std::string& name, std::map<std::string, std::string> parts) {
        write_package(dir / name, parts);
        names.push_back(name);
    };
    test::write_file(dir / "text.xlsx", "Телефон;Сообщение\n79991234567;Привет\n");
    names.push_back("text.xlsx");
    // Never created, so it stands for a path without a file.
    names.push_back("missing.xlsx");

    add("no_workbook.xlsx", {{"docProps/app.xml", "<Properties/>"}});
    auto parts = workbook_parts(HEADER);
    // The package relationships still point at the workbook part that is removed here.
    parts.erase("xl/workbook.xml");
    add("no_workbook_part.xlsx", parts);

    parts = workbook_parts(HEADER);
    auto& sheet = parts["xl/worksheets/sheet1.xml"];
    // The closing tags of sheetData and worksheet take 24 bytes, so cutting 30 also removes
    // "</row>" and the XML ends with the header row still open.
    sheet.resize(sheet.size() - 30);
    add("truncated_sheet.xlsx", parts);

    parts = workbook_parts(HEADER);
    parts.erase("xl/worksheets/sheet1.xml");
    add("missing_sheet.xlsx", parts);

    parts = workbook_parts(HEADER);
    // activeTab counts from 0, so 1 asks for a second sheet in a workbook that has one. 8 is the
    // length of "<sheets>", which the replacement restores.
    parts["xl/workbook.xml"].replace(parts["xl/workbook.xml"].find("<sheets>"), 8,
                                     "<bookViews><workbookView activeTab=\"1\"/></bookViews>"
                                     "<sheets>");
    add("active_tab_out_of_range.xlsx", parts);

    add("shared_string_out_of_range.xlsx",
        workbook_parts("<row r=\"1\"><c r=\"A1\" t=\"s\"><v>7</v></c></row>",
                       "<si><t>Телефон</t></si>"));
    // The largest 32-bit index: one more would wrap around to 0.
    add("shared_string_index_wraps.xlsx",
        workbook_parts("<row r=\"1\"><c r=\"A1\" t=\"s\"><v>4294967295</v></c></row>",
                       "<si><t>Телефон</t></si>"));
    // Well-formed, but a row or a cell opened inside a cell.
    add("row_inside_cell.xlsx",
        workbook_parts(std::string(HEADER) +
                       "<row r=\"2\"><c r=\"A2\"><row r=\"3\"/><v>79991234567</v></c></row>"));
    add("cell_inside_cell.xlsx",
        workbook_parts(std::string(HEADER) +
                       "<row r=\"2\"><c r=\"A2\"><c r=\"B2\"/><v>1</v></c></row>"));
    add("rows_out_of_order.xlsx",
        workbook_parts(std::string(HEADER) + "<row r=\"3\"/><row r=\"2\"/>"));
    add("bad_number.xlsx",
        workbook_parts(std::string(HEADER) + "<row r=\"2\"><c r=\"A2\"><v>12abc</v></c></row>"));
    add("bad_reference.xlsx",
        workbook_parts(std::string(HEADER) + "<row r=\"2\"><c r=\"AAAA2\"><v>1</v></c></row>"));

    // An entity expansion bomb: refused at its document type, before any expansion.
    parts = workbook_parts(HEADER);
    // The document type goes in front of the root element, and 11 is the length of "<sheetData>".
    // The entity would expand to just 60 characters, six times ten, so the refusal does not depend
    // on a large expansion.
    parts["xl/worksheets/sheet1.xml"] =
        "<!DOCTYPE worksheet [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;\">]>" +
        parts["xl/worksheets/sheet1.xml"].replace(
            parts["xl/worksheets/sheet1.xml"].find("<sheetData>"), 11, "<sheetData>&b;");
    add("entities.xlsx", parts);

    for (const auto& name : names) {
        EXPECT_THROW(read_excel(dir / name), WorkbookError) << name;
    }
}

TEST(ReadExcel, PartsInflateAsFarAsDeflateCanButNoFurther) {
    // Deflated white space inflates about a thousandfold, as far as deflate goes: a sheet part
    // of more than 256 MiB from a file of a few hundred kilobytes is read. The same bytes in a
    // method of far higher ratio are cut off.
    TempDir dir;
    // The sizes are divided by the 4096-byte body. The added 1 is lost there, leaving 65,536
    // copies or exactly 256 MiB of spaces, and it is the 46 bytes of head and tail that carry the
    // part past that mark. The deflate case comes first because a skip ends the whole test.
    const struct {
        zip_int32_t method;
        std::uint64_t size;
        bool readable;
    } cases[] = {
        {ZIP_CM_DEFLATE, (std::uint64_t{256} << 20) + 1, true},
        {ZIP_CM_BZIP2, std::uint64_t{16} << 20, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        if (!zip_compression_method_supported(c.method, 1)) {
            GTEST_SKIP() << "this libzip cannot write method " << c.method
                         << " (the Windows build has only deflate, all a workbook needs)";
        }
        GeneratedPart sheet{.head = "<worksheet><sheetData>",
                            .body = std::string(4096, ' '),
                            .repeats = c.size / 4096,
                            .tail = "</sheetData></worksheet>"};
        write_generated(dir / "bomb.xlsx", sheet, c.method);
        EXPECT_LT(std::filesystem::file_size(dir / "bomb.xlsx"), 2u << 20);
        if (c.readable) {
            // An empty sheet, so the header is missing.
            EXPECT_EQ(app_error([&] { read_excel(dir / "bomb.xlsx"); }).second, HEADER_MISSING);
        } else {
            EXPECT_THROW(read_excel(dir / "bomb.xlsx"), WorkbookError);
        }
    }
}

// ---- the template ---------------------------------------------------------------------------

TEST(WriteTemplate, WritesHeaderWidthsAndFrozenPaneOverAnExistingFile) {
    TempDir dir;
    const auto path = dir / "шаблон.xlsx";
    // The old content is no archive, so the reading below can only succeed if the template has
    // replaced it.
    test::write_file(path, "an older file that is not a workbook");
    write_template(path);

    EXPECT_THAT(read_excel(path), IsEmpty());  // both header columns are found
    EXPECT_THAT(read_part(path, "xl/workbook.xml"),
                ::testing::HasSubstr("<sheet name=\"Рассылка\" sheetId=\"1\""));
    const std::string sheet = read_part(path, "xl/worksheets/sheet1.xml");
    // Stored widths include the cell padding. With digits 7 pixels wide and 5 pixels of padding,
    // 22 characters take 159 pixels; 159 / 7 cut down to 256ths is 22.7109375. The same sum for 85
    // characters gives 85.7109375.
    EXPECT_THAT(sheet, ::testing::HasSubstr(R"(<col min="1" max="1" width="22.7109375")"));
    EXPECT_THAT(sheet, ::testing::HasSubstr(R"(<col min="2" max="2" width="85.7109375")"));
    // ySplit="1" holds one row in place, the header, and A2 is the first cell that scrolls.
    EXPECT_THAT(sheet, ::testing::HasSubstr(R"(<pane ySplit="1" topLeftCell="A2")"));
    EXPECT_THAT(sheet, ::testing::HasSubstr(R"(state="frozen")"));
    const std::string strings = read_part(path, "xl/sharedStrings.xml");
    EXPECT_THAT(strings, ::testing::HasSubstr("<t>Телефон</t>"));
    EXPECT_THAT(strings, ::testing::HasSubstr("<t>Сообщение</t>"));
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        EXPECT_EQ(entry.path().filename(), path.filename());  // no scratch file left beside it
    }
}

TEST(WriteTemplate, SaveFailureReachesTheCaller) {
    TempDir dir;
    // A regular file stands where the path needs a directory, so the save cannot succeed on any
    // platform and no permissions have to be changed. The type of the exception is left open.
    test::write_file(dir / "file", "");
    EXPECT_ANY_THROW(write_template(dir / "file" / "template.xlsx"));
}

}  // namespace
}  // namespace kavrel
