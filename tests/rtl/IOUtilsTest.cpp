// Folder listings (the serial port list and the file chooser's list), the
// wildcard mask, the path helpers and the Public folder.

#include "rtl/IOUtils.h"
#include "rtl/SysUtils.h"
#include "support/Child.h"
#include "support/HangGuard.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <QString>
#include <QStringList>

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using rtl::GetFiles;
using rtl::MatchesMask;
using rtl::TSearchOption;
using testsupport::listingOrder;
using testsupport::TempDir;

void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

std::vector<std::string> toStd(const QStringList& list) {
    std::vector<std::string> out;
    for (const QString& s : list) out.push_back(s.toStdString());
    return out;
}

std::string join(const QStringList& list) { return list.join(QLatin1Char('\n')).toStdString(); }

bool isDir(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool startsWithCuDot(const std::string& name) {
    return name.size() >= 3 && (name[0] == 'c' || name[0] == 'C') && (name[1] == 'u' || name[1] == 'U') &&
           name[2] == '.';
}

std::string realPath(const std::string& path) {
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real) return {};
    std::string result(real);
    std::free(real);
    return result;
}

bool isLink(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

using FolderId = std::pair<dev_t, ino_t>;

// An independent model of the port list walk: depth first in listing
// order; a real folder on the way down is not entered again, a folder
// reached through a link only when no route entered it before, and a link
// to a folder is followed only into the walked folder top.
void modelWalk(const std::string& top, const std::string& folder, bool viaLink, std::vector<FolderId>& way,
               std::set<FolderId>& entered, std::vector<std::string>& out) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return;
    const FolderId id{st.st_dev, st.st_ino};
    if (viaLink ? entered.count(id) != 0 : std::find(way.begin(), way.end(), id) != way.end()) return;
    if (::access(folder.c_str(), R_OK | X_OK) != 0) return;
    entered.insert(id);
    way.push_back(id);
    for (const std::string& name : listingOrder(folder)) {
        const std::string path = folder + "/" + name;
        if (isDir(path)) {
            const std::string real = realPath(path);
            const bool link = isLink(path);
            if (!link || real == top || real.rfind(top + "/", 0) == 0)
                modelWalk(top, path, viaLink || link, way, entered, out);
        } else if (startsWithCuDot(name)) {
            out.push_back(path);
        }
    }
    way.pop_back();
}

std::vector<std::string> modelWalk(const std::string& top) {
    std::vector<FolderId> way;
    std::set<FolderId> entered;
    std::vector<std::string> out;
    modelWalk(realPath(top), top, false, way, entered, out);
    return out;
}

// Whether the system lists name before other in folder.
bool listedBefore(const std::string& folder, const std::string& name, const std::string& other) {
    const std::vector<std::string> names = listingOrder(folder);
    return std::find(names.begin(), names.end(), name) < std::find(names.begin(), names.end(), other);
}

// ---------------------------------------------------------------- mask

TEST(MatchesMask, Wildcards) {
    EXPECT_TRUE(MatchesMask("cu.usbserial", "cu.*"));
    EXPECT_TRUE(MatchesMask("cu.", "cu.*"));
    EXPECT_TRUE(MatchesMask("CU.y", "cu.*"));
    EXPECT_TRUE(MatchesMask("Cu.Z", "cU.*"));
    EXPECT_FALSE(MatchesMask("tty.usbserial", "cu.*"));
    EXPECT_FALSE(MatchesMask("xcu.a", "cu.*"));
    EXPECT_FALSE(MatchesMask("cu", "cu.*"));
    EXPECT_TRUE(MatchesMask("a.bin", "*.bin"));
    EXPECT_TRUE(MatchesMask("B.BIN", "*.bin"));
    EXPECT_TRUE(MatchesMask(".bin", "*.bin"));
    EXPECT_TRUE(MatchesMask("a.bin.bin", "*.bin"));
    EXPECT_FALSE(MatchesMask("a.bin.txt", "*.bin"));
    EXPECT_FALSE(MatchesMask("abin", "*.bin"));
    EXPECT_TRUE(MatchesMask("abc", "a?c"));
    EXPECT_FALSE(MatchesMask("ac", "a?c"));
    EXPECT_TRUE(MatchesMask("a\xF0\x9F\x98\x80" "c", "a?c"));  // one character, whatever its size
    EXPECT_TRUE(MatchesMask("", "*"));
    EXPECT_TRUE(MatchesMask("", ""));
    EXPECT_FALSE(MatchesMask("a", ""));
    EXPECT_TRUE(MatchesMask("aXbXc", "*b*c"));
    EXPECT_TRUE(MatchesMask("mississippi", "m*iss*ppi"));
    EXPECT_FALSE(MatchesMask("mississippi", "m*iss*ppx"));
    EXPECT_TRUE(MatchesMask("abc", "***"));
}

