/*
 * Checks path_from and text_of against a real file: Qt creates it under a name with Cyrillic
 * letters and an emoji, and std::filesystem must then find it.
 */
#include "core/qt_paths.h"

#include <gtest/gtest.h>
#include <QFile>
#include <QString>

#include "tests/support/test_support.h"

namespace kavrel {
namespace {

TEST(QtPathsTest, NamesOutsideAsciiReachTheSameFileBothWays) {
    test::TempDir dir;
    const QString name = text_of(dir.path()) + "/Журнал рассылки 😀.csv";
    QFile file(name);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("x");
    file.close();

    const std::filesystem::path path = path_from(name);
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(path.filename().string(), "Журнал рассылки 😀.csv");  // UTF-8 bytes on disk
    // Converting back must restore the identical string, directory included.
    EXPECT_EQ(text_of(path), name);
}

}  // namespace
}  // namespace kavrel
