// The read-only file stream that loads firmware images.

#include "rtl/Classes.h"
#include "rtl/SysUtils.h"
#include "support/Child.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <QString>

#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using rtl::TFileStream;
using testsupport::TempDir;

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

// Bytes depend on position, and the i / 251 term shifts the cycle of i * 7 so that chunks at
// different offsets differ: byte 0 is 0, while byte 256 is (1792 + 1) & 0xFF = 1.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    return s;
}

TEST(FileStream, SizePositionAndReads) {
    TempDir dir;
    // 300000 bytes against 256000-byte reads: the first read fills the buffer, the second gets the
    // remaining 300000 - 256000 = 44000, and the third finds the end.
    const std::string bytes = pattern(300000);
    const std::string path = dir.write("fw.bin", bytes);
    TFileStream s(q(path));
    EXPECT_EQ(s.Size(), 300000);
    EXPECT_EQ(s.Position(), 0);
    std::vector<char> buf(256000);
    EXPECT_EQ(s.Read(buf.data(), 256000), 256000);
    EXPECT_EQ(s.Position(), 256000);
    EXPECT_EQ(std::memcmp(buf.data(), bytes.data(), 256000), 0);
    // A read past the end returns only the bytes left and moves Position to Size.
    EXPECT_EQ(s.Read(buf.data(), 256000), 44000);
    EXPECT_EQ(std::memcmp(buf.data(), bytes.data() + 256000, 44000), 0);
    EXPECT_EQ(s.Position(), 300000);
    // Size stays the same after reads, so it does not depend on the current position.
    EXPECT_EQ(s.Read(buf.data(), 256000), 0);  // end of file
    EXPECT_EQ(s.Size(), 300000);
}

TEST(FileStream, EmptyFile) {
    TempDir dir;
    TFileStream s(q(dir.write("empty.bin", "")));
    EXPECT_EQ(s.Size(), 0);
    char c;
    // An empty file gives 0 for a one-byte read and for a zero-byte read alike.
    EXPECT_EQ(s.Read(&c, 1), 0);
    EXPECT_EQ(s.Read(&c, 0), 0);
}

TEST(FileStream, ReadErrorGivesZero) {
    // A file that opens and then fails its reads: this process's memory at
    // address 0, which is never mapped.
    const std::string path = "/proc/self/mem";
    // Skipped where the file cannot be read, so the test does not report a failure it cannot
    // produce.
    if (::access(path.c_str(), R_OK) != 0) GTEST_SKIP() << "no " << path << " on this system";
    TFileStream s(q(path));
    char buf[16];
    // A read that fails returns 0, the same as the end of the file, and does not raise.
    EXPECT_EQ(s.Read(buf, sizeof buf), 0);
}

TEST(FileStream, MissingFileRaisesEFOpenError) {
    TempDir dir;
    const std::string path = dir.file("gone.bin");
    try {
        TFileStream s(q(path));
        ADD_FAILURE() << "no error raised";
    } catch (const rtl::EFOpenError& e) {
        // The message names the path in quotes and then gives the system's error text.
        EXPECT_EQ(e.Message().toStdString(), "Cannot open file \"" + path + "\". No such file or directory");
        EXPECT_STREQ(e.ClassName(), "EFOpenError");
    }
}

TEST(FileStream, UnreadableFileRaisesEFOpenError) {
    SKIP_WITHOUT_UNPRIVILEGED_CHILD();
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const std::string path = dir.write("fw.bin", "x");
    // Mode 0000 makes the open fail in the unprivileged child, whoever owns the file.
    ASSERT_EQ(::chmod(path.c_str(), 0000), 0);  // unreadable for the child, owner or not
    const std::string error = testsupport::errorInChild(
        [&] {
            TFileStream s(q(path));
        },
        /*unprivileged=*/true);
    // errorInChild reports the exception as "ClassName|Message".
    EXPECT_EQ(error, "EFOpenError|Cannot open file \"" + path + "\". Permission denied");
}

}  // namespace
