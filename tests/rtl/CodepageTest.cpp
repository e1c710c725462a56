/*
 * Checks that rtl::DecodeAnsi turns each byte into exactly one UTF-16 character. Named table rows
 * cover control bytes, plain text, the 0x80–0x9F range and Latin-1. A sweep over all 256 byte
 * values then shows that only bytes 0x80 to 0x9F change their code, except five undefined bytes
 * that keep theirs.
 */
#include "rtl/Codepage.h"

#include <gtest/gtest.h>

namespace {

// Parameters show by name in test listings.
template <class Param>
    requires requires(Param p) { p.name; }
// Any parameter type with a name member prints as that name, so parameterized cases show readable
// names in failure output.
void PrintTo(const Param& p, std::ostream* os) {
    *os << p.name;
}

struct Decoding {
    const char* name;
    QByteArray bytes;
    std::u16string text;
};

class DecodeAnsi : public testing::TestWithParam<Decoding> {};

TEST_P(DecodeAnsi, GivesOneCharacterPerByte) {
    // The decoded result is compared as a std::u16string, so an embedded NUL or a control
    // character is compared exactly.
    EXPECT_EQ(rtl::DecodeAnsi(GetParam().bytes).toStdU16String(), GetParam().text);
}

const Decoding kDecodings[] = {
    {"Empty", QByteArray(), u""},
    {"Ack", QByteArray("\x06", 1), u"\u0006"},
    {"Nak", QByteArray("\x15", 1), u"\u0015"},
    {"Nul", QByteArray("\x00", 1), std::u16string(1, u'\0')},
    {"ResetAnswer", QByteArray("Resetting...\r\n"), u"Resetting...\r\n"},
    {"Euro", QByteArray("\x80", 1), u"\u20AC"},
    {"CodePageCharacters", QByteArray("\x82\x8A\x99\x9F", 4), u"\u201A\u0160\u2122\u0178"},
    {"LatinOne", QByteArray("\xA0\xE9\xFF", 3), u"\u00A0\u00E9\u00FF"},
    {"UndefinedKeepTheirCodes", QByteArray("\x81\x8D\x8F\x90\x9D", 5), u"\u0081\u008D\u008F\u0090\u009D"},
    {"UndefinedTwiceInARow", QByteArray("\x81\x81", 2), u"\u0081\u0081"},
    {"UndefinedBeforeAck", QByteArray("\x8D\x06", 2), u"\u008D\u0006"},
};

// Each case is named after its name field, for example
// "Bytes/DecodeAnsi.GivesOneCharacterPerByte/Euro".
INSTANTIATE_TEST_SUITE_P(Bytes, DecodeAnsi, testing::ValuesIn(kDecodings),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DecodeAnsiAllBytes, OnlyTheHighControlRangeChangesCodes) {
    QByteArray all;
    for (int b = 0; b < 256; ++b) all.append(static_cast<char>(b));
    const QString text = rtl::DecodeAnsi(all);
    // A size of 256 shows that no byte is dropped or expanded into more than one character.
    ASSERT_EQ(text.size(), 256);
    for (int b = 0; b < 256; ++b) {
        // A byte is expected to change only inside 0x80 to 0x9F and outside the five undefined
        // bytes. Byte 0x80 changes, as the Euro row shows; bytes 0x81 and 0xA0 keep their codes.
        const bool remapped = b >= 0x80 && b < 0xA0 && b != 0x81 && b != 0x8D && b != 0x8F && b != 0x90 && b != 0x9D;
        EXPECT_EQ(text[b].unicode() == b, !remapped) << "byte " << b;
    }
}

}  // namespace
