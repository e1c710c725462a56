#pragma once
// Received 8-bit text to 16-bit text.

#include <QByteArray>
#include <QString>

namespace rtl {

// Decodes by Windows code page 1252, whatever the user's locale: every byte
// gives exactly one character, in order. 0x00-0x7F and 0xA0-0xFF keep
// their codes, 0x80-0x9F become the code page's characters, and the five
// bytes it leaves undefined (0x81 0x8D 0x8F 0x90 0x9D) keep their codes.
QString DecodeAnsi(const QByteArray& bytes);

}  // namespace rtl
