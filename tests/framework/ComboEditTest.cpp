// The port box: index bounds, commits of the text by the program, by Return
// and by the focus leaving, choices from the drop-down, and list changes.
#include "framework/Controls.h"

#include "support/QtPrinters.h"

#include <QAbstractItemView>
#include <QLineEdit>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <memory>

using framework::TButton;
using framework::TComboEdit;

namespace {

// Clears before adding, so calling it again within a test replaces the list instead of extending
// it.
void fill(TComboEdit& box, const QStringList& items) {
    box.Items().Clear();
    for (const QString& item : items) box.Items().Add(item);
}

// A shown, active window holding the box and a button that takes the focus.
struct Window {
    // Declared before the controls so it is built when their initialisers pass it as their parent;
    // it owns them and deletes them when it is destroyed.
    QWidget window;
    TComboEdit* box = new TComboEdit(&window);
    TButton* button = new TButton(&window);
    // A second button that can take the focus from the box without clicking Apply.
    TButton* other = new TButton(&window);

    Window() {
        auto* layout = new QVBoxLayout(&window);
        layout->addWidget(box);
        layout->addWidget(button);
        layout->addWidget(other);
        button->setText("Apply");
        other->setText("Other");
        window.show();
        window.activateWindow();
    }

    // Typing and focus checks rely on the focus widget, so the window must be both exposed and
    // active first.
    bool ready() { return QTest::qWaitForWindowExposed(&window) && QTest::qWaitForWindowActive(&window); }

    // Keys go where the user's keyboard sends them: the focus widget.
    static QWidget* keyTarget() {
        QWidget* target = QApplication::focusWidget();
        // EXPECT rather than ASSERT, since gtest's ASSERT macros can only be used in functions
        // returning void.
        EXPECT_NE(target, nullptr);
        return target;
    }

    static void key(Qt::Key k) { QTest::keyClick(keyTarget(), k); }

    // Focus may land on the box or on its line edit, so either one counts.
    void focusBox() {
        QTest::mouseClick(box->lineEdit(), Qt::LeftButton);
        ASSERT_TRUE(QTest::qWaitFor([&] { return box->hasFocus() || box->lineEdit()->hasFocus(); }));
    }

    // Clears the box with select-all and Delete, then types each character: ASCII through its key
    // code, anything else as a key event that carries only its text, since it has no Qt key.
    void type(const QString& text) {
        focusBox();
        box->lineEdit()->selectAll();
        key(Qt::Key_Delete);
        for (QChar ch : text) {
            if (ch.unicode() < 0x80)
                QTest::keyClick(keyTarget(), ch.toLatin1());
            else
                QTest::sendKeyEvent(QTest::Click, keyTarget(), Qt::Key_unknown, QString(ch), Qt::NoModifier);
        }
        // Checks that the clearing and typing left exactly the given text in the box.
        EXPECT_EQ(box->Text(), text);
    }
};

// Case-only twins plus a non-ASCII name tell the commit rules apart: "/dev/cu.Alpha" is index 0,
// "/dev/cu.alpha" 1, "/dev/cu.Bt-Port" 2, "/dev/cu.bt-port" 3, "/dev/cu.Ärger" 4.
const QStringList kPorts{"/dev/cu.Alpha", "/dev/cu.alpha", "/dev/cu.Bt-Port", "/dev/cu.bt-port", "/dev/cu.Ärger"};

}  // namespace

TEST(FrameworkComboEdit, StartsWithoutSelection) {
    TComboEdit box;
    EXPECT_EQ(box.ItemIndex(), -1);
    EXPECT_EQ(box.Items().Count(), 0);
    EXPECT_EQ(box.Text(), QString());
    EXPECT_TRUE(box.isEditable());
}

// With three items, 3, 100 and INT_MAX clamp to 2, any negative value including INT_MIN gives -1,
// and values in range stand.
TEST(FrameworkComboEdit, ItemIndexIsKeptInRange) {
    struct Case {
        int set;
        int expected;
    };
    const Case cases[] = {{0, 0}, {2, 2}, {3, 2}, {100, 2}, {1, 1}, {-1, -1}, {-7, -1}, {INT_MAX, 2}, {INT_MIN, -1}};
    TComboEdit box;
    fill(box, {"a", "b", "c"});
    for (const auto& c : cases) {
        box.SetItemIndex(c.set);
        EXPECT_EQ(box.ItemIndex(), c.expected) << "set " << c.set;
    }
}

// With no items, every index, 0 included, gives -1 and the typed text stays as it was.
TEST(FrameworkComboEdit, EmptyListAlwaysGivesMinusOne) {
    TComboEdit box;
    box.SetText("/dev/tty.typed");
    for (int index : {0, 1, 5, -1, -3}) {
        box.SetItemIndex(index);
        EXPECT_EQ(box.ItemIndex(), -1) << "set " << index;
        EXPECT_EQ(box.Text(), "/dev/tty.typed");
    }
}

