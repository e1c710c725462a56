// The log: its lines, its text in both directions, and what it shows.
#include "framework/Controls.h"

#include "support/QtPrinters.h"

#include <QScrollBar>
#include <QTest>
#include <QTextBlock>

#include <gtest/gtest.h>

using framework::TMemo;

namespace {

// Reads every line by index so the result can be compared with a QStringList.
QStringList linesOf(TMemo& memo) {
    QStringList out;
    for (int i = 0; i < memo.Lines().Count(); ++i) out << memo.Lines()[i];
    return out;
}

}  // namespace

// A new log reports empty text, no lines and an empty widget, so all three views agree.
TEST(FrameworkMemo, NewLogIsEmpty) {
    TMemo memo;
    EXPECT_EQ(memo.Text(), QString());
    EXPECT_EQ(memo.Lines().Count(), 0);
    EXPECT_EQ(memo.toPlainText(), QString());
}

// Text joins lines with '\n' and adds no break after the last one; the widget shows the same text.
TEST(FrameworkMemo, AddedLinesReadJoinedByLineFeed) {
    TMemo memo;
    memo.Lines().Add("a");
    memo.Lines().Add("b");
    EXPECT_EQ(memo.Text(), "a\nb");
    EXPECT_EQ(memo.toPlainText(), "a\nb");
}

// Setting Text() plus a suffix adds no break, so the suffix lands on the last line instead of
// starting a new one.
TEST(FrameworkMemo, AppendingExtendsTheLastLine) {
    TMemo memo;
    memo.Lines().Add("a");
    memo.Lines().Add("b");
    memo.SetText(memo.Text() + ".");
    EXPECT_EQ(linesOf(memo), QStringList({"a", "b."}));
    memo.SetText(memo.Text() + "OK");
    EXPECT_EQ(linesOf(memo), QStringList({"a", "b.OK"}));
    EXPECT_EQ(memo.toPlainText(), "a\nb.OK");
}

// An empty log plus "." becomes one line holding ".", not an empty line followed by ".".
TEST(FrameworkMemo, AppendingToEmptyLogGivesOneLine) {
    TMemo memo;
    memo.SetText(memo.Text() + ".");
    EXPECT_EQ(linesOf(memo), QStringList({"."}));
}

struct SplitCase {
    const char* name;
    QString text;
    QStringList lines;
};

void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

class FrameworkMemoWrite : public ::testing::TestWithParam<SplitCase> {};

// SetText replaces the existing "old" line and splits at every break. CRLF counts as one break,
// while a lone CR or LF counts as one each, so "x\n\ry" has two. One trailing break is dropped:
// "a\n\n" gives {"a", ""}. Text then joins the lines with '\n', so CR breaks read back as LF.
TEST_P(FrameworkMemoWrite, CutsAtEveryBreak) {
    const SplitCase& c = GetParam();
    TMemo memo;
    memo.Lines().Add("old");
    memo.SetText(c.text);
    EXPECT_EQ(linesOf(memo), c.lines);
    EXPECT_EQ(memo.Text(), c.lines.join('\n'));

    // Writing through the lines does the same.
    TMemo other;
    other.Lines().SetText(c.text);
    EXPECT_EQ(linesOf(other), c.lines);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, FrameworkMemoWrite,
    ::testing::Values(SplitCase{"Empty", "", {}}, SplitCase{"Plain", "abc", {"abc"}},
                      SplitCase{"TwoCarriageReturns", "a\r\rb", {"a", "", "b"}},
                      SplitCase{"CrLfIsOneBreak", "x\r\ny", {"x", "y"}},
                      SplitCase{"LineFeed", "x\ny", {"x", "y"}},
                      SplitCase{"LfCrIsTwoBreaks", "x\n\ry", {"x", "", "y"}},
                      SplitCase{"TrailingCrLf", "a\r\n", {"a"}},
                      SplitCase{"TrailingLf", "a\n", {"a"}},
                      SplitCase{"TrailingCr", "a\r", {"a"}},
                      SplitCase{"DoubleTrailingLf", "a\n\n", {"a", ""}},
                      SplitCase{"LeadingBreak", "\na", {"", "a"}},
                      SplitCase{"OnlyABreak", "\r\n", {""}}),
    [](const auto& info) { return std::string(info.param.name); });

// Add does no splitting, so a CR and an LF inside one added string stay in a single line. Text and
// Count therefore differ from what SetText would produce with the same string.
TEST(FrameworkMemo, AddKeepsCarriageReturnInOneLine) {
    TMemo memo;
    memo.Lines().Add("first");
    memo.Lines().Add("\rsecond\nthird");
    ASSERT_EQ(memo.Lines().Count(), 2);
    EXPECT_EQ(memo.Lines()[1], "\rsecond\nthird");
    EXPECT_EQ(memo.Text(), "first\n\rsecond\nthird");
    // The widget shows all of the text.
    EXPECT_TRUE(memo.toPlainText().contains("second"));
    EXPECT_TRUE(memo.toPlainText().contains("third"));
}

// After Clear, the next Add starts the text afresh, with no leading break.
TEST(FrameworkMemo, ClearRemovesEveryLine) {
    TMemo memo;
    memo.Lines().Add("a");
    memo.Lines().Add("b");
    memo.Lines().Clear();
    EXPECT_EQ(memo.Lines().Count(), 0);
    EXPECT_EQ(memo.Text(), QString());
    EXPECT_EQ(memo.toPlainText(), QString());
    memo.Lines().Add("c");
    EXPECT_EQ(memo.Text(), "c");
}

// The log is read-only: typed text, Return and Backspace leave both Text and the widget unchanged.
TEST(FrameworkMemo, UserCannotTypeIntoTheLog) {
    QWidget window;
    auto* memo = new TMemo(&window);
    memo->Lines().Add("log");
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    EXPECT_TRUE(memo->isReadOnly());
    memo->setFocus();
    QTest::keyClicks(memo, "typed");
    QTest::keyClick(memo, Qt::Key_Return);
    QTest::keyClick(memo, Qt::Key_Backspace);
    EXPECT_EQ(memo->Text(), "log");
    EXPECT_EQ(memo->toPlainText(), "log");
}

// Once the log holds more lines than it can show, it shows its newest ones:
// the advice after a failure, or "Firmware updated", come last.
TEST(FrameworkMemo, ShowsItsLastLineOnceItOverflows) {
    QWidget window;
    auto* memo = new TMemo(&window);
    // Small enough that 20 lines cannot all fit, so the view has to scroll.
    memo->setGeometry(24, 56, 233, 113);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    const auto expectLastLineInView = [memo](const char* after) {
        const QScrollBar* bar = memo->verticalScrollBar();
        // Fails instead of passing by accident if every line fits and nothing scrolls.
        ASSERT_GT(bar->maximum(), 0) << "the lines fit: nothing to scroll";
        EXPECT_EQ(bar->value(), bar->maximum()) << after;
        const QRect last = memo->cursorRect(QTextCursor(memo->document()->lastBlock()));
        EXPECT_TRUE(memo->viewport()->rect().contains(last)) << after;
    };
    for (int i = 1; i <= 20; ++i) memo->Lines().Add(QString("line %1").arg(i));
    expectLastLineInView("adding lines");
    // Rewriting the whole text must also leave the view on the last line.
    memo->SetText(memo->Text() + ".OK");
    expectLastLineInView("appending to the last line");
}
