// The open-file dialog, the logo picture, the tabs and the list box.
#include "framework/Controls.h"

#include "support/QtPrinters.h"

#include <QPainter>
#include <QTabBar>
#include <QTest>

#include <gtest/gtest.h>

#include <optional>

using framework::TImage;
using framework::TListBox;
using framework::TOpenDialog;
using framework::TTabControl;
using framework::TTabItem;

namespace {

// Pairs of description and pattern, separated by "|".
const QString kFilter = "Binary files *.bin|*.bin|All files|*.*";

// Puts the real dialog back after a test.
struct AnswererReset {
    // The destructor runs on every exit from the test, including a failed ASSERT, so the stub
    // never carries over into later tests.
    ~AnswererReset() { framework::SetOpenDialogSource(nullptr); }
};

}  // namespace

// Each "description|patterns" pair becomes "description (patterns)", with ";" between patterns
// turned into spaces, "*.*" into "*" and pairs joined by ";;"; an empty filter stays empty.
TEST(FrameworkOpenDialog, FilterInQtForm) {
    TOpenDialog dialog;
    dialog.SetFilter(kFilter);
    EXPECT_EQ(dialog.QtFilter(), "Binary files *.bin (*.bin);;All files (*)");

    struct Case {
        QString filter, qt;
    };
    const Case cases[] = {
        {"", ""},
        {"Images|*.png;*.jpg", "Images (*.png *.jpg)"},
        {"Hex|*.hex|Bin|*.bin", "Hex (*.hex);;Bin (*.bin)"},
    };
    for (const auto& c : cases) {
        dialog.SetFilter(c.filter);
        EXPECT_EQ(dialog.QtFilter(), c.qt) << c.filter.toStdString();
    }
}

// Execute asks the installed source once per call and passes the dialog, so the source sees its
// filter; an answer sets FileName and returns true, while no answer returns false.
TEST(FrameworkOpenDialog, ExecuteTakesTheAnswer) {
    AnswererReset reset;
    QWidget parent;
    // Owned by parent, which deletes it at the end of the test.
    auto* dialog = new TOpenDialog(&parent);
    dialog->SetFilter(kFilter);
    dialog->SetDefaultExt("*.bin");

    std::optional<QString> answer = QString("/home/user/Public/pump v2.bin");
    int asked = 0;
    QString filterSeen;
    framework::SetOpenDialogSource([&](const TOpenDialog& d) {
        ++asked;
        filterSeen = d.Filter();
        return answer;
    });

    ASSERT_TRUE(dialog->Execute());
    EXPECT_EQ(dialog->FileName(), "/home/user/Public/pump v2.bin");
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(filterSeen, kFilter);

    answer = std::nullopt;
    EXPECT_FALSE(dialog->Execute());
    EXPECT_EQ(asked, 2);
}

// show, setVisible(true) and showing the parent again all leave the dialog hidden.
TEST(FrameworkOpenDialog, NeverVisible) {
    QWidget parent;
    parent.resize(281, 455);
    auto* dialog = new TOpenDialog(&parent);
    parent.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&parent));
    EXPECT_FALSE(dialog->isVisible());
    dialog->show();
    EXPECT_FALSE(dialog->isVisible());
    dialog->setVisible(true);
    EXPECT_FALSE(dialog->isVisible());
    parent.hide();
    parent.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&parent));
    EXPECT_FALSE(dialog->isVisible());
}

class FrameworkImage : public ::testing::TestWithParam<QSize> {};

// In a 161x50 box the height is the limit, since a full 161 width would need about 54 rows; the
// picture takes all 50 rows and about 150 columns, leaving a margin of five or six on either side.
TEST_P(FrameworkImage, PictureKeepsItsProportionsCentred) {
    const QSize box = GetParam();
    QPixmap picture(400, 133);
    picture.fill(Qt::red);
    TImage image;
    image.resize(box);
    image.SetPicture(picture);

    const QRect r = image.PictureRect();
    // Fits, fills one side, and keeps 400:133 within a pixel of rounding.
    EXPECT_TRUE(image.rect().contains(r)) << r.x() << "," << r.y() << " " << r.width() << "x" << r.height();
    EXPECT_TRUE(r.width() == box.width() || r.height() == box.height());
    // Cross-multiplying keeps the ratio check in integers; a difference of up to 400 allows one
    // pixel of rounding in the width.
    EXPECT_LE(std::abs(r.width() * 133 - r.height() * 400), 400);
    // Centred: the margins on either side differ by one at most.
    EXPECT_LE(std::abs(r.left() - (box.width() - 1 - r.right())), 1);
    EXPECT_LE(std::abs(r.top() - (box.height() - 1 - r.bottom())), 1);

    // It is drawn there and nowhere else.
    QImage shot(box, QImage::Format_ARGB32);
    shot.fill(Qt::white);
    // Without DrawWindowBackground the white fill stays wherever the picture is not drawn.
    image.render(&shot, {}, {}, QWidget::DrawChildren);
    EXPECT_EQ(shot.pixelColor(r.center()), QColor(Qt::red));
    // When the picture spans the full width there is no pixel beside it to check.
    if (r.left() > 0) {
        EXPECT_EQ(shot.pixelColor(r.left() - 1, r.center().y()), QColor(Qt::white));
        EXPECT_EQ(shot.pixelColor(r.right() + 1, r.center().y()), QColor(Qt::white));
    }
}

