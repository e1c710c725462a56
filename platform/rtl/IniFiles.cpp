#include "rtl/IniFiles.h"

#include "rtl/SysUtils.h"

#include <QDir>
#include <QFile>
#include <QHash>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace rtl {

namespace {

const QString kNoMapping = QStringLiteral("No mapping for the Unicode character exists in the target multi-byte code page");

// ---------------------------------------------------------------- decoding

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, no
// cut-off sequence. Any fault fails the whole text.
QString decodeUtf8(const unsigned char* p, qsizetype n) {
    QString out;
    out.reserve(n);
    qsizetype i = 0;
    while (i < n) {
        const unsigned char b0 = p[i];
        if (b0 < 0x80) {
            out.append(QChar(char16_t(b0)));
            ++i;
            continue;
        }
        int len;
        char32_t cp;
        char32_t min;
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            len = 2, cp = b0 & 0x1F, min = 0x80;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            len = 3, cp = b0 & 0x0F, min = 0x800;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            len = 4, cp = b0 & 0x07, min = 0x10000;
        } else {
            throw EEncodingError(kNoMapping);
        }
        if (n - i < len) throw EEncodingError(kNoMapping);
        for (int k = 1; k < len; ++k) {
            const unsigned char b = p[i + k];
            if ((b & 0xC0) != 0x80) throw EEncodingError(kNoMapping);
            cp = (cp << 6) | (b & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) throw EEncodingError(kNoMapping);
        if (cp >= 0x10000) {
            out.append(QChar(char16_t(0xD800 + ((cp - 0x10000) >> 10))));
            out.append(QChar(char16_t(0xDC00 + ((cp - 0x10000) & 0x3FF))));
        } else {
            out.append(QChar(char16_t(cp)));
        }
        i += len;
    }
    return out;
}

// UTF-16 units taken as they are (an unpaired surrogate stays, so that it is
// written back unchanged); an odd last byte is dropped.
QString decodeUtf16(const unsigned char* p, qsizetype n, bool bigEndian) {
    QString out;
    out.resize(n / 2);
    QChar* d = out.data();
    for (qsizetype i = 0; i + 1 < n; i += 2) {
        const char16_t u = bigEndian ? char16_t((p[i] << 8) | p[i + 1]) : char16_t((p[i + 1] << 8) | p[i]);
        d[i / 2] = QChar(u);
    }
    return out;
}

// ---------------------------------------------------------------- lines

bool isTrimmed(QChar c) { return c.unicode() <= 0x20; }

QStringView trim(QStringView s) {
    qsizetype b = 0;
    qsizetype e = s.size();
    while (b < e && isTrimmed(s[b])) ++b;
    while (e > b && isTrimmed(s[e - 1])) --e;
    return s.mid(b, e - b);
}

// ---------------------------------------------------------------- files

QByteArray encodePath(const QString& path) { return QFile::encodeName(path); }

std::string dirName(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string baseName(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Follows a chain of symbolic links to the path that a write must replace.
// Returns false with errno set when the chain is too long or unreadable.
bool resolveLinks(std::string& path) {
    for (int hops = 0;; ++hops) {
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return true;
        if (hops >= 40) {
            errno = ELOOP;
            return false;
        }
        std::string target(PATH_MAX + 1, '\0');
        const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
        if (n < 0) return false;
        if (static_cast<size_t>(n) >= target.size()) {
            errno = ENAMETOOLONG;
            return false;
        }
        target.resize(static_cast<size_t>(n));
        if (!target.empty() && target[0] == '/')
            path = target;
        else
            path = dirName(path) + "/" + target;
    }
}

mode_t currentUmask() {
#ifdef __linux__
    // /proc tells the umask without changing it (Linux 4.7 and later).
    if (FILE* f = std::fopen("/proc/self/status", "re")) {
        char line[256];
        unsigned mask = 0;
        bool found = false;
        while (std::fgets(line, sizeof line, f)) {
            if (std::sscanf(line, "Umask: %o", &mask) == 1) {
                found = true;
                break;
            }
        }
        std::fclose(f);
        if (found) return static_cast<mode_t>(mask);
    }
#endif
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

QString createErrorText(const QString& path, int err) {
    return QStringLiteral("Cannot create file \"%1\". %2").arg(path, SysErrorMessage(err));
}

}  // namespace

// ==================================================================== TIniContent

TIniContent TIniContent::Parse(QByteArrayView bytes) {
    TIniContent c;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const qsizetype n = bytes.size();
    QString text;
    if (n >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) {
        c.encoding_ = TIniEncoding::UTF8BOM;
        text = decodeUtf8(p + 3, n - 3);
    } else if (n >= 2 && p[0] == 0xFF && p[1] == 0xFE) {
        c.encoding_ = TIniEncoding::UTF16LE;
        text = decodeUtf16(p + 2, n - 2, false);
    } else if (n >= 2 && p[0] == 0xFE && p[1] == 0xFF) {
        c.encoding_ = TIniEncoding::UTF16BE;
        text = decodeUtf16(p + 2, n - 2, true);
    } else {
        c.encoding_ = TIniEncoding::UTF8;
        text = decodeUtf8(p, n);
    }

    QHash<QString, size_t> index;  // upper-cased name -> position in sections_
    qsizetype current = -1;        // section that lines join; none before the first header
    const QStringView all(text);
    qsizetype pos = 0;
    const qsizetype size = all.size();
    while (pos < size) {
        qsizetype end = pos;
        while (end < size && all[end] != QLatin1Char('\n') && all[end] != QLatin1Char('\r')) ++end;
        const QStringView line = trim(all.mid(pos, end - pos));
        // One break: LF, CR, or CR LF.
        pos = end;
        if (pos < size) {
            if (all[pos] == QLatin1Char('\r') && pos + 1 < size && all[pos + 1] == QLatin1Char('\n'))
                pos += 2;
            else
                pos += 1;
        }

        if (line.isEmpty() || line[0] == QLatin1Char(';')) continue;
        if (line.size() >= 2 && line.front() == QLatin1Char('[') && line.back() == QLatin1Char(']')) {
            const QString name = trim(line.mid(1, line.size() - 2)).toString();
            const QString upper = name.toUpper();
            auto it = index.constFind(upper);
            if (it != index.constEnd()) {
                current = static_cast<qsizetype>(*it);
            } else {
                index.insert(upper, c.sections_.size());
                current = static_cast<qsizetype>(c.sections_.size());
                c.sections_.push_back(Section{name, upper, {}});
            }
            continue;
        }
        if (current < 0) continue;
        Line entry;
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (eq >= 0) {
            entry.key = trim(line.left(eq)).toString();
            entry.value = trim(line.mid(eq + 1)).toString();
            entry.hasValue = true;
        } else {
            entry.key = line.toString();
        }
        entry.upperKey = entry.key.toUpper();
        c.sections_[static_cast<size_t>(current)].lines.push_back(std::move(entry));
    }
    return c;
}

QByteArray TIniContent::Serialize() const {
    QString text;
    for (const Section& s : sections_) {
        text += QLatin1Char('[');
        text += s.name;
        text += QLatin1String("]\n");
        for (const Line& l : s.lines) {
            text += l.key;
            if (l.hasValue) {
                text += QLatin1Char('=');
                text += l.value;
            }
            text += QLatin1Char('\n');
        }
        text += QLatin1Char('\n');
    }

    QByteArray out;
    if (encoding_ == TIniEncoding::UTF16LE || encoding_ == TIniEncoding::UTF16BE) {
        const bool be = encoding_ == TIniEncoding::UTF16BE;
        out.resize(2 + text.size() * 2);
        char* d = out.data();
        d[0] = be ? char(0xFE) : char(0xFF);
        d[1] = be ? char(0xFF) : char(0xFE);
        d += 2;
        for (const QChar ch : std::as_const(text)) {
            const char16_t u = ch.unicode();
            const char hi = char(u >> 8), lo = char(u & 0xFF);
            *d++ = be ? hi : lo;
            *d++ = be ? lo : hi;
        }
    } else {
        out = QByteArray("\xEF\xBB\xBF", 3) + text.toUtf8();
    }
    return out;
}

TIniContent::Section* TIniContent::findSection(const QString& upperName) {
    for (Section& s : sections_)
        if (s.upperName == upperName) return &s;
    return nullptr;
}

const TIniContent::Section* TIniContent::findSection(const QString& upperName) const {
    for (const Section& s : sections_)
        if (s.upperName == upperName) return &s;
    return nullptr;
}

QString TIniContent::ReadString(const QString& section, const QString& key, const QString& def) const {
    const Section* s = findSection(section.toUpper());
    if (!s) return def;
    const QString upperKey = key.toUpper();
    for (auto it = s->lines.rbegin(); it != s->lines.rend(); ++it) {
        if (it->upperKey == upperKey) return it->hasValue ? it->value : def;
    }
    return def;
}

void TIniContent::WriteString(const QString& section, const QString& key, const QString& value) {
    const QString upperName = section.toUpper();
    Section* s = findSection(upperName);
    if (!s) {
        sections_.push_back(Section{section, upperName, {}});
        s = &sections_.back();
    }
    const QString upperKey = key.toUpper();
    // The last line of the key is the one a read finds, so it takes the value.
    for (auto it = s->lines.rbegin(); it != s->lines.rend(); ++it) {
        if (it->upperKey == upperKey) {
            it->value = value;
            it->hasValue = true;
            return;
        }
    }
    s->lines.push_back(Line{key, value, true, upperKey});
}

// ==================================================================== TIniFile

TIniFile::TIniFile(const QString& fileName) : fileName_(fileName) {
    const QByteArray path = encodePath(fileName_);
    int fd;
    do {
        fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        const int err = errno;
        // No file (also a link to nowhere, a link loop, or a path through a
        // non-folder): an empty file.
        if (err == ENOENT || err == ENOTDIR || err == ELOOP || err == EISDIR) return;
        throw FileOpenError(fileName_, err);
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        throw FileOpenError(fileName_, err);
    }
    if (S_ISDIR(st.st_mode)) {
        ::close(fd);
        return;  // a folder (or a link to one) in the file's place
    }
    QByteArray bytes;
    if (S_ISREG(st.st_mode) && st.st_size > 0) bytes.reserve(static_cast<qsizetype>(st.st_size));
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            bytes.append(buf, n);
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            const int err = errno;
            ::close(fd);
            throw FileOpenError(fileName_, err);
        }
    }
    ::close(fd);
    content_ = TIniContent::Parse(bytes);
}

void TIniFile::WriteString(const QString& section, const QString& key, const QString& value) {
    content_.WriteString(section, key, value);
    modified_ = true;
}

void TIniFile::UpdateFile() {
    const QString fullPath = ExpandFileName(fileName_);
    const QByteArray bytes = content_.Serialize();

    std::string target = encodePath(fileName_).toStdString();
    if (!resolveLinks(target)) throw EFCreateError(createErrorText(fullPath, errno));

    std::string tmp = dirName(target) + "/." + baseName(target) + ".XXXXXX";
    const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) throw EFCreateError(createErrorText(fullPath, errno));