// An index copies its item into the text, so 9 clamps to 2 and shows "c"; -1 only drops the
// selection and leaves "c" in place.
TEST(FrameworkComboEdit, NewIndexCopiesItsItemMinusOneKeepsText) {
    TComboEdit box;
    fill(box, {"a", "b", "c"});
    box.SetText("typed");
    ASSERT_EQ(box.ItemIndex(), -1);

    box.SetItemIndex(1);
    EXPECT_EQ(box.Text(), "b");
    box.SetItemIndex(9);
    EXPECT_EQ(box.ItemIndex(), 2);
    EXPECT_EQ(box.Text(), "c");
    box.SetItemIndex(-1);
    EXPECT_EQ(box.ItemIndex(), -1);
    EXPECT_EQ(box.Text(), "c");
    EXPECT_EQ(box.Items().Count(), 3);
}

TEST(FrameworkComboEdit, MinusOneOnUnmatchedTextThenZeroPicksFirstItem) {
    // What Apply does with a typed path that is not in the list.
    TComboEdit box;
    fill(box, kPorts);
    box.SetText("/dev/tty.Other");
    ASSERT_EQ(box.ItemIndex(), -1);
    // Index 0 replaces the unmatched typed text with the first item.
    box.SetItemIndex(0);
    EXPECT_EQ(box.ItemIndex(), 0);
    EXPECT_EQ(box.Text(), "/dev/cu.Alpha");
}

// A text to commit and the index the box must hold afterwards.
struct CommitCase {
    const char* text;
    int expected;
};

// Exact match first, then letter case ignored, else none.
const CommitCase kCommits[] = {
    {"/dev/cu.alpha", 1},   {"/dev/cu.Alpha", 0}, {"/DEV/CU.ALPHA", 0},    {"/dev/cu.bt-port", 3},
    {"/dev/CU.BT-PORT", 2}, {"/dev/cu.ärger", 4}, {"/dev/cu.Alpha ", -1}, {"/dev/tty.Alpha", -1},
    {"", -1},
};

// Each case starts at index 2, so a result of -1 proves the commit cleared the old index;
// "/dev/CU.BT-PORT" has no exact match and matches both 2 and 3 ignoring case, and the first of
// them, 2, wins.
TEST(FrameworkComboEdit, SetTextCommits) {
    TComboEdit box;
    fill(box, kPorts);
    for (const auto& c : kCommits) {
        box.SetItemIndex(2);
        box.SetText(QString::fromUtf8(c.text));
        EXPECT_EQ(box.ItemIndex(), c.expected) << c.text;
        // The text keeps its own letter case.
        EXPECT_EQ(box.Text(), QString::fromUtf8(c.text));
        EXPECT_EQ(box.Items().Count(), kPorts.size());
    }
}

enum class Commit { Return, ButtonClick };

class FrameworkComboEditTyping : public ::testing::TestWithParam<Commit> {};

TEST_P(FrameworkComboEditTyping, TypedTextIsCommittedBeforeTheClick) {
    Window w;
    ASSERT_TRUE(w.ready());
    fill(*w.box, kPorts);
    // -2 is a value no commit gives, so a handler that never ran shows up as a failure.
    int seenIndex = -2;
    QString seenText;
    int clicks = 0;
    // Records the box's state at the moment clicked is emitted, to show the commit happened before
    // the handler ran.
    QObject::connect(w.button, &QPushButton::clicked, [&] {
        ++clicks;
        seenIndex = w.box->ItemIndex();
        seenText = w.box->Text();
    });

    for (const auto& c : kCommits) {
        const QString text = QString::fromUtf8(c.text);
        w.box->SetItemIndex(2);
        w.type(text);
        // Typing alone commits nothing.
        EXPECT_EQ(w.box->ItemIndex(), 2) << c.text;
        if (GetParam() == Commit::Return) {
            w.key(Qt::Key_Return);
            EXPECT_EQ(w.box->ItemIndex(), c.expected) << c.text;
        } else {
            const int before = clicks;
            QTest::mouseClick(w.button, Qt::LeftButton);
            ASSERT_EQ(clicks, before + 1);
            // The click must move the focus to the button; that move is what commits the typed
            // text.
            EXPECT_TRUE(w.button->hasFocus());
            EXPECT_EQ(seenIndex, c.expected) << c.text;
            EXPECT_EQ(seenText, text);
        }
        EXPECT_EQ(w.box->ItemIndex(), c.expected) << c.text;
        EXPECT_EQ(w.box->Text(), text);
        // A commit never adds the text to the list.
        EXPECT_EQ(w.box->Items().Count(), kPorts.size());
    }
}

// Gives the two instances readable names in the test output.
INSTANTIATE_TEST_SUITE_P(Ways, FrameworkComboEditTyping, ::testing::Values(Commit::Return, Commit::ButtonClick),
                         [](const auto& info) { return info.param == Commit::Return ? "Return" : "ButtonClick"; });

