// Fuzz target of the configuration file's parser and writer.
//
// Any bytes: parsing either succeeds or raises EEncodingError, nothing else.
// A parsed file, written and parsed again, must give the same sections,
// lines and values, and writing that again the same bytes. A value that
// parsing produced, stored with WriteString, must be read back after a
// write and a new parse, with every other key unchanged.

#include "rtl/IniFiles.h"
#include "rtl/SysUtils.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

using rtl::TIniContent;
using rtl::TIniEncoding;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "ini_fuzz: %s\n", what);
    std::abort();
}

void check(bool ok, const char* what) {
    if (!ok) fail(what);
}

// The encoding a written file is in.
TIniEncoding written(TIniEncoding e) {
    return (e == TIniEncoding::UTF16LE || e == TIniEncoding::UTF16BE) ? e : TIniEncoding::UTF8BOM;
}

TIniContent reparse(const QByteArray& bytes) {
    try {
        return TIniContent::Parse(bytes);
    } catch (const rtl::Exception&) {
        fail("a written file does not parse");
    }
}

void sameContent(const TIniContent& a, const TIniContent& b) {
    check(a.Sections().size() == b.Sections().size(), "section count changed");
    for (size_t i = 0; i < a.Sections().size(); ++i) {
        const auto& sa = a.Sections()[i];
        const auto& sb = b.Sections()[i];
        check(sa.name == sb.name, "section name changed");
        check(sa.lines.size() == sb.lines.size(), "line count changed");
        for (size_t k = 0; k < sa.lines.size(); ++k) {
            check(sa.lines[k].key == sb.lines[k].key, "key changed");
            check(sa.lines[k].hasValue == sb.lines[k].hasValue, "key lost or gained its value");
            check(sa.lines[k].value == sb.lines[k].value, "value changed");
        }
    }
}

const QString kAbsent = QStringLiteral("\x01<absent>");

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    TIniContent first;
    try {
        first = TIniContent::Parse(bytes);
    } catch (const rtl::EEncodingError&) {
        return 0;  // invalid UTF-8: the one failure a parse may have
    }

    // Reads of the program's key and of every key met.
    (void)first.ReadString(QStringLiteral("DOSER"), QStringLiteral("COM"), kAbsent);
    (void)first.ReadString(QString(), QString(), kAbsent);

    // Written and parsed again: the same content, and a fixed point.
    const QByteArray out = first.Serialize();
    const TIniContent second = reparse(out);
    check(second.Encoding() == written(first.Encoding()), "encoding changed");
    sameContent(first, second);
    check(second.Serialize() == out, "second write differs from the first");
    for (const auto& s : first.Sections())
        for (const auto& l : s.lines)
            check(first.ReadString(s.name, l.key, kAbsent) == second.ReadString(s.name, l.key, kAbsent),
                  "a read differs after the round trip");

    // A write of a value that parsing produced (so trimmed and on one line).
    QString value = QStringLiteral("/dev/cu.fuzz");
    for (const auto& s : first.Sections())
        for (const auto& l : s.lines)
            if (l.hasValue) value = l.value;
    TIniContent changed = first;
    changed.WriteString(QStringLiteral("DOSER"), QStringLiteral("COM"), value);
    const TIniContent third = reparse(changed.Serialize());
    check(third.ReadString(QStringLiteral("doser"), QStringLiteral("com"), kAbsent) == value,
          "written value not read back");
    const QString doser = QStringLiteral("DOSER").toUpper();
    const QString com = QStringLiteral("COM").toUpper();
    for (const auto& s : first.Sections())
        for (const auto& l : s.lines) {
            if (s.upperName == doser && l.upperKey == com) continue;
            check(first.ReadString(s.name, l.key, kAbsent) == third.ReadString(s.name, l.key, kAbsent),
                  "a write changed another key");
        }
    return 0;
}
