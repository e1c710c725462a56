// The progress bar: its range rules and how it draws its fill.
#include "framework/TrackBar.h"

#include "support/QtPrinters.h"

#include <QImage>
#include <QTest>

#include <gtest/gtest.h>

#include <ostream>
#include <string>

using framework::TTrackBar;

TEST(FrameworkTrackBar, Defaults) {
    TTrackBar bar;
    EXPECT_EQ(bar.Minimum(), 0.0f);
    EXPECT_EQ(bar.Maximum(), 100.0f);
    EXPECT_EQ(bar.Value(), 0.0f);
    EXPECT_EQ(bar.FilledWidth(200), 0);
}

TEST(FrameworkTrackBar, ValueOutsideRangeIsIgnored) {
    TTrackBar bar;
    bar.SetMinimum(0);
    bar.SetMaximum(300);
    bar.SetValue(300);
    EXPECT_EQ(bar.Value(), 300.0f);
    bar.SetValue(301);
    EXPECT_EQ(bar.Value(), 300.0f);
    bar.SetValue(-1);
    EXPECT_EQ(bar.Value(), 300.0f);
    bar.SetValue(0);
    EXPECT_EQ(bar.Value(), 0.0f);
    bar.SetValue(150.5f);
    EXPECT_EQ(bar.Value(), 150.5f);
}

TEST(FrameworkTrackBar, LowerMaximumPullsValueDown) {
    TTrackBar bar;
    bar.SetMaximum(300);
    bar.SetValue(300);
    bar.SetMaximum(100);
    EXPECT_EQ(bar.Maximum(), 100.0f);
    EXPECT_EQ(bar.Value(), 100.0f);
    // A maximum above the value leaves the value alone.
    bar.SetMaximum(500);
    EXPECT_EQ(bar.Value(), 100.0f);
}

TEST(FrameworkTrackBar, HigherMinimumPullsValueUp) {
    TTrackBar bar;
    bar.SetValue(10);
    bar.SetMinimum(50);
    EXPECT_EQ(bar.Minimum(), 50.0f);
    EXPECT_EQ(bar.Value(), 50.0f);
    // A minimum below the value leaves the value alone.
    bar.SetMinimum(20);
    EXPECT_EQ(bar.Value(), 50.0f);
}

TEST(FrameworkTrackBar, NoCheckKeepsMinimumBelowMaximum) {
    TTrackBar bar;
    bar.SetValue(40);
    bar.SetMinimum(200);
    EXPECT_EQ(bar.Minimum(), 200.0f);
    EXPECT_EQ(bar.Maximum(), 100.0f);
    EXPECT_EQ(bar.Value(), 200.0f);
    EXPECT_EQ(bar.FilledWidth(231), 0);
}

struct FillCase {
    float min, max, value;
    int inner;
    int filled;
};

TEST(FrameworkTrackBar, FilledWidthIsProportional) {
    const FillCase cases[] = {
        {0, 100, 0, 231, 0},     {0, 100, 100, 231, 231}, {0, 100, 50, 200, 100},
        {0, 300, 75, 200, 50},   {50, 150, 75, 200, 50},  {0, 256000, 128000, 231, 116},
        {0, 0, 0, 231, 0},       {7, 7, 7, 231, 0},
    };
    for (const auto& c : cases) {
        TTrackBar bar;
        bar.SetMaximum(c.max);
        bar.SetMinimum(c.min);
        bar.SetValue(c.value);
        ASSERT_EQ(bar.Value(), c.value);
        EXPECT_EQ(bar.FilledWidth(c.inner), c.filled)
            << c.min << ".." << c.max << " value " << c.value << " inner " << c.inner;
    }
}

namespace {

// Counts the paint events a widget receives.
class PaintCounter : public QObject {
public:
    int paints = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) ++paints;
        return false;
    }
};

QColor at(const QImage& image, int x, int y) { return image.pixelColor(x, y); }

}  // namespace

TEST(FrameworkTrackBar, OnlyAChangeSchedulesARepaint) {
    QWidget window;
    window.resize(300, 60);
    auto* bar = new TTrackBar(&window);
    bar->setGeometry(24, 10, 233, 25);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    PaintCounter counter;
    bar->installEventFilter(&counter);
    QCoreApplication::processEvents();
    counter.paints = 0;

    bar->SetValue(0);       // same value
    bar->SetValue(101);     // above the maximum
    bar->SetValue(-1);      // below the minimum
    bar->SetMinimum(0);     // same minimum
    bar->SetMaximum(100);   // same maximum
    // Long enough for a scheduled repaint to be drawn.
    QTest::qWait(200);
    EXPECT_EQ(counter.paints, 0);

    bar->SetValue(40);
    // Only marked: the drawing waits for the event loop.
    EXPECT_EQ(counter.paints, 0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return counter.paints > 0; }));
}

// Value and the number of green columns inside the 231-pixel-wide body.
struct LookCase {
    float value;
    int greenColumns;
};

void PrintTo(const LookCase& c, std::ostream* os) { *os << "value " << c.value << ", " << c.greenColumns << " green"; }

class FrameworkTrackBarLook : public ::testing::TestWithParam<LookCase> {};

TEST_P(FrameworkTrackBarLook, SilverBodyDarkGreyOutlineGreenFill) {
    const int w = 233, h = 25;
    TTrackBar bar;
    bar.resize(w, h);
    bar.SetValue(GetParam().value);
    const QImage image = bar.grab().toImage();
    ASSERT_EQ(image.size(), QSize(w, h));

    const QColor outline(169, 169, 169), body(192, 192, 192), green(0, 128, 0);
    // The outline runs all round, also where the fill reaches the edge.
    for (int x = 0; x < w; ++x) {
        ASSERT_EQ(at(image, x, 0), outline) << "top x " << x;
        ASSERT_EQ(at(image, x, h - 1), outline) << "bottom x " << x;
    }
    for (int y = 0; y < h; ++y) {
        ASSERT_EQ(at(image, 0, y), outline) << "left y " << y;
        ASSERT_EQ(at(image, w - 1, y), outline) << "right y " << y;
    }

    const int filled = GetParam().greenColumns;
    for (int y = 1; y < h - 1; ++y) {
        for (int x = 1; x < w - 1; ++x) {
            const QColor expected = x - 1 < filled ? green : body;
            ASSERT_EQ(at(image, x, y), expected) << "x " << x << " y " << y;
        }
    }
}

// 37 % of 231 is 85.47 and 50 % is 115.5: rounded to the nearest column, halves up.
INSTANTIATE_TEST_SUITE_P(Values, FrameworkTrackBarLook,
                         ::testing::Values(LookCase{0, 0}, LookCase{37, 85}, LookCase{50, 116}, LookCase{100, 231}),
                         [](const auto& info) { return "Value" + std::to_string(static_cast<int>(info.param.value)); });
