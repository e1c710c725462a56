#pragma once
// The progress bar: a silver bar with a dark grey outline, filled green up
// to its value. A value outside the range is ignored.

#include <QColor>
#include <QWidget>

namespace framework {

class TTrackBar : public QWidget {
    Q_OBJECT
public:
    static inline const QColor kBody{192, 192, 192};    // silver
    static inline const QColor kOutline{169, 169, 169}; // dark grey
    static inline const QColor kFill{0, 128, 0};        // green

    explicit TTrackBar(QWidget* parent = nullptr);

    float Minimum() const { return min_; }
    float Maximum() const { return max_; }
    float Value() const { return value_; }
    // A new minimum above the value pulls the value up with it.
    void SetMinimum(float x);
    // A new maximum below the value pulls the value down with it.
    void SetMaximum(float x);
    // Ignored when outside Minimum..Maximum; both ends are allowed.
    void SetValue(float x);

    // Width of the green stretch for a bar of the given inner width.
    int FilledWidth(int innerWidth) const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    float min_ = 0;
    float max_ = 100;
    float value_ = 0;
};

}  // namespace framework
