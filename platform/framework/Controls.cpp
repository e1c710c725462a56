#include "framework/Controls.h"

#include <QAbstractItemView>
#include <QEvent>
#include <QFileDialog>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QScrollBar>
#include <QTabBar>

namespace framework {

// ---- buttons

TButton::TButton(QWidget* parent) : QPushButton(parent) {
    // A pressed button takes the focus on every system, so an edited port
    // box commits its text before the click runs.
    setFocusPolicy(Qt::StrongFocus);
}

TCornerButton::TCornerButton(QWidget* parent) : TButton(parent) { restyle(); }

void TCornerButton::SetXRadius(int r) {
    xRadius_ = r;
    restyle();
}

void TCornerButton::SetYRadius(int r) {
    yRadius_ = r;
    restyle();
}

void TCornerButton::restyle() {
    setStyleSheet(QStringLiteral("QPushButton { border: 1px solid palette(dark); border-radius: %1px %2px;"
                                 " background-color: palette(button); padding: 2px 6px; }"
                                 "QPushButton:pressed { background-color: palette(midlight); }"
                                 "QPushButton:focus { border-color: palette(highlight); }"
                                 "QPushButton:disabled { color: palette(mid); }")
                      .arg(xRadius_)
                      .arg(yRadius_));
}

// ---- log

TMemo::TMemo(QWidget* parent) : QPlainTextEdit(parent) {
    setReadOnly(true);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
}

QStringList TMemo::split(const QString& text) {
    // Each break is CR, LF or CR LF; text after the last break is a line
    // only when it is not empty.
    QStringList pieces;
    const qsizetype n = text.size();
    qsizetype i = 0;
    while (i < n) {
        qsizetype start = i;
        while (i < n && text[i] != QLatin1Char('\r') && text[i] != QLatin1Char('\n')) ++i;
        pieces.append(text.mid(start, i - start));
        if (i < n && text[i] == QLatin1Char('\r')) ++i;
        if (i < n && text[i] == QLatin1Char('\n')) ++i;
    }
    return pieces;
}

QString TMemo::Text() const { return lines_.join(QLatin1Char('\n')); }

void TMemo::SetText(const QString& text) {
    lines_ = split(text);
    render();
}

void TMemo::render() {
    QString shown = lines_.join(QLatin1Char('\n'));
    // A carriage return inside a line is drawn as a line break.
    shown.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    setPlainText(shown);
    verticalScrollBar()->setValue(verticalScrollBar()->maximum());
}

int TMemoLines::Count() const { return static_cast<int>(memo_.lines_.size()); }
QString TMemoLines::Get(int index) const { return memo_.lines_.value(index); }

void TMemoLines::Clear() {
    memo_.lines_.clear();
    memo_.render();
}

void TMemoLines::Add(const QString& line) {
    memo_.lines_.append(line);
    memo_.render();
}

void TMemoLines::SetText(const QString& text) { memo_.SetText(text); }

// ---- port box

TComboEdit::TComboEdit(QWidget* parent) : QComboBox(parent) {
    setEditable(true);
    setInsertPolicy(QComboBox::NoInsert);
    // Inline completion would change what the user typed.
    setCompleter(nullptr);
    // Qt's own handling of Return and of the end of editing would select a
    // matching item and overwrite the typed text; the commit rule is ours.
    disconnect(lineEdit(), &QLineEdit::editingFinished, this, nullptr);
    disconnect(lineEdit(), &QLineEdit::returnPressed, this, nullptr);
    connect(this, &QComboBox::activated, this, [this](int index) {
        itemIndex_ = index;
        lineEdit()->setText(itemText(index));
        showSelection();
    });
}

QString TComboEdit::Text() const { return lineEdit()->text(); }

void TComboEdit::SetText(const QString& text) {
    lineEdit()->setText(text);
    commit();
}

void TComboEdit::SetItemIndex(int index) {
    const int last = count() - 1;
    const int clamped = count() == 0 ? -1 : std::clamp(index, -1, last);
    const bool changed = clamped != itemIndex_;
    itemIndex_ = clamped;
    if (changed && clamped >= 0) lineEdit()->setText(itemText(clamped));
    showSelection();
}

void TComboEdit::showPopup() {
    // Device names differ at their ends ("...-Incoming-Port"); a list cut to
    // the box's width would hide what tells two adapters apart.
    QAbstractItemView* list = view();
    int width = list->sizeHintForColumn(modelColumn()) + 2 * list->frameWidth();
    if (count() > maxVisibleItems()) width += list->verticalScrollBar()->sizeHint().width();
    list->setMinimumWidth(width);
    QComboBox::showPopup();
}

void TComboEdit::commit() {
    const QString text = Text();
    int found = findText(text, Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (found < 0) {
        for (int i = 0; i < count() && found < 0; ++i)
            if (itemText(i).compare(text, Qt::CaseInsensitive) == 0) found = i;
    }
    itemIndex_ = found;
    showSelection();
}

void TComboEdit::showSelection() {
    // Qt's own current index would overwrite the text; keep the text.
    const QString text = Text();
    const QSignalBlocker block(this);
    setCurrentIndex(itemIndex_);
    if (lineEdit()->text() != text) lineEdit()->setText(text);
}

// The box itself holds the focus and hands keys and focus changes to its
// line edit, so the commit rule sits here.
void TComboEdit::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        commit();
        event->accept();
        return;
    }
    QComboBox::keyPressEvent(event);
}