TEST(MatchesMask, OnlyAsciiLettersIgnoreCase) {
    EXPECT_TRUE(MatchesMask(QStringLiteral("é.bin"), QStringLiteral("é.BIN")));
    EXPECT_FALSE(MatchesMask(QStringLiteral("É.bin"), QStringLiteral("é.bin")));
    EXPECT_FALSE(MatchesMask("[.bin", "{.bin"));  // 0x5B and 0x7B differ by the case bit but are no letters
    EXPECT_FALSE(MatchesMask("@", "`"));
}

// ---------------------------------------------------------------- path helpers

TEST(PathHelpers, IncludeTrailingPathDelimiter) {
    EXPECT_EQ(rtl::IncludeTrailingPathDelimiter(""), QStringLiteral("/"));
    EXPECT_EQ(rtl::IncludeTrailingPathDelimiter("/"), QStringLiteral("/"));
    EXPECT_EQ(rtl::IncludeTrailingPathDelimiter("/home/u"), QStringLiteral("/home/u/"));
    EXPECT_EQ(rtl::IncludeTrailingPathDelimiter("/home/u/"), QStringLiteral("/home/u/"));
}

TEST(PathHelpers, ExtractFileName) {
    EXPECT_EQ(rtl::ExtractFileName("/home/u/Public/fw.bin"), QStringLiteral("fw.bin"));
    EXPECT_EQ(rtl::ExtractFileName("fw.bin"), QStringLiteral("fw.bin"));
    EXPECT_EQ(rtl::ExtractFileName("/home/u/"), QStringLiteral(""));
    EXPECT_EQ(rtl::ExtractFileName(""), QStringLiteral(""));
}

// ---------------------------------------------------------------- Public folder

TEST(PublicFolder, ProviderReplacesAndRestores) {
    rtl::SetPublicFolderSource([] { return QStringLiteral("/tmp/pub"); });
    EXPECT_EQ(rtl::PublicFolder(), QStringLiteral("/tmp/pub"));
    rtl::SetPublicFolderSource({});
    const QString platform = rtl::PublicFolder();
    EXPECT_FALSE(platform.endsWith(QLatin1Char('/'))) << platform.toStdString();
}

// ---------------------------------------------------------------- top folder only

TEST(GetFilesTopOnly, FilesOnlyFoldersLeftOut) {
    TempDir dir;
    const std::string pub = dir.mkdir("Public");
    dir.write("Public/a.bin", "a");
    dir.write("Public/B.BIN", "b");
    dir.write("Public/c.txt", "c");
    dir.write("Public/d.bin/inner.bin", "d");
    const QStringList got = GetFiles(q(pub), "*.bin", TSearchOption::soTopDirectoryOnly);
    std::vector<std::string> expected;
    for (const std::string& name : listingOrder(pub))
        if (name == "a.bin" || name == "B.BIN") expected.push_back(pub + "/" + name);
    EXPECT_EQ(toStd(got), expected);
    EXPECT_EQ(got.size(), 2);
    // A trailing "/" is not doubled.
    EXPECT_EQ(toStd(GetFiles(q(pub + "/"), "*.bin", TSearchOption::soTopDirectoryOnly)), expected);
}

