#pragma once
// The controls the stored layouts are made of, as thin classes over Qt
// widgets with the operations the program's units call.

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QListWidget>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStringList>
#include <QTabWidget>

#include <functional>
#include <optional>

namespace framework {

// An ordered list of text lines owned by a control.
class TStrings {
public:
    virtual ~TStrings() = default;
    virtual int Count() const = 0;
    virtual QString Get(int index) const = 0;
    virtual void Clear() = 0;
    virtual void Add(const QString& line) = 0;
    QString operator[](int index) const { return Get(index); }
};

class TLabel : public QLabel {
    Q_OBJECT
public:
    using QLabel::QLabel;
    QString Text() const { return text(); }
    void SetText(const QString& t) { setText(t); }
};

class TButton : public QPushButton {
    Q_OBJECT
public:
    explicit TButton(QWidget* parent = nullptr);
    bool Enabled() const { return isEnabled(); }
    void SetEnabled(bool on) { setEnabled(on); }
};

// A push button with rounded corners and all four sides drawn.
class TCornerButton : public TButton {
    Q_OBJECT
    Q_PROPERTY(int xRadius READ XRadius WRITE SetXRadius)
    Q_PROPERTY(int yRadius READ YRadius WRITE SetYRadius)
public:
    explicit TCornerButton(QWidget* parent = nullptr);
    int XRadius() const { return xRadius_; }
    int YRadius() const { return yRadius_; }
    void SetXRadius(int r);
    void SetYRadius(int r);

private:
    void restyle();
    int xRadius_ = 3;
    int yRadius_ = 3;
};

class TCheckBox : public QCheckBox {
    Q_OBJECT
public:
    using QCheckBox::QCheckBox;
    bool IsChecked() const { return isChecked(); }
};

class TMemo;

class TMemoLines : public TStrings {
public:
    explicit TMemoLines(TMemo& memo) : memo_(memo) {}
    int Count() const override;
    QString Get(int index) const override;
    void Clear() override;
    // Appends the text as one line, also when it holds line breaks.
    void Add(const QString& line) override;
    void SetText(const QString& text);

private:
    TMemo& memo_;
};

// The read-only log. Its lines are kept apart from the document shown, so
// a line holding a carriage return stays one line.
class TMemo : public QPlainTextEdit {
    Q_OBJECT
public:
    explicit TMemo(QWidget* parent = nullptr);
    TMemoLines& Lines() { return linesApi_; }
    // Every line, separated by a line feed, with no break after the last.
    QString Text() const;
    // Replaces the lines by the pieces cut at CR, LF and CR LF.
    void SetText(const QString& text);

private:
    friend class TMemoLines;
    static QStringList split(const QString& text);
    void render();
    QStringList lines_;
    TMemoLines linesApi_{*this};
};

class TComboEdit;

class TComboItems : public TStrings {
public:
    explicit TComboItems(TComboEdit& box) : box_(box) {}
    int Count() const override;
    QString Get(int index) const override;
    void Clear() override;
    void Add(const QString& line) override;

private:
    TComboEdit& box_;
};

// An editable combo box. The selected item follows the text whenever the
// text is committed (set by the program, Return, focus leaving): the first
// exact match, else the first match ignoring letter case, else none; the
// text itself stays as it is.
class TComboEdit : public QComboBox {
    Q_OBJECT
public:
    explicit TComboEdit(QWidget* parent = nullptr);
    TComboItems& Items() { return itemsApi_; }
    QString Text() const;
    void SetText(const QString& text);
    int ItemIndex() const { return itemIndex_; }
    // Kept within -1 and Count - 1; a new item copies its text into the box.
    void SetItemIndex(int index);
    // The drop-down list grows to its longest entry; the box keeps its size.
    void showPopup() override;

protected:
    // The line edit's focus proxy is the box itself, so typed keys and the
    // loss of focus arrive here, not at the line edit's filter.
    void keyPressEvent(QKeyEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    friend class TComboItems;
    void commit();
    void showSelection();
    int itemIndex_ = -1;
    TComboItems itemsApi_{*this};
};

class TListBox;

class TListItems : public TStrings {
public:
    explicit TListItems(TListBox& box) : box_(box) {}
    int Count() const override;
    QString Get(int index) const override;
    void Clear() override;
    void Add(const QString& line) override;

private:
    TListBox& box_;
};

class TListBox : public QListWidget {
    Q_OBJECT
public:
    explicit TListBox(QWidget* parent = nullptr);
    TListItems& Items() { return itemsApi_; }
    // Position of the selected item, -1 when none is selected.
    int ItemIndex() const;
    void SetItemIndex(int index);
    // Text of the selected item; nothing when none is selected.
    std::optional<QString> Selected() const;

signals:
    void dblClicked();

protected:
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    TListItems itemsApi_{*this};
};

class TToolBar : public QFrame {
    Q_OBJECT
public:
    explicit TToolBar(QWidget* parent = nullptr);
};

// A picture drawn scaled to fit its box, keeping its proportions, centred.
class TImage : public QWidget {
    Q_OBJECT
    Q_PROPERTY(QPixmap picture READ Picture WRITE SetPicture)
public:
    using QWidget::QWidget;
    const QPixmap& Picture() const { return picture_; }
    void SetPicture(const QPixmap& p);
    QRect PictureRect() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QPixmap picture_;
};

class TTabItem : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;
};

// Tabs along the top edge that share the full width.
class TTabControl : public QTabWidget {
    Q_OBJECT
    Q_PROPERTY(int tabHeight READ TabHeight WRITE SetTabHeight)
public:
    explicit TTabControl(QWidget* parent = nullptr);
    int TabHeight() const { return tabHeight_; }
    void SetTabHeight(int h);
    void SetActiveTab(QWidget* tab) { setCurrentWidget(tab); }
    QWidget* ActiveTab() const { return currentWidget(); }

protected:
    void resizeEvent(QResizeEvent* event) override;
    void tabInserted(int index) override;

private:
    void restyle();
    int tabHeight_ = 49;
};

// The open-file dialog. It sits in the stored layout to carry its filter,
// but is never drawn.
class TOpenDialog : public QWidget {
    Q_OBJECT
    Q_PROPERTY(QString filter READ Filter WRITE SetFilter)
    Q_PROPERTY(QString defaultExt READ DefaultExt WRITE SetDefaultExt)
public:
    explicit TOpenDialog(QWidget* parent = nullptr);
    void setVisible(bool) override;

    QString Filter() const { return filter_; }
    void SetFilter(const QString& f) { filter_ = f; }
    QString DefaultExt() const { return defaultExt_; }
    void SetDefaultExt(const QString& e) { defaultExt_ = e; }
    // The filter in Qt's form: "Name (patterns);;Name (patterns)".
    QString QtFilter() const;

    // Shows the dialog; true when a file was confirmed.
    bool Execute();
    QString FileName() const { return fileName_; }

private:
    QString filter_;
    QString defaultExt_;
    QString fileName_;
};

// Answers every open-file dialog instead of a person (for tests): the chosen
// path, or nothing for Cancel. An empty function restores the real dialog.
void SetOpenDialogSource(std::function<std::optional<QString>(const TOpenDialog&)> source);

}  // namespace framework
