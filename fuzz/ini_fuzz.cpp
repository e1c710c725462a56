// Fuzz target of the configuration file's parser and writer.
//
// Any bytes: parsing either succeeds or raises EEncodingError, nothing else.
// What it yields equals the reading rules applied plainly, line by line, and
// reads give the last line of a key. A parsed file, written and parsed again, must give the same sections,
// lines and values, and writing that again the same bytes. A value that
// parsing produced, stored with WriteString, must be read back after a
// write and a new parse, with every other key unchanged.

#include "rtl/IniFiles.h"
#include "rtl/SysUtils.h"

#include <QByteArray>
#include <QString>
#include <QList>
#include <QStringDecoder>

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


const QString kAbsent = QStringLiteral("\x01<absent>");

QStringView trimmed(QStringView s) {
    while (!s.isEmpty() && s.front().unicode() <= 0x20) s = s.mid(1);
    while (!s.isEmpty() && s.back().unicode() <= 0x20) s.chop(1);
    return s;
}

// The reading rules applied plainly, every line copied, for a text that parses.
std::vector<TIniContent::Section> plainRead(const QByteArray& bytes) {
    QString text;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.constData());
    if (bytes.size() >= 2 && ((p[0] == 0xFF && p[1] == 0xFE) || (p[0] == 0xFE && p[1] == 0xFF))) {
        for (qsizetype i = 2; i + 1 < bytes.size(); i += 2)
            text += QChar(p[0] == 0xFE ? char16_t((p[i] << 8) | p[i + 1]) : char16_t((p[i + 1] << 8) | p[i]));
    } else {
        const qsizetype mark = bytes.startsWith("\xEF\xBB\xBF") ? 3 : 0;
        QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
        text = utf8(QByteArrayView(bytes).sliced(mark));
    }
    std::vector<TIniContent::Section> sections;
    TIniContent::Section* current = nullptr;
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n")).replace(QLatin1Char('\r'), QLatin1Char('\n'));
    for (const QStringView raw : QStringView(text).split(QLatin1Char('\n'))) {
        const QStringView line = trimmed(raw);
        if (line.isEmpty() || line.front() == QLatin1Char(';')) continue;
        if (line.size() >= 2 && line.front() == QLatin1Char('[') && line.back() == QLatin1Char(']')) {
            const QString name = trimmed(line.mid(1, line.size() - 2)).toString();
            current = nullptr;
            for (auto& s : sections)
                if (s.name.toUpper() == name.toUpper()) current = &s;
            if (!current) current = &sections.emplace_back(TIniContent::Section{name, {}});
        } else if (current) {
            const qsizetype eq = line.indexOf(QLatin1Char('='));
            if (eq < 0)
                current->lines.push_back({line.toString(), QString(), false});
            else
                current->lines.push_back({trimmed(line.left(eq)).toString(), trimmed(line.mid(eq + 1)).toString(), true});
        }
    }
    return sections;
}

void sameSections(const std::vector<TIniContent::Section>& as, const std::vector<TIniContent::Section>& bs) {
    check(as.size() == bs.size(), "section count differs");
    for (size_t i = 0; i < as.size(); ++i) {
        check(as[i].name == bs[i].name, "section name differs");
        check(as[i].lines.size() == bs[i].lines.size(), "line count differs");
        for (size_t k = 0; k < as[i].lines.size(); ++k) {
            const auto& la = as[i].lines[k];
            const auto& lb = bs[i].lines[k];
            check(la.key == lb.key && la.hasValue == lb.hasValue && la.value == lb.value, "line differs");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    TIniContent first;
    try {
        first = TIniContent::Parse(bytes);
    } catch (const rtl::EEncodingError&) {
        return 0;  // invalid UTF-8: the one failure a parse may have
    }

    // The same sections and lines as the plain reading, and a read of every
    // key gives its last line.
    const auto sections = first.Sections();
    sameSections(sections, plainRead(bytes));
    for (const auto& s : sections)
        for (const auto& l : s.lines) {
            const QString key = l.key.toUpper();
            const TIniContent::Line* last = nullptr;
            for (const auto& m : s.lines)
                if (m.key.toUpper() == key) last = &m;
            check(first.ReadString(s.name, l.key, kAbsent) == (last->hasValue ? last->value : kAbsent),
                  "a read does not give the key's last line");
        }
    (void)first.ReadString(QStringLiteral("DOSER"), QStringLiteral("COM"), kAbsent);
    (void)first.ReadString(QString(), QString(), kAbsent);

    // Written and parsed again: the same content, and a fixed point.
    const QByteArray out = first.Serialize();
    const TIniContent second = reparse(out);
    check(second.Encoding() == written(first.Encoding()), "encoding changed");
    sameSections(sections, second.Sections());
    check(second.Serialize() == out, "second write differs from the first");
    for (const auto& s : sections)
        for (const auto& l : s.lines)
            check(first.ReadString(s.name, l.key, kAbsent) == second.ReadString(s.name, l.key, kAbsent),
                  "a read differs after the round trip");

    // A write of a value that parsing produced (so trimmed and on one line).
    QString value = QStringLiteral("/dev/cu.fuzz");
    for (const auto& s : sections)
        for (const auto& l : s.lines)
            if (l.hasValue) value = l.value;
    TIniContent changed = first;
    changed.WriteString(QStringLiteral("DOSER"), QStringLiteral("COM"), value);
    const TIniContent third = reparse(changed.Serialize());
    check(third.ReadString(QStringLiteral("doser"), QStringLiteral("com"), kAbsent) == value,
          "written value not read back");
    sameSections(changed.Sections(), third.Sections());
    const QString doser = QStringLiteral("DOSER").toUpper();
    const QString com = QStringLiteral("COM").toUpper();
    for (const auto& s : sections)
        for (const auto& l : s.lines) {
            if (s.name.toUpper() == doser && l.key.toUpper() == com) continue;
            check(first.ReadString(s.name, l.key, kAbsent) == third.ReadString(s.name, l.key, kAbsent),
                  "a write changed another key");
        }
    return 0;
}