TEST(GetFilesTopOnly, LinksToFoldersLeftOutOtherLinksKept) {
    TempDir dir;
    const std::string pub = dir.mkdir("Public");
    dir.write("Public/a.bin", "a");
    dir.mkdir("Public/sub.bin");
    ASSERT_EQ(::symlink("sub.bin", (pub + "/folderlink.bin").c_str()), 0);
    ASSERT_EQ(::symlink("a.bin", (pub + "/filelink.bin").c_str()), 0);
    ASSERT_EQ(::symlink("missing", (pub + "/dangling.bin").c_str()), 0);
    const QStringList got = GetFiles(q(pub), "*.BIN", TSearchOption::soTopDirectoryOnly);
    std::vector<std::string> expected;
    for (const std::string& name : listingOrder(pub))
        if (name == "a.bin" || name == "filelink.bin" || name == "dangling.bin") expected.push_back(pub + "/" + name);
    EXPECT_EQ(toStd(got), expected);
}

TEST(GetFilesTopOnly, EmptyWhenNothingMatches) {
    TempDir dir;
    dir.write("x.txt", "x");
    EXPECT_TRUE(GetFiles(q(dir.path()), "*.bin", TSearchOption::soTopDirectoryOnly).isEmpty());
}

TEST(GetFilesTopOnly, MissingFolderRaises) {
    TempDir dir;
    const std::string file = dir.write("file", "x");
    for (const std::string& path : {dir.file("missing"), file}) {
        SCOPED_TRACE(path);
        try {
            GetFiles(q(path), "*.bin", TSearchOption::soTopDirectoryOnly);
            ADD_FAILURE() << "no error raised";
        } catch (const rtl::EDirectoryNotFoundException& e) {
            EXPECT_EQ(e.Message(), QStringLiteral("The specified path was not found"));
        }
    }
}

TEST(GetFilesTopOnly, FolderThatCannotBeOpenedRaisesEFOpenError) {
    SKIP_WITHOUT_UNPRIVILEGED_CHILD();
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const std::string pub = dir.mkdir("Public");
    dir.write("Public/a.bin", "a");
    ASSERT_EQ(::chmod(pub.c_str(), 0000), 0);  // unreadable for the child, owner or not
    const std::string error = testsupport::errorInChild(
        [&] {
            GetFiles(q(pub), "*.bin", TSearchOption::soTopDirectoryOnly);
        },
        /*unprivileged=*/true);
    EXPECT_EQ(error, "EFOpenError|Cannot open folder \"" + pub + "\". Permission denied");
}

// ---------------------------------------------------------------- all folders (port list)

class PortList : public ::testing::Test {
protected:
    void SetUp() override {
        dev = dir.mkdir("dev");
        dir.write("dev/cu.a", "");
        dir.write("dev/CU.y", "");
        dir.write("dev/tty.z", "");
        dir.write("dev/cu.x", "regular file");
        ASSERT_EQ(::mkfifo((dev + "/cu.fifo").c_str(), 0600), 0);
        ASSERT_EQ(::symlink("nowhere", (dev + "/cu.dangling").c_str()), 0);
        ASSERT_EQ(::symlink("cu.a", (dev + "/cu.filelink").c_str()), 0);
        dir.write("dev/sub/cu.b", "");
        dir.write("dev/sub/tty.b", "");
        dir.write("dev/sub/deeper/cu.c", "");
        ASSERT_EQ(::symlink("..", (dev + "/sub/loop").c_str()), 0);        // back to dev
        ASSERT_EQ(::symlink("../sub", (dev + "/sub/deeper/up").c_str()), 0);  // back to sub
        dir.write("dev/cu.dir/cu.d", "");                                   // a folder whose name matches
        dir.write("outside/cu.e", "");
        ASSERT_EQ(::symlink("../outside", (dev + "/ext").c_str()), 0);     // a link to a folder elsewhere
        ASSERT_EQ(::symlink("../outside/cu.e", (dev + "/cu.far").c_str()), 0);  // a link to a file elsewhere
        ASSERT_EQ(::symlink("sub", (dev + "/cu.sublink").c_str()), 0);     // a second way into sub
    }

