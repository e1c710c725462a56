/*
 * Supplies googletest PrintTo overloads for QString, QStringList, QColor, QSize and QRect, so
 * failed assertions show their values. The list printer reuses the QString one, so a list prints
 * as {"a", "b"}.
 */
#pragma once
// Readable failure messages for Qt values.

#include <QColor>
#include <QRect>
#include <QSize>
#include <QString>
#include <QStringList>

#include <ostream>

// The quotes keep an empty string visible as "".
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

inline void PrintTo(const QStringList& list, std::ostream* os) {
    *os << '{';
    for (qsizetype i = 0; i < list.size(); ++i) {
        if (i > 0) *os << ", ";
        PrintTo(list[i], os);
    }
    *os << '}';
}

// Prints integer channels 0 to 255; opaque red prints as rgba(255, 0, 0, 255).
inline void PrintTo(const QColor& c, std::ostream* os) {
    *os << "rgba(" << c.red() << ", " << c.green() << ", " << c.blue() << ", " << c.alpha() << ")";
}

inline void PrintTo(const QSize& s, std::ostream* os) { *os << s.width() << 'x' << s.height(); }

// Prints position then size; QRect(1, 2, 30, 40) prints as (1, 2, 30x40).
inline void PrintTo(const QRect& r, std::ostream* os) {
    *os << '(' << r.x() << ", " << r.y() << ", " << r.width() << 'x' << r.height() << ')';
}
