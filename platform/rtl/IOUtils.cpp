#include "rtl/IOUtils.h"

#include "rtl/SysUtils.h"

#include <QFile>
#include <QStandardPaths>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace rtl {

namespace {

const QString kPathNotFound = QStringLiteral("The specified path was not found");

char32_t foldAscii(char32_t c) { return (c >= U'a' && c <= U'z') ? c - (U'a' - U'A') : c; }

struct Entry {
    std::string name;
    unsigned char type;  // d_type, DT_UNKNOWN when the file system does not tell
};

using FolderId = std::pair<dev_t, ino_t>;

// Reads a folder's entries other than "." and "..", in the system's order;
// false when it cannot be opened, with errno telling why.
bool readFolder(const std::string& folder, std::vector<Entry>& entries) {
    DIR* d = ::opendir(folder.c_str());
    if (!d) return false;
    while (const dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
// macOS has the entry type too, without announcing it.
#if defined(_DIRENT_HAVE_D_TYPE) || defined(__APPLE__)
        entries.push_back({e->d_name, e->d_type});
#else
        entries.push_back({e->d_name, DT_UNKNOWN});
#endif
    }
    ::closedir(d);
    return true;
}

// A folder, or a link that leads to one.
bool isFolder(const std::string& path, unsigned char type) {
    if (type == DT_DIR) return true;
    if (type != DT_LNK && type != DT_UNKNOWN) return false;
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    // A link to nowhere is not a folder; for an entry of unknown kind ask
    // about the entry itself.
    return type == DT_UNKNOWN && ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isLink(const std::string& path, unsigned char type) {
    if (type == DT_LNK) return true;
    if (type != DT_UNKNOWN) return false;
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The path with every link resolved, or "" when it cannot be resolved.
std::string resolved(std::string path) {
    // glibc checks a path that ends in "/" with faccessat2, which sandboxes
    // may refuse; the callers already know the path is a folder.
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real) return {};
    std::string result(real);
    std::free(real);
    return result;
}

// The folder exists as a folder; false for "does not exist", with errno
// telling why when stat itself failed (0 when it is not a folder).
bool folderExists(const std::string& folder, int& err) {
    struct stat st;
    if (::stat(folder.c_str(), &st) != 0) {
        err = errno;
        return false;
    }
    err = 0;
    return S_ISDIR(st.st_mode);
}

bool isMissing(int err) { return err == 0 || err == ENOENT || err == ENOTDIR || err == ELOOP || err == ENAMETOOLONG; }

struct Walk {
    QString mask;
    QStringList result;
    std::string top;  // the walked folder with its links resolved

    // A link leads into the walked folder: to it or to something below it.
    bool inside(const std::string& real) const {
        if (top.empty() || real.empty()) return false;
        if (top == "/") return true;
        return real == top || (real.size() > top.size() && real.compare(0, top.size(), top) == 0 &&
                               real[top.size()] == '/');
    }

    // Depth first: a subfolder is walked at once, before the next entry of
    // its parent. An explicit stack keeps one folder open at a time and puts
    // no limit on depth. Paths are kept as the system's bytes beside the
    // texts, so that names that are not valid in the local encoding still work.
    //
    // A real folder is always entered, unless it is already on the way down
    // (which ends a loop of mounts). Through a link, a folder is entered only
    // when no route has entered it yet: links that lead to one folder by many
    // routes would otherwise walk it once per route, which doubles with every
    // level. So every folder is walked at most twice, by its own path and
    // through one link, and a link listed before its target hides nothing. A
    // link to a folder is followed only when it leads into the walked folder:
    // /dev/fd, for one, leads to the open descriptors and from there anywhere.
    void run(const QString& root) {
        struct Frame {
            QString folder;      // with a trailing "/"
            std::string native;  // the same, as bytes
            FolderId id;
            bool viaLink;        // reached through a link, directly or below one
            std::vector<Entry> entries;
            size_t next = 0;
        };
        std::vector<Frame> stack;
        std::set<FolderId> entered;
        auto enter = [&](QString folder, std::string native, bool viaLink) {
            struct stat st {};
            if (::stat(native.c_str(), &st) != 0) return;
            const FolderId id{st.st_dev, st.st_ino};
            if (viaLink ? entered.count(id) != 0
                        : std::any_of(stack.begin(), stack.end(), [&](const Frame& f) { return f.id == id; }))
                return;
            Frame f{std::move(folder), std::move(native), id, viaLink, {}, 0};
            // A folder that cannot be opened adds nothing.
            if (!readFolder(f.native, f.entries)) return;
            entered.insert(id);
            stack.push_back(std::move(f));
        };
        const std::string native = QFile::encodeName(root).toStdString();
        top = resolved(native);
        enter(root, native, false);
        while (!stack.empty()) {
            Frame& current = stack.back();
            if (current.next == current.entries.size()) {
                stack.pop_back();
                continue;
            }
            const Entry& e = current.entries[current.next++];
            const QString name = QFile::decodeName(QByteArray::fromStdString(e.name));
            QString path = current.folder + name;
            std::string entryNative = current.native + e.name;
            if (isFolder(entryNative, e.type)) {
                const bool link = isLink(entryNative, e.type);
                if (link && !inside(resolved(entryNative))) continue;
                // May grow the stack: current and e are not used after this.
                enter(path + QLatin1Char('/'), entryNative + '/', current.viaLink || link);
            } else if (MatchesMask(name, mask)) {
                result.append(path);
            }
        }
    }
};

std::function<QString()>& publicFolderSource() {
    static std::function<QString()> source;
    return source;
}

std::function<QString()>& deviceFolderSource() {
    static std::function<QString()> source;
    return source;
}

QString platformPublicFolder() {
    QString path = QStandardPaths::standardLocations(QStandardPaths::PublicShareLocation).value(0);
    while (path.endsWith(QLatin1Char('/'))) path.chop(1);
    return path;
}

}  // namespace

bool MatchesMask(const QString& name, const QString& mask) {
    const QList<uint> n = name.toUcs4();
    const QList<uint> m = mask.toUcs4();
    qsizetype ni = 0, mi = 0;
    qsizetype starMi = -1, starNi = 0;  // last "*" seen and the name position it was tried at
    while (ni < n.size()) {
        if (mi < m.size() && m[mi] == U'*') {
            starMi = mi++;
            starNi = ni;
        } else if (mi < m.size() && (m[mi] == U'?' || foldAscii(m[mi]) == foldAscii(n[ni]))) {
            ++mi;
            ++ni;
        } else if (starMi >= 0) {
            mi = starMi + 1;  // let the last "*" take one more character
            ni = ++starNi;
        } else {
            return false;
        }
    }
    while (mi < m.size() && m[mi] == U'*') ++mi;
    return mi == m.size();
}

QStringList GetFiles(const QString& path, const QString& mask, TSearchOption option) {
    const QString folder = IncludeTrailingPathDelimiter(path);
    const std::string native = QFile::encodeName(folder).toStdString();
    int err = 0;
    if (!folderExists(native, err) && isMissing(err)) throw EDirectoryNotFoundException(kPathNotFound);

    if (option == TSearchOption::soAllDirectories) {
        Walk walk;
        walk.mask = mask;
        walk.run(folder);
        return walk.result;
    }

    std::vector<Entry> entries;
    if (err != 0 || !readFolder(native, entries)) {
        const int why = err != 0 ? err : errno;
        throw EFOpenError(QStringLiteral("Cannot open folder \"%1\". %2").arg(path, SysErrorMessage(why)));
    }
    QStringList result;
    for (const Entry& e : entries) {
        if (isFolder(native + e.name, e.type)) continue;
        const QString name = QFile::decodeName(QByteArray::fromStdString(e.name));
        if (MatchesMask(name, mask)) result.append(folder + name);
    }
    return result;
}

QString IncludeTrailingPathDelimiter(const QString& path) {
    if (path.endsWith(QLatin1Char('/'))) return path;
    return path + QLatin1Char('/');
}

QString ExtractFileName(const QString& path) { return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1); }

QString PublicFolder() {
    const auto& source = publicFolderSource();
    return source ? source() : platformPublicFolder();
}

void SetPublicFolderSource(std::function<QString()> source) { publicFolderSource() = std::move(source); }

QString DeviceFolder() {
    const auto& source = deviceFolderSource();
    return source ? source() : QStringLiteral("/dev/");
}

void SetDeviceFolderSource(std::function<QString()> source) { deviceFolderSource() = std::move(source); }

}  // namespace rtl