    // The tree holds loops: a walk that does not end them fails the test.
    QStringList walk() const {
        testsupport::HangGuard guard(10);
        return GetFiles(q(dev + "/"), "cu.*", TSearchOption::soAllDirectories);
    }

    TempDir dir;
    std::string dev;
};

TEST_F(PortList, DepthFirstInListingOrder) {
    const QStringList got = walk();
    const std::vector<std::string> expected = modelWalk(dev);
    EXPECT_EQ(toStd(got), expected);

    // The same, stated without the model. sub's files are listed under its
    // own name always, and under cu.sublink when that link comes first.
    const bool linkFirst = listedBefore(dev, "cu.sublink", "sub");
    const std::set<std::string> all(expected.begin(), expected.end());
    for (const char* name : {"cu.a", "CU.y", "cu.x", "cu.fifo", "cu.dangling", "cu.filelink", "cu.far", "cu.dir/cu.d",
                             "sub/cu.b", "sub/deeper/cu.c"})
        EXPECT_TRUE(all.count(dev + "/" + name)) << name;
    for (const char* name : {"cu.sublink/cu.b", "cu.sublink/deeper/cu.c"})
        EXPECT_EQ(all.count(dev + "/" + name), linkFirst ? 1u : 0u) << name;
    EXPECT_EQ(got.size(), linkFirst ? 12 : 10) << join(got);

    // sub's paths stand together under each of its names: depth first.
    for (const char* via : {"/sub", "/cu.sublink"}) {
        const auto first = std::find(expected.begin(), expected.end(), dev + via + "/cu.b");
        const auto deeper = std::find(expected.begin(), expected.end(), dev + via + "/deeper/cu.c");
        if (first == expected.end() && deeper == expected.end()) continue;
        ASSERT_NE(first, expected.end()) << via;
        ASSERT_NE(deeper, expected.end()) << via;
        EXPECT_EQ(std::abs(first - deeper), 1) << via;
    }
}

TEST_F(PortList, FolderWithoutTrailingDelimiterFormsTheSamePaths) {
    const QStringList withDelimiter = walk();
    testsupport::HangGuard guard(10);
    EXPECT_EQ(GetFiles(q(dev), "cu.*", TSearchOption::soAllDirectories), withDelimiter);
}

TEST_F(PortList, LinkToTheWalkedFolderItselfEnds) {
    const int before = walk().size();
    ASSERT_EQ(::symlink(".", (dev + "/self").c_str()), 0);
    ASSERT_EQ(::symlink(dev.c_str(), (dev + "/sub/deeper/top").c_str()), 0);
    EXPECT_EQ(toStd(walk()), modelWalk(dev));
    EXPECT_EQ(walk().size(), before);
}

// Whichever of a folder and a link to it the system lists first, the
// folder lists its devices under its own path: an earlier walk through the
// link must not hide them.
TEST(PortListTwoWays, LinkListedFirstHidesNothing) {
    TempDir dir;
    const std::string dev = dir.mkdir("dev");
    // Several pairs, so that some link comes before its folder in any listing order.
    for (const std::string n : {"1", "2", "3", "4", "5", "6"}) {
        dir.write("dev/sub" + n + "/cu.b", "");
        ASSERT_EQ(::symlink(("sub" + n).c_str(), (dev + "/link" + n).c_str()), 0);
    }
    const QStringList got = GetFiles(q(dev + "/"), "cu.*", TSearchOption::soAllDirectories);
    EXPECT_EQ(toStd(got), modelWalk(dev));
    int linksFirst = 0;
    for (const std::string n : {"1", "2", "3", "4", "5", "6"}) {
        const bool linkFirst = listedBefore(dev, "link" + n, "sub" + n);
        linksFirst += linkFirst;
        EXPECT_TRUE(got.contains(q(dev + "/sub" + n + "/cu.b"))) << n;
        EXPECT_EQ(got.contains(q(dev + "/link" + n + "/cu.b")), linkFirst) << n;
    }
    EXPECT_EQ(got.size(), 6 + linksFirst);
}

