/*
 * Draws a progress bar filled in proportion to value_ within min_..max_. The setters keep value_
 * inside that range and only schedule a repaint. paintEvent then asks FilledWidth how much of the
 * inner rectangle to fill.
 */
#include "framework/TrackBar.h"

#include <QPainter>

#include <cmath>

namespace framework {

TTrackBar::TTrackBar(QWidget* parent) : QWidget(parent) {
    // Only the program moves it.
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_OpaquePaintEvent, false);
}

void TTrackBar::SetMinimum(float x) {
    if (x == min_) return;
    min_ = x;
    if (x > value_) value_ = x;
    update();
}

void TTrackBar::SetMaximum(float x) {
    if (x == max_) return;
    max_ = x;
    if (x < value_) value_ = x;
    update();
}

void TTrackBar::SetValue(float x) {
    if (x == value_ || x < min_ || x > max_) return;
    value_ = x;
    // Only marks the bar for redrawing: an upload sets it once per byte.
    update();
}

int TTrackBar::FilledWidth(int innerWidth) const {
    // An empty or inverted range fills nothing, which also avoids dividing by zero.
    if (!(max_ > min_)) return 0;
    // For example, with a range of 0..100, a value of 25 and an inner width of 98, the share is
    // 0.25, and lround turns 24.5 into 25 pixels.
    const double share = std::clamp((static_cast<double>(value_) - min_) / (static_cast<double>(max_) - min_), 0.0, 1.0);
    return static_cast<int>(std::lround(share * innerWidth));
}

void TTrackBar::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const QRect outer = rect().adjusted(0, 0, -1, -1);
    p.setPen(kOutline);
    p.setBrush(kBody);
    p.drawRect(outer);
    const QRect inner = outer.adjusted(1, 1, 0, 0);
    const int filled = FilledWidth(inner.width());
    if (filled > 0) p.fillRect(QRect(inner.left(), inner.top(), filled, inner.height()), kFill);
}

}  // namespace framework