INSTANTIATE_TEST_SUITE_P(Boxes, FrameworkImage, ::testing::Values(QSize(161, 50), QSize(281, 48), QSize(100, 300)),
                         [](const auto& info) {
                             return std::to_string(info.param.width()) + "x" + std::to_string(info.param.height());
                         });

// Without a picture there is nothing to place, so the rectangle is empty.
TEST(FrameworkImage, NoPictureNoRect) {
    TImage image;
    image.resize(161, 50);
    EXPECT_TRUE(image.PictureRect().isEmpty());
}

// The bar is 49 high, the 281 width splits 140 and 141 with the second tab starting where the
// first ends, and each page fills the width and the height under the bar; the first tab added
// stays active until SetActiveTab.
TEST(FrameworkTabControl, TwoTabsShareTheWidth) {
    QWidget window;
    window.resize(281, 407);
    auto* tabs = new TTabControl(&window);
    tabs->setGeometry(0, 0, 281, 407);
    auto* first = new TTabItem;
    auto* second = new TTabItem;
    tabs->addTab(first, "Firmware");
    tabs->addTab(second, "Settings");
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    QTabBar* bar = tabs->tabBar();
    EXPECT_EQ(tabs->TabHeight(), 49);
    EXPECT_EQ(bar->height(), 49);
    EXPECT_EQ(bar->tabRect(0).size(), QSize(140, 49));
    EXPECT_EQ(bar->tabRect(1).size(), QSize(141, 49));
    EXPECT_EQ(bar->tabRect(0).left(), 0);
    EXPECT_EQ(bar->tabRect(1).left(), 140);
    EXPECT_EQ(first->width(), 281);
    EXPECT_EQ(first->height(), 407 - 49);

    EXPECT_EQ(tabs->ActiveTab(), first);
    tabs->SetActiveTab(second);
    EXPECT_EQ(tabs->ActiveTab(), second);
    EXPECT_TRUE(second->isVisible());
    EXPECT_EQ(second->width(), 281);
}

namespace {

// A list filling a 200x200 window, with its items added before the window is shown.
struct ListWindow {
    QWidget window;
    TListBox* list = new TListBox(&window);

    explicit ListWindow(const QStringList& items) {
        window.resize(200, 200);
        list->setGeometry(0, 0, 200, 200);
        for (const QString& item : items) list->Items().Add(item);
        window.show();
    }

    // The row's centre in viewport coordinates, where the mouse events are sent.
    QPoint itemCentre(int row) { return list->visualItemRect(list->item(row)).center(); }
};

}  // namespace

TEST(FrameworkListBox, NothingSelectedAtFirst) {
    ListWindow w({"a.bin", "b.bin"});
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w.window));
    EXPECT_EQ(w.list->ItemIndex(), -1);
    EXPECT_FALSE(w.list->Selected().has_value());
    EXPECT_EQ(w.list->Items().Count(), 2);
    EXPECT_EQ(w.list->Items()[1], "b.bin");
}

// Clicking rows 1, 0 and 2 in that order shows the selection follows each click; SetItemIndex(-1)
// and Clear both leave no selection.
TEST(FrameworkListBox, ClickSelectsAnItem) {
    ListWindow w({"a.bin", "b.bin", "c.bin"});
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w.window));
    for (int row : {1, 0, 2}) {
        QTest::mouseClick(w.list->viewport(), Qt::LeftButton, {}, w.itemCentre(row));
        EXPECT_EQ(w.list->ItemIndex(), row);
        ASSERT_TRUE(w.list->Selected().has_value());
        EXPECT_EQ(*w.list->Selected(), w.list->Items()[row]);
    }

    w.list->SetItemIndex(-1);
    EXPECT_EQ(w.list->ItemIndex(), -1);
    EXPECT_FALSE(w.list->Selected().has_value());
    w.list->SetItemIndex(1);
    EXPECT_EQ(w.list->Selected().value_or(""), "b.bin");
    w.list->Items().Clear();
    EXPECT_EQ(w.list->ItemIndex(), -1);
    EXPECT_FALSE(w.list->Selected().has_value());
}

// A single click emits no dblClicked, a double click emits it exactly once and leaves its row
// selected.
TEST(FrameworkListBox, DoubleClickEmitsOnce) {
    ListWindow w({"a.bin", "b.bin"});
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w.window));
    int doubles = 0;
    QObject::connect(w.list, &TListBox::dblClicked, [&] { ++doubles; });

    QTest::mouseClick(w.list->viewport(), Qt::LeftButton, {}, w.itemCentre(1));
    EXPECT_EQ(doubles, 0);
    QTest::mouseDClick(w.list->viewport(), Qt::LeftButton, {}, w.itemCentre(1));
    EXPECT_EQ(doubles, 1);
    EXPECT_EQ(w.list->Selected().value_or(""), "b.bin");
}