// Side by side folders L0 to L21, each with two links to the next one: a
// walk that enters a folder once per route takes 2^21 routes to the last.
// Anyone may write such a tree into /dev/shm.
TEST(PortListFanOut, StaysLinearWhateverTheLinks) {
    TempDir dir;
    const std::string dev = dir.mkdir("dev");
    constexpr int kLevels = 22;
    for (int i = 0; i < kLevels; ++i) {
        const std::string level = "dev/L" + std::to_string(i);
        dir.write(level + "/cu.dev" + std::to_string(i), "");
        if (i + 1 == kLevels) continue;
        const std::string next = "../L" + std::to_string(i + 1);
        ASSERT_EQ(::symlink(next.c_str(), dir.file(level + "/a").c_str()), 0);
        ASSERT_EQ(::symlink(next.c_str(), dir.file(level + "/b").c_str()), 0);
    }
    QStringList got;
    {
        testsupport::HangGuard guard(20);
        got = GetFiles(q(dev + "/"), "cu.*", TSearchOption::soAllDirectories);
    }
    EXPECT_EQ(toStd(got), modelWalk(dev));
    for (int i = 0; i < kLevels; ++i) {
        const std::string own = dev + "/L" + std::to_string(i) + "/cu.dev" + std::to_string(i);
        EXPECT_TRUE(got.contains(q(own))) << own;
    }
    // Each level at most twice: by its own path and through one link.
    EXPECT_LE(got.size(), 2 * kLevels) << join(got);
}

// Links at several depths into one chain of real folders, met deepest first.
// Below a link, real folders count as reached through it too: otherwise
// every shallower link walks the chain below it again, and a device is
// listed once more for every link above it.
TEST(PortListChain, NoDeviceListedMoreThanTwice) {
    TempDir dir;
    const std::string dev = dir.mkdir("dev");
    constexpr int kDepth = 4;
    for (int i = 0; i <= kDepth; ++i) dir.mkdir("dev/d" + std::to_string(i));
    // The folder listed last holds the chain, each one before it a link:
    // the first to the deepest folder, the next one level up, and so on.
    const std::vector<std::string> order = listingOrder(dev);
    ASSERT_EQ(order.size(), kDepth + 1u);
    std::string folder = "dev/" + order.back();
    std::vector<std::string> devices;
    for (int i = 1; i <= kDepth; ++i) {
        folder += "/c" + std::to_string(i);
        devices.push_back("cu.dev" + std::to_string(i));
        dir.write(folder + "/" + devices.back(), "");
        const std::string link = dir.file("dev/" + order[kDepth - i] + "/link");
        ASSERT_EQ(::symlink(dir.file(folder).c_str(), link.c_str()), 0);
    }
    const QStringList got = GetFiles(q(dev + "/"), "cu.*", TSearchOption::soAllDirectories);
    EXPECT_EQ(toStd(got), modelWalk(dev));
    // Each by its own path and through the link to its own depth.
    for (const std::string& device : devices) {
        const auto times = std::count_if(got.begin(), got.end(),
                                         [&](const QString& path) { return path.endsWith(q("/" + device)); });
        EXPECT_EQ(times, 2) << device << " in\n" << join(got);
    }
}

// A link to a folder outside the walked one is not followed: such a walk
// could cover the whole disk and list whatever it finds there.
struct OutsideLink {
    const char* name;
    // Makes the link in dev to the folder outside; "" when the system cannot.
    std::function<std::string(const std::string& dev, const std::string& outside, std::vector<int>& fds)> make;
};

void PrintTo(const OutsideLink& c, std::ostream* os) { *os << c.name; }

class PortListOutside : public ::testing::TestWithParam<OutsideLink> {};

TEST_P(PortListOutside, IsNotFollowed) {
    TempDir dir;
    const std::string dev = dir.mkdir("dev");
    dir.write("dev/cu.own", "");
    const std::string outside = dir.mkdir("elsewhere");
    dir.write("elsewhere/cu.stranger", "");
    dir.write("elsewhere/inner/cu.deeper", "");
    std::vector<int> fds;
    const std::string made = GetParam().make(dev, outside, fds);
    if (made.empty()) GTEST_SKIP() << "cannot make this link here";
    const QStringList got = GetFiles(q(dev + "/"), "cu.*", TSearchOption::soAllDirectories);
    for (int fd : fds) ::close(fd);
    EXPECT_EQ(got, QStringList({q(dev + "/cu.own")})) << join(got);
}