// Moving the focus to a button other than Apply also commits: "/DEV/CU.BT-PORT" matches no item
// exactly and first matches index 2 ignoring case, while the text keeps its typed case.
TEST(FrameworkComboEdit, FocusMovingElsewhereCommits) {
    Window w;
    ASSERT_TRUE(w.ready());
    fill(*w.box, kPorts);
    w.type("/DEV/CU.BT-PORT");
    w.other->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.other->hasFocus(); }));
    EXPECT_EQ(w.box->ItemIndex(), 2);
    EXPECT_EQ(w.box->Text(), "/DEV/CU.BT-PORT");
}

// Each case commits the typed text with Return, then opens the list and clicks a row; index and
// text then follow the chosen row, whatever the text matched before.
TEST(FrameworkComboEdit, ChoosingFromTheDropDownSelectsTheItem) {
    Window w;
    ASSERT_TRUE(w.ready());
    fill(*w.box, kPorts);
    struct Case {
        const char* typed;
        int chosen;
    };
    // The last case chooses the item its text already matched ignoring case.
    const Case cases[] = {{"/dev/tty.none", 3}, {"/dev/cu.alpha", 0}, {"/dev/CU.BT-PORT", 2}};
    for (const auto& c : cases) {
        w.type(QString::fromUtf8(c.typed));
        w.key(Qt::Key_Return);

        w.box->showPopup();
        QAbstractItemView* view = w.box->view();
        ASSERT_TRUE(QTest::qWaitFor([&] { return view->isVisible(); }));
        // Uses the box's model column so that visualRect locates the row as the list shows it.
        const QModelIndex item = view->model()->index(c.chosen, w.box->modelColumn());
        // The chosen row may lie outside the visible part of the list.
        view->scrollTo(item);
        const QPoint at = view->visualRect(item).center();
        QTest::mouseMove(view->viewport(), at);
        // A release right after the popup opened could be taken for the
        // end of the opening click.
        QTest::qWait(QApplication::doubleClickInterval() + 50);
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, at);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !view->isVisible(); }));

        EXPECT_EQ(w.box->ItemIndex(), c.chosen) << c.typed;
        EXPECT_EQ(w.box->Text(), kPorts[c.chosen]) << c.typed;
    }
}

// The box sits where the main window puts it, and with maxVisibleItems extra entries the list
// holds more than it shows at once; the popup must be wide enough for every name and wider than
// the box, and closing it must leave the box's geometry unchanged.
TEST(FrameworkComboEdit, DropDownShowsLongNamesWholeAndTheBoxKeepsItsSize) {
    QWidget window;
    window.setFixedSize(300, 120);
    auto* box = new TComboEdit(&window);
    box->setGeometry(16, 51, 200, 22);  // where the main window puts the port box
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // More entries than the list shows at once, so a scroll bar takes its share.
    QStringList ports{"/dev/cu.Bluetooth-Incoming-Port", "/dev/cu.usbserial-A50285BI-Bluetooth-Incoming-Port"};
    for (int i = 0; i < box->maxVisibleItems(); ++i) ports << QStringLiteral("/dev/cu.%1").arg(i);
    fill(*box, ports);

    box->showPopup();
    QAbstractItemView* view = box->view();
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->isVisible(); }));
    // The viewport's width leaves out the scroll bar, so a name passes only if it fits beside the
    // bar.
    const int visible = view->viewport()->width();
    for (int row = 0; row < ports.size(); ++row) {
        const QModelIndex item = view->model()->index(row, box->modelColumn());
        EXPECT_GE(visible, view->sizeHintForIndex(item).width()) << ports[row].toStdString();
    }
    EXPECT_GT(visible, box->width());
    box->hidePopup();
    EXPECT_EQ(box->geometry(), QRect(16, 51, 200, 22));
}

// Adding items never changes the text or the selection; Clear resets the index to -1 but keeps the
// last text.
TEST(FrameworkComboEdit, ListChangesKeepTheText) {
    TComboEdit box;
    box.SetText("/dev/tty.saved");
    box.Items().Add("/dev/cu.first");
    EXPECT_EQ(box.Text(), "/dev/tty.saved");
    EXPECT_EQ(box.ItemIndex(), -1);
    box.Items().Add("/dev/cu.second");
    EXPECT_EQ(box.Text(), "/dev/tty.saved");
    EXPECT_EQ(box.Items().Count(), 2);
    EXPECT_EQ(box.Items()[1], "/dev/cu.second");

    box.SetItemIndex(1);
    box.Items().Add("/dev/cu.third");
    EXPECT_EQ(box.ItemIndex(), 1);
    EXPECT_EQ(box.Text(), "/dev/cu.second");

    box.Items().Clear();
    EXPECT_EQ(box.Items().Count(), 0);
    EXPECT_EQ(box.ItemIndex(), -1);
    EXPECT_EQ(box.Text(), "/dev/cu.second");
}
