// The window at two display scales, on a real X server (Xvfb) with Qt's xcb platform: at 144 dpi
// (what a desktop at 150 % gives) every part of the window is 1.5 times as large as at 96 dpi,
// and the QR codes are still read by a scanner at both.

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <QColor>
#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QStringList>

#include <gtest/gtest.h>

#include "tests/support/build_paths.h"
#include "tests/support/test_support.h"

namespace kavrel {
namespace {

using test::TempDir;

const QColor CARD("#182438");  // the cards' background in the window's style sheet
const std::string CODE_TEXT = "kavrel-display-scale-check";

// An X server of its own at `dpi`, ended with the test.
class VirtualScreen {
  public:
    explicit VirtualScreen(int dpi) {
        server_.start("Xvfb", {"-displayfd", "1", "-screen", "0", "1600x1200x24", "-dpi",
                               QString::number(dpi), "-nolisten", "tcp"});
        if (server_.waitForStarted(5000)) {
            while (!server_.canReadLine() && server_.waitForReadyRead(10000)) {
            }
            display_ = ":" + QString::fromLatin1(server_.readLine()).trimmed();
        }
    }
    ~VirtualScreen() {
        server_.kill();
        server_.waitForFinished(5000);
    }
    // Empty when the server did not start.
    const QString& display() const { return display_; }

  private:
    QProcess server_;
    QString display_;
};

struct Picture {
    QImage image;
    std::string error;
};

Picture window_picture(int dpi, const TempDir& temp) {
    VirtualScreen screen(dpi);
    if (screen.display().isEmpty()) {
        return {{}, "Xvfb did not start"};
    }
    const QString file =
        QString::fromStdString((temp / ("window-" + std::to_string(dpi) + ".png")).string());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("DISPLAY", screen.display());
    environment.insert("QT_QPA_PLATFORM", "xcb");
    environment.insert("ASAN_OPTIONS", environment.value("ASAN_OPTIONS") + ":detect_leaks=0");
    environment.insert("XDG_RUNTIME_DIR", QString::fromStdString(temp.path().string()));
    QProcess program;
    program.setProcessEnvironment(environment);
    program.start(test::window_picture_path(), {file});
    if (!program.waitForFinished(60000) || program.exitCode() != 0) {
        return {{}, "window_picture failed: " + program.readAllStandardError().toStdString()};
    }
    return {QImage(file), {}};
}

// The width of the card background's bounding box within columns [from, to).
int card_width(const QImage& image, int from, int to) {
    int left = to;
    int right = from - 1;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = from; x < to; ++x) {
            if (image.pixelColor(x, y).rgb() == CARD.rgb()) {
                left = std::min(left, x);
                right = std::max(right, x);
            }
        }
    }
    return right - left + 1;
}

// The texts of the QR codes a scanner finds in `file`, one a line.
std::vector<std::string> decoded_codes(const std::string& file) {
    std::vector<std::string> codes;
    FILE* pipe = ::popen(("zbarimg --quiet --raw '" + file + "' 2>/dev/null").c_str(), "r");
    if (!pipe) {
        return codes;
    }
    char line[512];
    while (std::fgets(line, sizeof line, pipe)) {
        std::string code(line);
        while (!code.empty() && (code.back() == '\n' || code.back() == '\r')) {
            code.pop_back();
        }
        codes.push_back(code);
    }
    ::pclose(pipe);
    return codes;
}

TEST(DisplayScaleTest, At144DpiTheWindowIsOneAndAHalfTimesAsLargeAndItsCodesStillRead) {
    if (QStandardPaths::findExecutable("Xvfb").isEmpty()) {
        GTEST_SKIP() << "Xvfb is not installed (scripts/setup installs it)";
    }
    TempDir temp;
    std::vector<int> widths;
    for (int dpi : {96, 144}) {
        SCOPED_TRACE(dpi);
        const Picture picture = window_picture(dpi, temp);
        ASSERT_TRUE(picture.error.empty()) << picture.error;
        ASSERT_FALSE(picture.image.isNull());
        const int half = picture.image.width() / 2;
        const int left = card_width(picture.image, 0, half);
        const int right = card_width(picture.image, half, picture.image.width());
        EXPECT_NEAR(left, right, 1) << "the two cards share the row equally";
        widths.push_back(left);
        const std::vector<std::string> codes =
            decoded_codes((temp / ("window-" + std::to_string(dpi) + ".png")).string());
        EXPECT_EQ(codes, std::vector<std::string>(2, CODE_TEXT));
    }
    // Within a few pixels: X gives the screen's size in whole millimetres.
    EXPECT_NEAR(widths[1], 1.5 * widths[0], 3) << widths[0] << " and " << widths[1];
}

}  // namespace
}  // namespace kavrel