INSTANTIATE_TEST_SUITE_P(
    Links, PortListOutside,
    ::testing::Values(
        OutsideLink{"Relative",
                    [](const std::string& dev, const std::string&, std::vector<int>&) {
                        return ::symlink("../elsewhere", (dev + "/ext").c_str()) == 0 ? dev + "/ext" : std::string();
                    }},
        OutsideLink{"Absolute",
                    [](const std::string& dev, const std::string& outside, std::vector<int>&) {
                        return ::symlink(outside.c_str(), (dev + "/ext").c_str()) == 0 ? dev + "/ext" : std::string();
                    }},
        // Linux's /dev/fd: the process's open descriptors, of which one may
        // stand on a folder anywhere.
        OutsideLink{"OpenDescriptors",
                    [](const std::string& dev, const std::string& outside, std::vector<int>& fds) {
                        if (!isDir("/proc/self/fd")) return std::string();
                        const int fd = ::open(outside.c_str(), O_RDONLY | O_DIRECTORY);
                        if (fd < 0) return std::string();
                        fds.push_back(fd);
                        return ::symlink("/proc/self/fd", (dev + "/fd").c_str()) == 0 ? dev + "/fd" : std::string();
                    }},
        // Inside by its name only: the folder above has a name that begins the same.
        OutsideLink{"SiblingWithSamePrefix",
                    [](const std::string& dev, const std::string& outside, std::vector<int>&) {
                        const std::string twin = dev + "-twin";
                        if (::rename(outside.c_str(), twin.c_str()) != 0) return std::string();
                        return ::symlink(twin.c_str(), (dev + "/ext").c_str()) == 0 ? dev + "/ext" : std::string();
                    }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PortListErrors, MissingFolderRaises) {
    TempDir dir;
    const std::string file = dir.write("file", "x");
    for (const std::string& path : {dir.file("missing/"), file + "/"}) {
        SCOPED_TRACE(path);
        try {
            GetFiles(q(path), "cu.*", TSearchOption::soAllDirectories);
            ADD_FAILURE() << "no error raised";
        } catch (const rtl::EDirectoryNotFoundException& e) {
            EXPECT_EQ(e.Message(), QStringLiteral("The specified path was not found"));
            EXPECT_STREQ(e.ClassName(), "EDirectoryNotFoundException");
        }
    }
}

TEST(PortListErrors, NoMatchGivesAnEmptyList) {
    TempDir dir;
    dir.write("tty.a", "");
    dir.write("sub/ttyS0", "");
    EXPECT_TRUE(GetFiles(q(dir.path()), "cu.*", TSearchOption::soAllDirectories).isEmpty());
}

TEST(PortListErrors, FolderThatCannotBeOpenedAddsNothing) {
    SKIP_WITHOUT_UNPRIVILEGED_CHILD();
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const std::string dev = dir.mkdir("dev");
    dir.write("dev/cu.open", "");
    dir.write("dev/locked/cu.hidden", "");
    ::chmod(dev.c_str(), 0755);
    ASSERT_EQ(::chmod((dev + "/locked").c_str(), 0000), 0);  // unreadable for the child, owner or not
    auto result = testsupport::runInChild(
        [&](const auto& report) {
            try {
                report(join(GetFiles(q(dev + "/"), "cu.*", TSearchOption::soAllDirectories)));
                report("|");
                report(join(GetFiles(q(dev + "/locked/"), "cu.*", TSearchOption::soAllDirectories)));
                return 0;
            } catch (const rtl::Exception& e) {
                report(std::string("raised ") + e.ClassName() + ": " + e.what());
                return 1;
            }
        },
        /*unprivileged=*/true);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.output, dev + "/cu.open|");
}

}  // namespace