void TComboEdit::focusOutEvent(QFocusEvent* event) {
    commit();
    QComboBox::focusOutEvent(event);
}

int TComboItems::Count() const { return box_.count(); }
QString TComboItems::Get(int index) const { return box_.itemText(index); }

void TComboItems::Clear() {
    const QString text = box_.Text();
    {
        const QSignalBlocker block(&box_);
        box_.clear();
        box_.lineEdit()->setText(text);
    }
    box_.itemIndex_ = -1;
    box_.showSelection();
}

void TComboItems::Add(const QString& line) {
    // The first item of an empty list becomes Qt's current one and would
    // replace the text.
    const QString text = box_.Text();
    {
        const QSignalBlocker block(&box_);
        box_.addItem(line);
        box_.lineEdit()->setText(text);
    }
    box_.showSelection();
}

// ---- list box

TListBox::TListBox(QWidget* parent) : QListWidget(parent) {}

int TListBox::ItemIndex() const {
    const int row = currentRow();
    return row >= 0 && item(row)->isSelected() ? row : -1;
}

void TListBox::SetItemIndex(int index) {
    if (index < 0 || index >= count()) {
        clearSelection();
        setCurrentRow(-1);
        return;
    }
    setCurrentRow(index);
}

std::optional<QString> TListBox::Selected() const {
    const int row = ItemIndex();
    if (row < 0) return std::nullopt;
    return item(row)->text();
}

void TListBox::mouseDoubleClickEvent(QMouseEvent* event) {
    QListWidget::mouseDoubleClickEvent(event);
    emit dblClicked();
}

int TListItems::Count() const { return box_.count(); }
QString TListItems::Get(int index) const { return box_.item(index) ? box_.item(index)->text() : QString(); }
void TListItems::Clear() { box_.clear(); }
void TListItems::Add(const QString& line) { box_.addItem(line); }

// ---- tool bar, image, tabs

TToolBar::TToolBar(QWidget* parent) : QFrame(parent) { setAutoFillBackground(true); }

void TImage::SetPicture(const QPixmap& p) {
    picture_ = p;
    update();
}

QRect TImage::PictureRect() const {
    if (picture_.isNull()) return {};
    QSize size = picture_.size().scaled(this->size(), Qt::KeepAspectRatio);
    QRect r(QPoint(0, 0), size);
    r.moveCenter(rect().center());
    return r;
}

void TImage::paintEvent(QPaintEvent*) {
    if (picture_.isNull()) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawPixmap(PictureRect(), picture_);
}

TTabControl::TTabControl(QWidget* parent) : QTabWidget(parent) {
    setDocumentMode(true);
    tabBar()->setExpanding(true);
    restyle();
}

void TTabControl::SetTabHeight(int h) {
    tabHeight_ = h;
    restyle();
}

void TTabControl::resizeEvent(QResizeEvent* event) {
    restyle();
    QTabWidget::resizeEvent(event);
}

void TTabControl::tabInserted(int index) {
    QTabWidget::tabInserted(index);
    restyle();
}

void TTabControl::restyle() {
    // The tabs share the full width; the last one takes what the division leaves.
    const int n = std::max(1, count());
    const int each = width() / n;
    const int last = width() - each * (n - 1);
    tabBar()->setStyleSheet(
        QStringLiteral("QTabBar::tab { height: %1px; width: %2px; margin: 0; padding: 0; border: 0;"
                       " background: palette(button); }"
                       "QTabBar::tab:last { width: %3px; }"
                       "QTabBar::tab:selected { background: palette(base); font-weight: bold; }")
            .arg(tabHeight_)
            .arg(each)
            .arg(last));
}

// ---- open-file dialog

namespace {
std::function<std::optional<QString>(const TOpenDialog&)>& openDialogSource() {
    static std::function<std::optional<QString>(const TOpenDialog&)> source;
    return source;
}
}  // namespace

void SetOpenDialogSource(std::function<std::optional<QString>(const TOpenDialog&)> source) {
    openDialogSource() = std::move(source);
}

TOpenDialog::TOpenDialog(QWidget* parent) : QWidget(parent) { QWidget::setVisible(false); }

void TOpenDialog::setVisible(bool) { QWidget::setVisible(false); }

QString TOpenDialog::QtFilter() const {
    const QStringList parts = filter_.split(QLatin1Char('|'));
    QStringList choices;
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        QString patterns = parts[i + 1];
        patterns.replace(QLatin1Char(';'), QLatin1Char(' '));
        // "*.*" means every file, also those without a dot.
        if (patterns == QLatin1String("*.*")) patterns = QStringLiteral("*");
        choices << QStringLiteral("%1 (%2)").arg(parts[i], patterns);
    }
    return choices.join(QStringLiteral(";;"));
}

bool TOpenDialog::Execute() {
    std::optional<QString> chosen;
    if (const auto& source = openDialogSource()) {
        chosen = source(*this);
    } else {
        const QString path = QFileDialog::getOpenFileName(window(), QString(), QString(), QtFilter());
        if (!path.isEmpty()) chosen = path;
    }
    if (!chosen) return false;
    fileName_ = *chosen;
    return true;
}

}  // namespace framework