    bool fdOpen = true;
    auto fail = [&](auto&& error) {
        if (fdOpen) ::close(fd);
        ::unlink(tmp.c_str());
        throw error;
    };

    // Permissions (and, where allowed, owner) of the file being replaced.
    struct stat old;
    if (::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
        if (old.st_uid != ::geteuid() || old.st_gid != ::getegid())
            (void)::fchown(fd, old.st_uid, old.st_gid);  // allowed for root only; best effort
        (void)::fchmod(fd, old.st_mode & 07777);
    } else {
        (void)::fchmod(fd, 0666 & ~currentUmask());
    }

    const QString writeError = QStringLiteral("Stream write error");
    ssize_t n;
    do {
        n = ::write(fd, bytes.constData(), static_cast<size_t>(bytes.size()));
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(bytes.size())) fail(EWriteError(writeError));
    if (::fsync(fd) != 0) fail(EWriteError(writeError));
    fdOpen = false;
    if (::close(fd) != 0) fail(EWriteError(writeError));
    if (::rename(tmp.c_str(), target.c_str()) != 0) fail(EFCreateError(createErrorText(fullPath, errno)));

    // Make the rename itself durable; a failure here changes nothing for the caller.
    const int dfd = ::open(dirName(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        (void)::fsync(dfd);
        ::close(dfd);
    }
    modified_ = false;
}

QString HomeFolder() {
    const char* home = std::getenv("HOME");
    if (home && *home) return QFile::decodeName(home);

    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    if (size <= 0) size = 16384;
    std::string buf(static_cast<size_t>(size), '\0');
    for (;;) {
        struct passwd pw;
        struct passwd* result = nullptr;
        const int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result);
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc != 0 || result == nullptr || result->pw_dir == nullptr) return QString();
        return QFile::decodeName(result->pw_dir);
    }
}

}  // namespace rtl
