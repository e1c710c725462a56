// The configuration file: what a read yields, the exact bytes of a written
// file, and writes that fail; and, with the port list, where a sandbox
// refuses faccessat2.

#include "rtl/IniFiles.h"
#include "rtl/IOUtils.h"
#include "rtl/SysUtils.h"
#include "support/Child.h"
#include "support/Refuse.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <QString>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <functional>
#include <optional>
#include <pwd.h>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

using rtl::TIniContent;
using rtl::TIniEncoding;
using rtl::TIniFile;
using testsupport::readFile;
using testsupport::TempDir;
using namespace std::string_literals;

// Prints QString values in quotes in gtest failure messages, instead of as raw bytes.
void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace {

// The fallback passed to ReadString. A case that expects the default compares against this same
// value.
const QString kDeviceDefault = QStringLiteral("/dev/tty.OndrixDoser-SPPDev");
// The exact Message() text expected from EEncodingError when the UTF-8 is invalid.
const char kNoMapping[] = "No mapping for the Unicode character exists in the target multi-byte code page";

// The fixture folder comes from ZELV_FIXTURES. When it is unset, the test fails but still builds a
// path, for example "./ini/com_value.ini", so the call that follows does not crash.
std::string fixture(const std::string& name) {
    const char* dir = std::getenv("ZELV_FIXTURES");
    if (!dir || !*dir) ADD_FAILURE() << "ZELV_FIXTURES is not set";
    return std::string(dir ? dir : ".") + "/ini/" + name;
}

QString q(const std::string& s) { return QString::fromStdString(s); }

// Writes the byte order mark and then each 16-bit code unit in the chosen byte order. For example
// '[' (0x005B) becomes 5B 00 in little-endian and 00 5B in big-endian.
std::string utf16(const std::u16string& text, bool bigEndian) {
    std::string out = bigEndian ? std::string("\xFE\xFF", 2) : std::string("\xFF\xFE", 2);
    for (char16_t u : text) {
        const char hi = char(u >> 8), lo = char(u & 0xFF);
        out += bigEndian ? hi : lo;
        out += bigEndian ? lo : hi;
    }
    return out;
}

// Lists a folder's entries without "." and "..". Writes compare this set with the one file they
// expect, to show that no side file was left. A folder that cannot be opened gives an empty set.
std::set<std::string> folderNames(const std::string& dir) {
    std::set<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.insert(e->d_name);
        ::closedir(d);
    }
    return names;
}

// Keeps only the permission bits. If stat fails, st stays zeroed and the result is 0.
mode_t modeOf(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// Lets a user without privileges reach the files of a test folder.
void openToAll(const TempDir& dir) { ::chmod(dir.path().c_str(), 0755); }

// A configuration file of the given mode in a home folder that anyone may
// write into, so that only the file's own mode can refuse a replace.
std::string configInOpenHome(const TempDir& dir, const std::string& bytes, mode_t mode) {
    // The test folder itself is opened to all users so that an unprivileged child can reach home
    // inside it.
    openToAll(dir);
    ::chmod(dir.mkdir("home").c_str(), 0777);
    // The mode is set after writing, so that mode is what a later replace must respect.
    const std::string path = dir.write("home/zelvdev.conf", bytes);
    ::chmod(path.c_str(), mode);
    return path;
}

// ---------------------------------------------------------------- reading

struct ReadCase {
    const char* fixture;
    // A present but empty string means the key exists with an empty value. That differs from
    // nullopt, where the default comes back.
    std::optional<const char*> com;  // nullopt: the default is used
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.fixture; }

class ConfigRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ConfigRead, YieldsTheValueOrTheDefault) {
    const ReadCase& c = GetParam();
    // The file is read when the object is constructed. A fresh object reports no change.
    TIniFile ini(q(fixture(c.fixture)));
    EXPECT_FALSE(ini.Modified());
    const QString got = ini.ReadString(QStringLiteral("DOSER"), QStringLiteral("COM"), kDeviceDefault);
    if (c.com)
        EXPECT_EQ(got.toStdString(), *c.com);
    else
        EXPECT_EQ(got, kDeviceDefault);
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, ConfigRead,
    ::testing::Values(ReadCase{"no_such_file.ini", std::nullopt},
                      ReadCase{"com_value.ini", "/dev/cu.usbserial-1"},
                      ReadCase{"com_empty.ini", ""},
                      ReadCase{"com_no_equals.ini", std::nullopt},
                      ReadCase{"case_and_blanks.ini", "/dev/cu.blank = x"},
                      ReadCase{"cr_line_ends.ini", "/dev/cu.cr"},
                      ReadCase{"crlf_line_ends.ini", "/dev/cu.crlf"},
                      ReadCase{"com_outside_section.ini", std::nullopt},
                      ReadCase{"com_twice.ini", "/dev/cu.second"},
                      ReadCase{"com_twice_last_bare.ini", std::nullopt},
                      ReadCase{"section_twice.ini", "/dev/cu.again"},
                      ReadCase{"comments_and_blank_lines.ini", "/dev/cu.real"},
                      ReadCase{"hash_lines.ini", "/dev/cu.hash-real"},
                      ReadCase{"bom_utf8.ini", "/dev/cu.bom"},
                      ReadCase{"utf16_le.ini", "/dev/cu.utf16le"},
                      ReadCase{"utf16_be.ini", "/dev/cu.utf16be"}),
    [](const ::testing::TestParamInfo<ReadCase>& info) {
        // The test name is the fixture name up to its first dot, so "com_value.ini" gives
        // "com_value".
        std::string name = info.param.fixture;
        name = name.substr(0, name.find('.'));
        return name;
    });

TEST(ConfigReadFixtures, EncodingIsTheOneRead) {
    // A missing file yields no encoding. Each other fixture reports the encoding detected from its
    // mark, and UTF8 when there is no mark.
    EXPECT_EQ(TIniFile(q(fixture("no_such_file.ini"))).Content().Encoding(), TIniEncoding::None);
    EXPECT_EQ(TIniFile(q(fixture("com_value.ini"))).Content().Encoding(), TIniEncoding::UTF8);
    EXPECT_EQ(TIniFile(q(fixture("bom_utf8.ini"))).Content().Encoding(), TIniEncoding::UTF8BOM);
    EXPECT_EQ(TIniFile(q(fixture("utf16_le.ini"))).Content().Encoding(), TIniEncoding::UTF16LE);
    EXPECT_EQ(TIniFile(q(fixture("utf16_be.ini"))).Content().Encoding(), TIniEncoding::UTF16BE);
}

TEST(ConfigReadFixtures, BomReadsLikeTheSameFileWithoutIt) {
    TempDir dir;
    // substr(3) drops the three-byte UTF-8 byte order mark, leaving the same text without it.
    const std::string plain = dir.write("plain.ini", readFile(fixture("bom_utf8.ini")).substr(3));
    TIniFile withMark(q(fixture("bom_utf8.ini")));
    TIniFile without(q(plain));
    // The two defaults differ, so the values can only match if both files really yield the same
    // value.
    EXPECT_EQ(withMark.ReadString("DOSER", "COM", "x"), without.ReadString("DOSER", "COM", "y"));
}

TEST(ConfigReadFixtures, InvalidUtf8FailsTheWholeRead) {
    // Invalid UTF-8 fails the whole read, whether or not a byte order mark comes first.
    for (const char* name : {"invalid_utf8.ini", "invalid_utf8_after_bom.ini"}) {
        SCOPED_TRACE(name);
        try {
            TIniFile ini(q(fixture(name)));
            ADD_FAILURE() << "no error raised";
        } catch (const rtl::EEncodingError& e) {
            EXPECT_EQ(e.Message().toStdString(), kNoMapping);
            EXPECT_STREQ(e.ClassName(), "EEncodingError");
        }
    }
}

TEST(ConfigReadFixtures, LetterCaseOfAllLettersIsIgnored) {
    TIniFile ini(q(fixture("unicode_case.ini")));
    // Case is ignored using full Unicode case mapping: "straße" matches "STRASSE", and "schlüssel"
    // matches "SCHLÜSSEL".
    EXPECT_EQ(ini.ReadString(QStringLiteral("STRASSE"), QStringLiteral("SCHLÜSSEL"), "-"), QStringLiteral("wert"));
    EXPECT_EQ(ini.ReadString(QStringLiteral("straße"), QStringLiteral("schlüssel"), "-"), QStringLiteral("wert"));
    // "STRASE", with one S, does not match, so the comparison is not loose prefix matching.
    EXPECT_EQ(ini.ReadString(QStringLiteral("STRASE"), QStringLiteral("SCHLÜSSEL"), "-"), QStringLiteral("-"));
}

TEST(ConfigReadFiles, FolderInPlaceOfTheFileReadsEmpty) {
    TempDir dir;
    // A folder at the file's path reads as empty content with no encoding and raises nothing.
    const std::string path = dir.mkdir("zelvdev.conf");
    TIniFile ini(q(path));
    EXPECT_EQ(ini.ReadString("DOSER", "COM", kDeviceDefault), kDeviceDefault);
    EXPECT_EQ(ini.Content().Encoding(), TIniEncoding::None);
}

TEST(ConfigReadFiles, DanglingLinkAndLinkToFolderReadEmpty) {
    TempDir dir;
    const std::string dangling = dir.file("dangling.conf");
    ASSERT_EQ(::symlink("nowhere/at/all", dangling.c_str()), 0);
    EXPECT_EQ(TIniFile(q(dangling)).ReadString("DOSER", "COM", "d"), QStringLiteral("d"));

    dir.mkdir("folder");
    const std::string toFolder = dir.file("folder.conf");
    ASSERT_EQ(::symlink("folder", toFolder.c_str()), 0);
    EXPECT_EQ(TIniFile(q(toFolder)).ReadString("DOSER", "COM", "d"), QStringLiteral("d"));

    // A link that points to itself also reads as empty, like a dangling link or a link to a
    // folder.
    const std::string loop = dir.file("loop.conf");
    ASSERT_EQ(::symlink("loop.conf", loop.c_str()), 0);
    EXPECT_EQ(TIniFile(q(loop)).ReadString("DOSER", "COM", "d"), QStringLiteral("d"));
}

TEST(ConfigReadFiles, LinkToFileIsFollowed) {
    TempDir dir;
    dir.write("real.conf", readFile(fixture("com_value.ini")));
    const std::string link = dir.file("zelvdev.conf");
    ASSERT_EQ(::symlink("real.conf", link.c_str()), 0);
    EXPECT_EQ(TIniFile(q(link)).ReadString("DOSER", "COM", "d"), QStringLiteral("/dev/cu.usbserial-1"));
}

TEST(ConfigReadFiles, FileThatCannotBeOpenedRaisesEFOpenError) {
    SKIP_WITHOUT_UNPRIVILEGED_CHILD();
    TempDir dir;
    openToAll(dir);
    const std::string path = dir.write("zelvdev.conf", readFile(fixture("com_value.ini")));
    // Mode 0000 stops the unprivileged child from reading, so the open fails with "Permission
    // denied" and is not treated as a missing file.
    ASSERT_EQ(::chmod(path.c_str(), 0000), 0);  // unreadable for the child, owner or not
    const std::string error = testsupport::errorInChild(
        [&] {
            TIniFile ini(q(path));
        },
        /*unprivileged=*/true);
    EXPECT_EQ(error, "EFOpenError|Cannot open file \"" + path + "\". Permission denied");
}

// ---------------------------------------------------------------- files that are not regular

// Kinds of file whose reading could wait for a writer or never end. Only
// read: no test writes through a link to a device.
struct SpecialCase {
    const char* name;
    // Each case builds its own special file, or a link to one, inside the temporary folder.
    std::string (*make)(const TempDir& dir);  // returns the configuration file's path
};

void PrintTo(const SpecialCase& c, std::ostream* os) { *os << c.name; }

std::string fifoAt(const std::string& path) {
    if (::mkfifo(path.c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo " << path;
    return path;
}

std::string linkTo(const TempDir& dir, const std::string& target) {
    const std::string path = dir.file("zelvdev.conf");
    if (::symlink(target.c_str(), path.c_str()) != 0) ADD_FAILURE() << "symlink " << path;
    return path;
}

std::string socketFileAt(const std::string& path) {
    // socketAt returns an empty string when it cannot bind, and that is recorded as a failure.
    if (testsupport::socketAt(path).empty()) ADD_FAILURE() << "bind " << path;
    return path;
}

const SpecialCase kSpecialFiles[] = {
    {"fifo", [](const TempDir& d) { return fifoAt(d.file("zelvdev.conf")); }},
    {"linkToFifo", [](const TempDir& d) { return linkTo(d, fifoAt(d.file("pipe"))); }},
    {"linkToDevZero", [](const TempDir& d) { return linkTo(d, "/dev/zero"); }},
    {"linkToDevNull", [](const TempDir& d) { return linkTo(d, "/dev/null"); }},
    {"socket", [](const TempDir& d) { return socketFileAt(d.file("zelvdev.conf")); }},
};

class ConfigReadSpecial : public ::testing::TestWithParam<SpecialCase> {};

TEST_P(ConfigReadSpecial, IsRefusedAtOnceNamingThePath) {
    TempDir dir;
    const std::string path = GetParam().make(dir);
    const std::string error = testsupport::errorInChild(
        [&] {
            ::alarm(5);  // a read that waits or never ends fails the test, not the suite
            TIniFile ini(q(path));
        },
        /*unprivileged=*/false);
    // Each kind, including links to /dev/zero and /dev/null, is refused with the same message and
    // is never read.
    EXPECT_EQ(error, "EFOpenError|Cannot open file \"" + path + "\". Not a regular file");
}

INSTANTIATE_TEST_SUITE_P(Kinds, ConfigReadSpecial, ::testing::ValuesIn(kSpecialFiles),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- the pure parser

TEST(IniContent, LinesBeforeTheFirstHeaderAreSkipped) {
    // Lines before the first header are dropped. The section keeps only "Y=1", so COM is not found
    // and the default comes back.
    auto c = TIniContent::Parse("COM=/dev/a\nX\n[DOSER]\nY=1\n");
    ASSERT_EQ(c.Sections().size(), 1u);
    EXPECT_EQ(c.Sections()[0].lines.size(), 1u);
    EXPECT_EQ(c.ReadString("DOSER", "COM", "d"), QStringLiteral("d"));
}

TEST(IniContent, EntriesKeysAndValues) {
    // A line splits at its first "=". A line without "=" is a bare key, trimmed of controls and
    // blanks: "\x01\tbare\x02  " becomes "bare". That gives six lines in order: "", "k", "bare",
    // "flag", "e", "#c".
    auto c = TIniContent::Parse("[S]\n=empty key\nk=a=b=c\n\x01\tbare\x02  \nflag\n e = \n#c=h\n");
    EXPECT_EQ(c.ReadString("S", "", "d"), QStringLiteral("empty key"));
    EXPECT_EQ(c.ReadString("S", "#C", "d"), QStringLiteral("h"));  // "#" begins no comment
    EXPECT_EQ(c.ReadString("S", "K", "d"), QStringLiteral("a=b=c"));
    // A bare key has no value, so ReadString returns the default rather than an empty string.
    EXPECT_EQ(c.ReadString("S", "bare", "d"), QStringLiteral("d"));
    EXPECT_EQ(c.ReadString("S", "e", "d"), QStringLiteral(""));
    ASSERT_EQ(c.Sections()[0].lines.size(), 6u);
    EXPECT_EQ(c.Sections()[0].lines[2].key, QStringLiteral("bare"));
    EXPECT_FALSE(c.Sections()[0].lines[2].hasValue);
}

TEST(IniContent, TrimsBlanksAndControlCharactersOnly) {
    // Both ends of a name, key and value are trimmed of bytes up to 0x20, including tab, vertical
    // tab, form feed, escape and NUL. So "[\x1f S \x01]" names the section "S".
    const std::string bytes = "[\x1f S \x01]\n\x0b COM \x0c= \x1b/dev/x\x7f \x00\n"s;
    auto c = TIniContent::Parse(QByteArray::fromStdString(bytes));
    EXPECT_EQ(c.Sections()[0].name, QStringLiteral("S"));
    // 0x7F is above 0x20 and stays.
    EXPECT_EQ(c.ReadString("s", "com", "d"), QStringLiteral("/dev/x\x7f"));
}

TEST(IniContent, HeadersNeedBothBrackets) {
    // A line is a header only if it starts with "[" and ends with "]". Then the inside is trimmed,
    // so "[ [x] ]" names "[x]". "[]" gives a section with an empty name.
    auto c = TIniContent::Parse("[A]\n[\nB]\n[]\nk=v\n[ [x] ]\ny=1\n");
    ASSERT_EQ(c.Sections().size(), 3u);
    EXPECT_EQ(c.Sections()[0].name, QStringLiteral("A"));
    EXPECT_EQ(c.Sections()[0].lines.size(), 2u);  // "[" and "B]" are keys
    EXPECT_EQ(c.Sections()[1].name, QStringLiteral(""));
    EXPECT_EQ(c.ReadString("", "k", "d"), QStringLiteral("v"));
    EXPECT_EQ(c.Sections()[2].name, QStringLiteral("[x]"));
    EXPECT_EQ(c.ReadString("[X]", "Y", "d"), QStringLiteral("1"));
}

TEST(IniContent, MixedLineEndsAreOneBreakEach) {
    // CR, LF and CRLF each end a line. The last line, with no break after it, is still read, which
    // gives four lines a to d.
    auto c = TIniContent::Parse("[S]\r\na=1\rb=2\nc=3\n\rd=4");
    EXPECT_EQ(c.Sections()[0].lines.size(), 4u);
    EXPECT_EQ(c.ReadString("S", "d", "-"), QStringLiteral("4"));
}

TEST(IniContent, InvalidUtf8Sequences) {
    // Each of these malformed UTF-8 sequences, placed inside a value, makes the whole parse throw.
    for (const char* bad : {"\x80", "\xC0\xAF", "\xC1\xBF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xE2\x82", "\xF4\x90\x80\x80",
                            "\xF5\x80\x80\x80", "\xFF", "\xE2\x28\xA1"}) {
        SCOPED_TRACE(testing::PrintToString(std::string(bad)));
        EXPECT_THROW(TIniContent::Parse(QByteArray("[S]\nk=") + bad + "\n"), rtl::EEncodingError);
    }
    // Cut off at the very end of the file, where no byte follows to show it.
    for (const char* cut : {"[S]\nk=v\xE2\x82", "[S]\n\xF0\x9F\x98", "\xC3", "\xEF\xBB\xBF[S]\nk=\xE2"}) {
        SCOPED_TRACE(testing::PrintToString(std::string(cut)));
        EXPECT_THROW(TIniContent::Parse(QByteArray(cut)), rtl::EEncodingError);
    }
    // Valid two-, three- and four-byte sequences decode unchanged.
    auto c = TIniContent::Parse("[S]\nk=\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\n");
    EXPECT_EQ(c.ReadString("S", "k", "-"), QString::fromUtf8("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"));
}

TEST(IniContent, Utf16OddLastByteIsDropped) {
    // utf16 gives an even number of bytes. The extra "x" makes the count odd, and that last lone
    // byte is ignored.
    std::string bytes = utf16(u"[S]\nk=v\n", false) + "x";
    auto c = TIniContent::Parse(QByteArray::fromStdString(bytes));
    EXPECT_EQ(c.ReadString("S", "k", "-"), QStringLiteral("v"));
}

TEST(IniContent, WriteStringKeepsStoredSpellingAndOrder) {
    // The write changes the last matching line, "com=b", and keeps its spelling. The earlier
    // "Com=a" stays. Serialize adds the UTF-8 mark and a blank line after each section.
    auto c = TIniContent::Parse("[Doser]\nCom=a\nX=1\ncom=b\n");
    c.WriteString("DOSER", "COM", "c");
    EXPECT_EQ(c.ReadString("doser", "com", "-"), QStringLiteral("c"));
    EXPECT_EQ(c.Serialize(), QByteArray("\xEF\xBB\xBF[Doser]\nCom=a\nX=1\ncom=c\n\n"));
}

TEST(IniContent, SectionsMetAgainCollectTheirLinesInOrder) {
    const struct {
        const char* text;
        const char* written;
    } cases[] = {
        {"[A]\na=1\n[B]\nb=1\n[a]\na=2\n[b]\n[A]\n[B]\nb=2\n", "[A]\na=1\na=2\n\n[B]\nb=1\nb=2\n\n"},
        {"x=0\n[A]\n[A]\n[ a ]\nk\n;c\n[B]\n[A]\nv=1", "[A]\nk\nv=1\n\n[B]\n\n"},
        {"[A]\r\n[B]\rb\n[A]\na\r[C]\n[B]\n[C]\nc\n", "[A]\na\n\n[B]\nb\n\n[C]\nc\n\n"},
        // Names equal upper-cased, one of them ASCII: "SS", "S".
        {"[Straße]\na=1\n[x]\n[STRASSE]\nb=2\n[ſ]\n[s]\nc\n", "[Straße]\na=1\nb=2\n\n[x]\n\n[ſ]\nc\n\n"},
    };
    // Every later header of a section, matched without regard to case, adds its lines to the first
    // one, in file order. Lines before any header and ";" comments are dropped. Empty sections
    // stay.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
        EXPECT_EQ(TIniContent::Parse(c.text).Serialize(), QByteArray("\xEF\xBB\xBF") + c.written);
    }
}

TEST(IniContent, WritesIntoASectionMetTwice) {
    auto c = TIniContent::Parse("[A]\na=1\n[B]\nb=1\n[A]\na=2\nz\n");
    // Section "a" and key "A" match "[A]" and its last "a" line, which came from the second "[A]"
    // and now sits after "a=1".
    c.WriteString("a", "A", "3");    // the last "a", in the second run
    // A new key goes after the section's last line, which here is the bare "z".
    c.WriteString("A", "new", "n");  // after every line of the section
    c.WriteString("A", "Z", "zz");   // a bare key gains its value
    c.WriteString("A", "NEW", "m");  // the line just added
    EXPECT_EQ(c.Serialize(), QByteArray("\xEF\xBB\xBF[A]\na=1\na=3\nz=zz\nnew=m\n\n[B]\nb=1\n\n"));
    EXPECT_EQ(c.ReadString("A", "a", "-"), QStringLiteral("3"));
    EXPECT_EQ(c.ReadString("A", "new", "-"), QStringLiteral("m"));
    EXPECT_EQ(c.ReadString("B", "b", "-"), QStringLiteral("1"));
    ASSERT_EQ(c.Sections().size(), 2u);
    // After the merge, section A has a, a, z and new, even though it was written in two separate
    // places.
    EXPECT_EQ(c.Sections()[0].lines.size(), 4u);
}

TEST(IniContent, LineBreaksAreRefusedAndChangeNothing) {
    const QString before = QStringLiteral("/dev/x");
    for (const char* lineBreak : {"\n", "\r", "\r\n"}) {
        const QString bad = "/dev/y" + QString::fromLatin1(lineBreak) + "[DOSER]";
        // A line break is tried in the value, in the key and in the section name. Each one must be
        // refused.
        const QString texts[][3] = {{"DOSER", "COM", bad}, {"DOSER", bad, "v"}, {bad, "COM", "v"}};
        for (const auto& t : texts) {
            SCOPED_TRACE(testing::PrintToString(t[0] + "|" + t[1] + "|" + t[2]));
            auto c = TIniContent::Parse("[DOSER]\nCOM=/dev/x\n");
            const QByteArray written = c.Serialize();
            try {
                c.WriteString(t[0], t[1], t[2]);
                ADD_FAILURE() << "no error raised";
            } catch (const rtl::EArgumentException& e) {
                EXPECT_EQ(e.Message(), QStringLiteral("A configuration entry cannot contain a line break"));
            }
            // A refused write leaves the content exactly as it was serialized before the attempt.
            EXPECT_EQ(c.Serialize(), written);
        }
    }
    // Constructing on a path that does not exist raises nothing. The refused write leaves Modified
    // false.
    TIniFile ini(QStringLiteral("/nonexistent/zelvdev.conf"));
    EXPECT_THROW(ini.WriteString("DOSER", "COM", "a\nb"), rtl::EArgumentException);
    EXPECT_FALSE(ini.Modified());
}

TEST(IniContent, EmptyContentIsJustTheMark) {
    EXPECT_EQ(TIniContent().Serialize(), QByteArray("\xEF\xBB\xBF"));
    // Empty content serializes as just the UTF-8 mark. A lone big-endian UTF-16 mark parses as
    // empty content, keeps that encoding, and writes back only its own mark.
    EXPECT_EQ(TIniContent::Parse("\xFE\xFF").Serialize(), QByteArray("\xFE\xFF"));
}

// ---------------------------------------------------------------- writing

TEST(ConfigWrite, NewFileExactBytesAndMode) {
    TempDir dir;
    const std::string path = dir.file("zelvdev.conf");
    // With umask 027, the expected mode 0640 is 0666 & ~027. The old mask is restored afterwards.
    const mode_t oldMask = ::umask(027);
    {
        TIniFile ini(q(path));
        EXPECT_FALSE(ini.Modified());
        ini.WriteString("DOSER", "COM", "/dev/x");
        EXPECT_TRUE(ini.Modified());
        // UpdateFile writes the file and clears Modified.
        ini.UpdateFile();
        EXPECT_FALSE(ini.Modified());
    }
    ::umask(oldMask);
    EXPECT_EQ(readFile(path), std::string("\xEF\xBB\xBF[DOSER]\nCOM=/dev/x\n\n"));
    EXPECT_EQ(modeOf(path), 0640u);
    // Only the configuration file remains, so no temporary file is left next to it.
    EXPECT_EQ(folderNames(dir.path()), std::set<std::string>{"zelvdev.conf"});
}

TEST(ConfigWrite, DestructorNeverWrites) {
    TempDir dir;
    const std::string path = dir.file("zelvdev.conf");
    {
        TIniFile ini(q(path));
        ini.WriteString("DOSER", "COM", "/dev/x");
    }
    // Changes that UpdateFile never saved are lost. Destroying the object creates no file.
    EXPECT_FALSE(testsupport::fileExists(path));
}

TEST(ConfigWrite, RewriteDropsCommentsAndKeepsTheRest) {
    TempDir dir;
    const std::string path = dir.write("zelvdev.conf", readFile(fixture("rewrite_mixed.ini")));
    // A mode that is not the default shows that rewriting keeps the existing file's permissions.
    ASSERT_EQ(::chmod(path.c_str(), 0604), 0);
    TIniFile ini(q(path));
    ini.WriteString("DOSER", "COM", "/dev/cu.new");  // existing key, stored as "Com"
    ini.WriteString("DOSER", "Baud", "19200");       // new key after the section's lines
    ini.WriteString("Extra", "k", "v=w");            // new section after the others
    ini.UpdateFile();
    // "Flag", a key without "=", stays a bare key; lines beginning with "#"
    // are no comments but an entry and a bare key.
    EXPECT_EQ(readFile(path), std::string("\xEF\xBB\xBF"
                                          "[General]\nLang=en\nFlag\n\n"
                                          "[DOSER]\n#COM=/dev/cu.hash\nCom=/dev/cu.new\n#note\nBaud=19200\n\n"
                                          "[Extra]\nk=v=w\n\n"));
    // The replaced file keeps mode 0604.
    EXPECT_EQ(modeOf(path), 0604u);
    EXPECT_EQ(folderNames(dir.path()), std::set<std::string>{"zelvdev.conf"});
}

TEST(ConfigWrite, KeyWithoutValueBecomesAnEntry) {
    TempDir dir;
    const std::string path = dir.write("zelvdev.conf", "[General]\nFlag\nLang=en\n[DOSER]\nCOM\n");
    TIniFile ini(q(path));
    // "general" and "FLAG" match "[General]" and "Flag" regardless of case. The stored spelling is
    // kept, and the bare key becomes "Flag=on".
    ini.WriteString("general", "FLAG", "on");
    ini.WriteString("DOSER", "COM", "");
    ini.UpdateFile();
    EXPECT_EQ(readFile(path), std::string("\xEF\xBB\xBF[General]\nFlag=on\nLang=en\n\n[DOSER]\nCOM=\n\n"));
    // An empty value written as "COM=" reads back as an empty string, not as the default.
    EXPECT_EQ(TIniFile(q(path)).ReadString("DOSER", "COM", "default"), QStringLiteral(""));
}

TEST(ConfigWrite, SameValueStillCountsAsAChange) {
    TempDir dir;
    // Writing the unchanged value still marks the content as changed, so UpdateFile rewrites the
    // file and drops the "; note" comment.
    const std::string path = dir.write("zelvdev.conf", "; note\n[DOSER]\nCOM=/dev/x\n");
    TIniFile ini(q(path));
    ini.WriteString("DOSER", "COM", "/dev/x");
    EXPECT_TRUE(ini.Modified());
    ini.UpdateFile();
    EXPECT_EQ(readFile(path), std::string("\xEF\xBB\xBF[DOSER]\nCOM=/dev/x\n\n"));
}

TEST(ConfigWrite, Utf16KeepsItsEncodingAndMark) {
    for (bool be : {false, true}) {
        SCOPED_TRACE(be ? "big-endian" : "little-endian");
        TempDir dir;
        const std::string path = dir.write("zelvdev.conf", readFile(fixture(be ? "utf16_be.ini" : "utf16_le.ini")));
        TIniFile ini(q(path));
        // A UTF-16 file is written back in its own byte order with its mark, and the non-ASCII "ü"
        // survives a reread.
        ini.WriteString("DOSER", "COM", QStringLiteral("/dev/cu.neu-ü"));
        ini.UpdateFile();
        EXPECT_EQ(readFile(path), utf16(u"[DOSER]\nCOM=/dev/cu.neu-ü\n\n", be));
        EXPECT_EQ(TIniFile(q(path)).ReadString("DOSER", "COM", "-"), QStringLiteral("/dev/cu.neu-ü"));
    }
}

TEST(ConfigWrite, Utf8WithoutMarkGainsTheMark) {
    TempDir dir;
    // A CRLF file without a mark is rewritten with LF line ends and gains the UTF-8 mark.
    const std::string path = dir.write("zelvdev.conf", readFile(fixture("crlf_line_ends.ini")));
    TIniFile ini(q(path));
    ini.WriteString("DOSER", "COM", "/dev/cu.crlf");
    ini.UpdateFile();
    EXPECT_EQ(readFile(path), std::string("\xEF\xBB\xBF[DOSER]\nCOM=/dev/cu.crlf\n\n"));
}

TEST(ConfigWrite, LinkTargetIsReplacedNotTheLink) {
    TempDir dir;
    const std::string target = dir.write("real/zelvdev.conf", "[DOSER]\nCOM=/dev/old\n");
    ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
    const std::string link = dir.file("zelvdev.conf");
    ASSERT_EQ(::symlink("real/zelvdev.conf", link.c_str()), 0);
    TIniFile ini(q(link));
    ini.WriteString("DOSER", "COM", "/dev/new");
    ini.UpdateFile();
    struct stat st {};
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    // The path is still a link after the write; only the file it points to was replaced.
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(readFile(target), std::string("\xEF\xBB\xBF[DOSER]\nCOM=/dev/new\n\n"));
    EXPECT_EQ(modeOf(target), 0600u);
    // The target keeps mode 0600, and its folder holds no leftover file.
    EXPECT_EQ(folderNames(dir.file("real")), std::set<std::string>{"zelvdev.conf"});
}

TEST(ConfigWrite, DanglingLinkCreatesItsTarget) {
    TempDir dir;
    dir.mkdir("real");
    const std::string link = dir.file("zelvdev.conf");
    ASSERT_EQ(::symlink("real/zelvdev.conf", link.c_str()), 0);
    TIniFile ini(q(link));
    ini.WriteString("DOSER", "COM", "/dev/new");
    ini.UpdateFile();
    // Writing through a dangling link creates the file at the link's target.
    EXPECT_EQ(readFile(dir.file("real/zelvdev.conf")), std::string("\xEF\xBB\xBF[DOSER]\nCOM=/dev/new\n\n"));
}

TEST(ConfigWriteFailure, FolderNotWritableRaisesEFCreateErrorAndKeepsTheFile) {
    SKIP_WITHOUT_UNPRIVILEGED_CHILD();
    TempDir dir;
    openToAll(dir);
    const std::string home = dir.mkdir("home");
    const std::string before = "; keep me\n[DOSER]\nCOM=/dev/old\n";
    const std::string path = dir.write("home/zelvdev.conf", before);
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    // Mode 0555 stops the unprivileged child from creating a file in home, so the write fails with
    // EFCreateError.
    ASSERT_EQ(::chmod(home.c_str(), 0555), 0);  // the child may not create files in it, owner or not
    const std::string error = testsupport::errorInChild(
        [&] {
            TIniFile ini(q(path));
            ini.WriteString("DOSER", "COM", "/dev/new");
            ini.UpdateFile();
        },
        /*unprivileged=*/true);
    EXPECT_EQ(error, "EFCreateError|Cannot create file \"" + path + "\". Permission denied");
    // After the failure, the old bytes, including the comment, are unchanged, and no side file
    // exists.
    EXPECT_EQ(readFile(path), before);
    EXPECT_EQ(folderNames(home), std::set<std::string>{"zelvdev.conf"});
}

// The user may write the folder but not the file: replacing it would get
// round the file's own permission.
struct LockedCase {
    const char* name;
    mode_t mode;
    // When true, the child recreates the file so the child itself owns it.
    bool ownedByTheUser;  // else by root, another user
};

void PrintTo(const LockedCase& c, std::ostream* os) { *os << c.name; }

class ConfigWriteLocked : public ::testing::TestWithParam<LockedCase> {};

TEST_P(ConfigWriteLocked, RaisesEFCreateErrorAndKeepsTheFile) {
    SKIP_WITHOUT_UNPRIVILEGED_CHILD();
    const LockedCase& c = GetParam();
    // The child runs as the runner itself unless root hands it to nobody.
    if (!c.ownedByTheUser && c.mode & S_IWUSR && ::geteuid() != 0)
        GTEST_SKIP() << "a file of another owner needs a root runner";
    TempDir dir;
    const std::string before = "; keep me\n[DOSER]\nCOM=/dev/old\n";
    const std::string path = configInOpenHome(dir, before, c.mode);
    ASSERT_EQ(modeOf(path), c.mode);
    const std::string error = testsupport::errorInChild(
        [&] {
            if (c.ownedByTheUser) {
                // Made by the user, then locked; the user may still read it.
                ::unlink(path.c_str());
                dir.write("home/zelvdev.conf", before);
                ::chmod(path.c_str(), c.mode);
            }
            TIniFile ini(q(path));
            ini.WriteString("DOSER", "COM", "/dev/new");
            ini.UpdateFile();
        },
        /*unprivileged=*/true);
    // The folder is writable, but the file's own mode still refuses the replace.
    EXPECT_EQ(error, "EFCreateError|Cannot create file \"" + path + "\". Permission denied");
    EXPECT_EQ(readFile(path), before);
    EXPECT_EQ(modeOf(path), c.mode);
    EXPECT_EQ(folderNames(dir.file("home")), std::set<std::string>{"zelvdev.conf"});
}

INSTANTIATE_TEST_SUITE_P(Files, ConfigWriteLocked,
                         ::testing::Values(LockedCase{"readOnly", 0444, false},
                                           LockedCase{"anotherOwner", 0644, false},
                                           LockedCase{"ownReadOnly", 0444, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Sandboxes that do not know faccessat2 answer it with EPERM (older container
// runtimes do). glibc makes that call of faccessat with AT_EACCESS, and of
// realpath for a path that ends in "/". The check before a replace and the
// port list must give the same answer there as anywhere else.
struct RefusedCallCase {
    const char* name;
    bool unprivileged;
    // Makes the row's files in dir; returns what the child runs, which tells
    // what came of it, and what it must tell.
    std::function<std::pair<std::function<std::string()>, std::string>(const TempDir& dir)> prepare;
};

void PrintTo(const RefusedCallCase& c, std::ostream* os) { *os << c.name; }

// Formats permission bits as octal digits, for example 0644 as "644", to match in expected output.
std::string octal(mode_t mode) {
    char digits[8];
    std::snprintf(digits, sizeof digits, "%o", static_cast<unsigned>(mode));
    return digits;
}

// Writes a new port into the file and tells how that ended, then the file's
// bytes and mode.
std::string writeNewPort(const std::string& path) {
    // Returns "done" or "ClassName|message", then the file's bytes and its mode, all joined by
    // "|".
    std::string outcome = "done";
    try {
        TIniFile ini(q(path));
        ini.WriteString("DOSER", "COM", "/dev/new");
        ini.UpdateFile();
    } catch (const rtl::Exception& e) {
        outcome = std::string(e.ClassName()) + "|" + e.what();
    }
    return outcome + "|" + readFile(path) + "|" + octal(modeOf(path));
}

RefusedCallCase configWrite(const char* name, mode_t mode, bool unprivileged, const char* error) {
    return {name, unprivileged, [=](const TempDir& dir) {
                const std::string before = "[DOSER]\nCOM=/dev/old\n";
                const std::string path = configInOpenHome(dir, before, mode);
                // An empty error means the write must succeed with new bytes. Otherwise it must
                // raise EFCreateError and leave the old bytes. In both cases the mode is
                // unchanged.
                const std::string expected =
                    *error == '\0' ? "done|\xEF\xBB\xBF[DOSER]\nCOM=/dev/new\n\n|" + octal(mode)
                                   : "EFCreateError|Cannot create file \"" + path + "\". " + error + "|" + before + "|" +
                                         octal(mode);
                return std::make_pair(std::function<std::string()>([path] { return writeNewPort(path); }), expected);
            }};
}

class WithoutFaccessat2 : public ::testing::TestWithParam<RefusedCallCase> {};

TEST_P(WithoutFaccessat2, GivesTheSameAnswer) {
    const RefusedCallCase& c = GetParam();
    if (c.unprivileged) SKIP_WITHOUT_UNPRIVILEGED_CHILD();
    TempDir dir;
    const auto [run, expected] = c.prepare(dir);
    // Exit codes that tell apart a child that ran from one that could not block the call.
    enum : int { kDone, kCannotRefuse };
    const auto result = testsupport::runInChild(
        [&](const auto& report) {
            // refuseFaccessat2 returns a reason when it cannot block the call here, and the test
            // is then skipped.
            if (const std::string why = testsupport::refuseFaccessat2(); !why.empty()) {
                report(why);
                return int(kCannotRefuse);
            }
            // run is called only after the call is blocked, so its answer comes from the sandboxed
            // state.
            report(run());
            return int(kDone);
        },
        c.unprivileged);
    if (result.exitCode == kCannotRefuse) GTEST_SKIP() << "cannot refuse faccessat2 here: " << result.output;
    EXPECT_EQ(result.exitCode, kDone);
    EXPECT_EQ(result.output, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, WithoutFaccessat2,
    ::testing::Values(
        configWrite("writableConfig", 0644, false, ""),
        configWrite("readOnlyConfig", 0444, true, "Permission denied"),
        // A link listed before its folder lists the folder's devices under
        // the link's path too, which needs the walked folder resolved.
        RefusedCallCase{"portListThroughALink", false,
                        [](const TempDir& dir) {
                            const std::string dev = dir.mkdir("dev");
                            dir.mkdir("dev/a");
                            dir.mkdir("dev/b");
                            const std::vector<std::string> order = testsupport::listingOrder(dev);
                            // The link sits in the folder listed first and points to the second,
                            // so the walk meets cu.x through the link before meeting its own path.
                            const std::string& first = order.at(0);
                            const std::string& second = order.at(1);
                            dir.write("dev/" + second + "/cu.x", "");
                            if (::symlink(("../" + second).c_str(), dir.file("dev/" + first + "/link").c_str()) != 0)
                                ADD_FAILURE() << "cannot make the link";
                            const auto walk = [dev] {
                                return rtl::GetFiles(q(dev + "/"), "cu.*", rtl::TSearchOption::soAllDirectories)
                                    .join('\n')
                                    .toStdString();
                            };
                            // Expected output: the path through the link first, then the folder's
                            // own path, joined by "\n".
                            return std::make_pair(std::function<std::string()>(walk),
                                                  dev + "/" + first + "/link/cu.x\n" + dev + "/" + second + "/cu.x");
                        }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConfigWriteFailure, ShortWriteRaisesEWriteErrorAndKeepsTheFile) {
    TempDir dir;
    const std::string before = "[DOSER]\nCOM=/dev/old\n";
    const std::string path = dir.write("zelvdev.conf", before);
    const std::string error = testsupport::errorInChild(
        [&] {
            // With SIGXFSZ ignored, exceeding the size limit makes the write fail with an error
            // instead of killing the child.
            std::signal(SIGXFSZ, SIG_IGN);
            struct rlimit limit {16, 16};  // files may grow to 16 bytes only
            ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
            TIniFile ini(q(path));
            // A 200-character value cannot fit in 16 bytes, so the write stops short.
            ini.WriteString("DOSER", "COM", QString(200, QLatin1Char('x')));
            ini.UpdateFile();
        },
        /*unprivileged=*/false);
    EXPECT_EQ(error, "EWriteError|Stream write error");
    // After the short write, the original file and the folder are unchanged.
    EXPECT_EQ(readFile(path), before);
    EXPECT_EQ(folderNames(dir.path()), std::set<std::string>{"zelvdev.conf"});
}

TEST(ConfigWriteFailure, FolderInPlaceOfTheFileCannotBeReplaced) {
    TempDir dir;
    const std::string path = dir.mkdir("zelvdev.conf");
    dir.write("zelvdev.conf/inside", "x");
    // Reading a folder raises nothing; only UpdateFile fails.
    TIniFile ini(q(path));
    ini.WriteString("DOSER", "COM", "/dev/new");
    try {
        ini.UpdateFile();
        ADD_FAILURE() << "no error raised";
    } catch (const rtl::EFCreateError& e) {
        EXPECT_EQ(e.Message().toStdString(),
                  "Cannot create file \"" + path + "\". " + rtl::SysErrorMessage(EISDIR).toStdString());
    }
    // A failed UpdateFile keeps Modified true.
    EXPECT_TRUE(ini.Modified());
    EXPECT_EQ(folderNames(dir.path()), std::set<std::string>{"zelvdev.conf"});
    // The folder and its contents are left as they were.
    EXPECT_EQ(readFile(dir.file("zelvdev.conf/inside")), "x");
}

TEST(ConfigWriteFailure, FileThatIsNotRegularIsNotReplaced) {
    // A FIFO stands for every kind here: a write that wrongly went ahead
    // must not replace a real device.
    for (const bool throughLink : {false, true}) {
        SCOPED_TRACE(throughLink ? "through a link" : "in place");
        TempDir dir;
        const std::string path = dir.file("zelvdev.conf");
        TIniFile ini(q(path));
        ini.WriteString("DOSER", "COM", "/dev/new");
        // It came after the read, as another program may make it.
        const std::string fifo = fifoAt(dir.file(throughLink ? "pipe" : "zelvdev.conf"));
        if (throughLink) {
            ASSERT_EQ(::symlink("pipe", path.c_str()), 0);
        }
        try {
            ini.UpdateFile();
            ADD_FAILURE() << "no error raised";
        } catch (const rtl::EFCreateError& e) {
            EXPECT_EQ(e.Message().toStdString(), "Cannot create file \"" + path + "\". Not a regular file");
        }
        struct stat st {};
        ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
        // One entry is expected for the in-place FIFO, and two for the pipe plus its link.
        EXPECT_EQ(folderNames(dir.path()).size(), throughLink ? 2u : 1u) << "no file left behind";
    }
}

// ---------------------------------------------------------------- home folder

class HomeFolderTest : public ::testing::Test {
protected:
    // Saves HOME, or notes that it was unset, so TearDown can restore it after each test changes
    // it.
    void SetUp() override {
        if (const char* h = std::getenv("HOME")) saved_ = h;
    }
    void TearDown() override {
        if (saved_)
            ::setenv("HOME", saved_->c_str(), 1);
        else
            ::unsetenv("HOME");
    }
    static std::string fromUserDatabase() {
        const passwd* pw = ::getpwuid(::getuid());
        // The user database's home for the real user ID. If there is no entry, an empty string is
        // returned.
        return pw && pw->pw_dir ? pw->pw_dir : "";
    }
    std::optional<std::string> saved_;
};

TEST_F(HomeFolderTest, FromHome) {
    ::setenv("HOME", "/some/where/", 1);
    // HOME is returned as it is, trailing "/" included.
    EXPECT_EQ(rtl::HomeFolder(), QStringLiteral("/some/where/"));
}

TEST_F(HomeFolderTest, UnsetUsesTheUserDatabase) {
    ::unsetenv("HOME");
    EXPECT_EQ(rtl::HomeFolder().toStdString(), fromUserDatabase());
}

TEST_F(HomeFolderTest, EmptyUsesTheUserDatabase) {
    ::setenv("HOME", "", 1);
    // An empty HOME is treated the same as an unset one.
    EXPECT_EQ(rtl::HomeFolder().toStdString(), fromUserDatabase());
}

}  // namespace
