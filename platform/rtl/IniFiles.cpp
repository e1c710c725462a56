#include "rtl/IniFiles.h"

#include "rtl/SysUtils.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QVarLengthArray>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <type_traits>
#include <unistd.h>

namespace rtl {

namespace {

const QString kNoMapping = QStringLiteral("No mapping for the Unicode character exists in the target multi-byte code page");

// ---------------------------------------------------------------- decoding

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, no
// cut-off sequence. Calls unit(u) for every UTF-16 unit of the text and
// raises EEncodingError at the first fault.
template <typename Unit>
void walkUtf8(const unsigned char* p, qsizetype n, Unit&& unit) {
    qsizetype i = 0;
    while (i < n) {
        // Eight ASCII bytes at a time: nearly every file is all ASCII.
        if (n - i >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p + i, 8);
            if ((word & 0x8080808080808080u) == 0) {
                for (int k = 0; k < 8; ++k) unit(char16_t(p[i + k]));
                i += 8;
                continue;
            }
        }
        const unsigned char b0 = p[i];
        if (b0 < 0x80) {
            unit(char16_t(b0));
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
            unit(char16_t(0xD800 + ((cp - 0x10000) >> 10)));
            unit(char16_t(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        } else {
            unit(char16_t(cp));
        }
        i += len;
    }
}

void checkUtf8(const unsigned char* p, qsizetype n) {
    walkUtf8(p, n, [](char16_t) {});
}

QString decodeUtf8(const unsigned char* p, qsizetype n) {
    QString out;
    out.resize(n);  // never more units than bytes
    char16_t* d = reinterpret_cast<char16_t*>(out.data());
    walkUtf8(p, n, [&d](char16_t u) { *d++ = u; });
    out.truncate(d - reinterpret_cast<const char16_t*>(out.constData()));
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

// ---------------------------------------------------------------- texts

// A piece of the text as read: UTF-8 bytes (checked) or UTF-16 units.
template <typename Char>
using View = std::basic_string_view<Char>;

View<char16_t> view(const QString& s) {
    return {reinterpret_cast<const char16_t*>(s.utf16()), static_cast<size_t>(s.size())};
}

char16_t unitOf(char c) { return static_cast<unsigned char>(c); }
char16_t unitOf(char16_t c) { return c; }

QString toQString(View<char> s) {
    return decodeUtf8(reinterpret_cast<const unsigned char*>(s.data()), static_cast<qsizetype>(s.size()));
}
QString toQString(View<char16_t> s) {
    return QString(reinterpret_cast<const QChar*>(s.data()), static_cast<qsizetype>(s.size()));
}

// ---------------------------------------------------------------- lines

// Blanks and control characters; in UTF-8 these are single bytes.
template <typename Char>
bool isTrimmed(Char c) {
    return unitOf(c) <= 0x20;
}

template <typename Char>
View<Char> trim(View<Char> s) {
    size_t b = 0;
    size_t e = s.size();
    while (b < e && isTrimmed(s[b])) ++b;
    while (e > b && isTrimmed(s[e - 1])) --e;
    return s.substr(b, e - b);
}

template <typename Char>
bool isBreak(Char c) {
    return c == Char('\n') || c == Char('\r');
}

// Calls f(start, line) for every line of text: start is where the line
// begins in text, line is the line trimmed. Lines end at LF, CR or CR LF.
template <typename Char, typename F>
void forEachLine(View<Char> text, F&& f) {
    const size_t size = text.size();
    size_t pos = 0;
    while (pos < size) {
        size_t end = pos;
        while (end < size && (unitOf(text[end]) > 0x0D || !isBreak(text[end]))) ++end;
        f(static_cast<qsizetype>(pos), trim(text.substr(pos, end - pos)));
        pos = end;
        if (pos < size) pos += (text[pos] == Char('\r') && pos + 1 < size && text[pos + 1] == Char('\n')) ? 2 : 1;
    }
}

template <typename Char>
View<Char> firstLine(View<Char> text) {
    size_t end = 0;
    while (end < text.size() && !isBreak(text[end])) ++end;
    return trim(text.substr(0, end));
}

template <typename Char>
bool isSkipped(View<Char> line) {
    return line.empty() || line[0] == Char(';');
}

template <typename Char>
bool isHeader(View<Char> line) {
    return line.size() >= 2 && line.front() == Char('[') && line.back() == Char(']');
}

template <typename Char>
View<Char> headerName(View<Char> line) {
    return trim(line.substr(1, line.size() - 2));
}

template <typename Char>
struct Entry {
    View<Char> key;
    View<Char> value;
    bool hasValue;
};

// A line that is neither skipped nor a header: key "=" value, or a bare key.
template <typename Char>
Entry<Char> splitEntry(View<Char> line) {
    const size_t eq = line.find(Char('='));
    if (eq == View<Char>::npos) return {line, {}, false};
    return {trim(line.substr(0, eq)), trim(line.substr(eq + 1)), true};
}

// ---------------------------------------------------------------- letter case

// Names and keys are compared upper-cased, all letters and not only ASCII
// ones. Nearly every name is ASCII, whose upper case is made on the fly;
// any other is copied and upper-cased whole, since that may change its length.

char16_t asciiUpper(char16_t u) { return (u >= u'a' && u <= u'z') ? char16_t(u - 0x20) : u; }

template <typename Char>
bool isAscii(View<Char> s) {
    for (const Char c : s)
        if (unitOf(c) >= 0x80) return false;
    return true;
}

template <typename Char>
QString upper(View<Char> s) {
    return toQString(s).toUpper();
}

// Whether s upper-cased equals upperText.
template <typename Char>
bool matchesUpper(View<Char> s, const QString& upperText) {
    const char16_t* u = reinterpret_cast<const char16_t*>(upperText.utf16());
    const size_t n = static_cast<size_t>(upperText.size());
    for (size_t i = 0; i < s.size(); ++i) {
        const char16_t c = unitOf(s[i]);
        if (c >= 0x80) return upper(s) == upperText;
        if (i >= n || asciiUpper(c) != u[i]) return false;
    }
    return s.size() == n;
}

template <typename A, typename B>
bool sameUpper(View<A> a, View<B> b) {
    if (isAscii(a) && isAscii(b)) {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); ++i)
            if (asciiUpper(unitOf(a[i])) != asciiUpper(unitOf(b[i]))) return false;
        return true;
    }
    return upper(a) == upper(b);
}

// Of the UTF-16 units of the upper-cased text, whatever the text is stored
// in; seeded per process, so that no file can be made to collide on purpose.
template <typename Char>
std::uint32_t upperHash(View<Char> s) {
    if (!isAscii(s)) return static_cast<std::uint32_t>(qHash(upper(s), QHashSeed::globalSeed()));
    QVarLengthArray<char16_t, 256> u(static_cast<qsizetype>(s.size()));
    for (size_t i = 0; i < s.size(); ++i) u[static_cast<qsizetype>(i)] = asciiUpper(unitOf(s[i]));
    return static_cast<std::uint32_t>(qHash(QStringView(u.data(), u.size()), QHashSeed::globalSeed()));
}

// ---------------------------------------------------------------- encoding

// Writes into a buffer sized beforehand, in the encoding of the file, which
// the text as read is already in.
template <typename Char>
class Encoder {
public:
    Encoder(char* out, bool bigEndian) : d_(out), bigEndian_(bigEndian) {}

    void put(View<Char> s) {
        if constexpr (std::is_same_v<Char, char>) {
            std::memcpy(d_, s.data(), s.size());
            d_ += s.size();
        } else {
            for (const char16_t u : s) putUnit(u);
        }
    }
    void put(const QString& s) {
        if constexpr (std::is_same_v<Char, char>)
            putUtf8(view(s));
        else
            put(view(s));
    }
    void put(const char* ascii) {
        for (; *ascii; ++ascii) {
            if constexpr (std::is_same_v<Char, char>)
                *d_++ = *ascii;
            else
                putUnit(char16_t(*ascii));
        }
    }
    char* end() const { return d_; }

private:
    void putUnit(char16_t u) {
        const char hi = char(u >> 8), lo = char(u & 0xFF);
        *d_++ = bigEndian_ ? hi : lo;
        *d_++ = bigEndian_ ? lo : hi;
    }
    // As QString::toUtf8: a surrogate without its partner becomes "?".
    void putUtf8(View<char16_t> s) {
        const size_t n = s.size();
        for (size_t i = 0; i < n; ++i) {
            const char32_t u = s[i];
            if (u < 0x80) {
                *d_++ = char(u);
            } else if (u < 0x800) {
                *d_++ = char(0xC0 | (u >> 6));
                *d_++ = char(0x80 | (u & 0x3F));
            } else if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
                const char32_t cp = 0x10000 + ((u - 0xD800) << 10) + (s[i + 1] - 0xDC00);
                ++i;
                *d_++ = char(0xF0 | (cp >> 18));
                *d_++ = char(0x80 | ((cp >> 12) & 0x3F));
                *d_++ = char(0x80 | ((cp >> 6) & 0x3F));
                *d_++ = char(0x80 | (cp & 0x3F));
            } else if (u >= 0xD800 && u <= 0xDFFF) {
                *d_++ = '?';
            } else {
                *d_++ = char(0xE0 | (u >> 12));
                *d_++ = char(0x80 | ((u >> 6) & 0x3F));
                *d_++ = char(0x80 | (u & 0x3F));
            }
        }
    }

    char* d_;
    bool bigEndian_;
};

// ---------------------------------------------------------------- written lines

// The last of the lines with the key, or null.
template <typename Lines>
auto lastLine(Lines& lines, const QString& upperKey) -> decltype(&lines.front()) {
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
        if (matchesUpper(view(it->key), upperKey)) return &*it;
    return nullptr;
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

QString createErrorText(const QString& path, const QString& reason) {
    return QStringLiteral("Cannot create file \"%1\". %2").arg(path, reason);
}

QString createErrorText(const QString& path, int err) { return createErrorText(path, SysErrorMessage(err)); }

// A FIFO, a device or a socket in the file's place: reading it could wait or
// never end, and replacing it would put a file where the system keeps one.
const QString kNotRegular = QStringLiteral("Not a regular file");

EFOpenError NotRegularError(const QString& fileName) {
    return EFOpenError(QStringLiteral("Cannot open file \"%1\". %2").arg(ExpandFileName(fileName), kNotRegular));
}

}  // namespace

// ==================================================================== TIniContent

// The work on the text as read, in either of its two forms: Char is char for
// UTF-8 bytes and char16_t for UTF-16 units.
struct IniText {
    using Line = TIniContent::Line;
    using Section = TIniContent::Section;
    static constexpr std::uint32_t kNone = TIniContent::kNone;

    // Runs f with a Char of the form the text is kept in.
    template <typename F>
    static decltype(auto) with(const TIniContent& c, F&& f) {
        if (c.encoding_ == TIniEncoding::UTF16LE || c.encoding_ == TIniEncoding::UTF16BE) return f(char16_t());
        return f(char());
    }

    template <typename Char>
    static View<Char> text(const TIniContent& c) {
        if constexpr (std::is_same_v<Char, char>)
            return View<char>(c.utf8_.constData() + c.textFrom_, static_cast<size_t>(c.utf8_.size() - c.textFrom_));
        else
            return view(c.utf16_);
    }

    template <typename Char>
    static View<Char> run(const TIniContent& c, std::uint32_t r) {
        const View<Char> all = text<Char>(c);
        const auto begin = static_cast<size_t>(c.runStart_[r]);
        const size_t end = r + 1 < c.runStart_.size() ? static_cast<size_t>(c.runStart_[r + 1]) : all.size();
        return all.substr(begin, end - begin);
    }

    template <typename Char>
    static View<Char> name(const TIniContent& c, std::uint32_t section) {
        return headerName(firstLine(run<Char>(c, c.parsed_[section].firstRun)));
    }

    // A slot of the hash table holds a section's hash in its high half and
    // its index + 1 in its low half; 0 is an empty slot.
    template <typename Char, typename NameChar>
    static std::uint32_t find(const TIniContent& c, View<NameChar> wanted, std::uint32_t hash) {
        if (c.slots_.empty()) return kNone;
        const std::size_t mask = c.slots_.size() - 1;
        for (std::size_t i = hash & mask; c.slots_[i] != 0; i = (i + 1) & mask) {
            const std::uint64_t slot = c.slots_[i];
            if (static_cast<std::uint32_t>(slot >> 32) != hash) continue;
            const std::uint32_t s = static_cast<std::uint32_t>(slot) - 1;
            if (sameUpper(name<Char>(c, s), wanted)) return s;
        }
        return kNone;
    }

    static std::uint32_t find(const TIniContent& c, const QString& wanted) {
        return with(c, [&](auto ch) { return find<decltype(ch)>(c, view(wanted), upperHash(view(wanted))); });
    }

    static void place(std::vector<std::uint64_t>& table, std::uint64_t slot) {
        const std::size_t mask = table.size() - 1;
        std::size_t i = static_cast<std::uint32_t>(slot >> 32) & mask;
        while (table[i] != 0) i = (i + 1) & mask;
        table[i] = slot;
    }

    static void index(TIniContent& c, std::uint32_t section, std::uint32_t hash) {
        if (4 * c.parsed_.size() > 3 * c.slots_.size()) {
            // Kept at most three quarters full.
            std::vector<std::uint64_t> grown(std::max<std::size_t>(16, c.slots_.size() * 2), 0);
            for (const std::uint64_t slot : c.slots_)
                if (slot != 0) place(grown, slot);
            c.slots_ = std::move(grown);
        }
        place(c.slots_, (std::uint64_t(hash) << 32) | (section + 1));
    }

    // Notes where each section's lines are. A run begins at a header: of a
    // section met for the first time, whose name is read there, or of an
    // earlier one once a line of it follows. It ends where the next run
    // begins; the headers inside it hold no line of another section, and
    // lines before the first header belong to no run.
    template <typename Char>
    static void parse(TIniContent& c) {
        std::uint32_t current = kNone;  // the section that lines join
        std::uint32_t running = kNone;  // the section of the last run
        qsizetype pending = -1;         // the header of current where its next run is to begin
        auto newRun = [&c](qsizetype start) {
            if (c.runStart_.size() >= kNone)
                throw EFileTooLarge(QStringLiteral("The configuration text holds too many sections"));
            c.runStart_.push_back(start);
            c.runNext_.push_back(kNone);
            return static_cast<std::uint32_t>(c.runStart_.size() - 1);
        };
        forEachLine(text<Char>(c), [&](qsizetype start, View<Char> line) {
            if (isSkipped(line)) return;
            if (!isHeader(line)) {
                if (pending >= 0) {
                    const std::uint32_t r = newRun(pending);
                    c.runNext_[c.parsed_[current].lastRun] = r;
                    c.parsed_[current].lastRun = r;
                    running = current;
                    pending = -1;
                }
                return;
            }
            const View<Char> header = headerName(line);
            const std::uint32_t hash = upperHash(header);
            std::uint32_t section = find<Char>(c, header, hash);
            if (section == kNone) {
                const std::uint32_t r = newRun(start);
                section = static_cast<std::uint32_t>(c.parsed_.size());
                c.parsed_.push_back(TIniContent::Parsed{r, r});
                index(c, section, hash);
                running = section;
                pending = -1;
            } else if (section == running) {
                pending = -1;  // the last run goes on over this header
            } else if (pending < 0) {
                pending = start;
            }
            current = section;
        });
    }

    // Calls f(where the line begins, entry) for the section's lines in order.
    template <typename Char, typename F>
    static void forEachEntry(const TIniContent& c, std::uint32_t section, F&& f) {
        for (std::uint32_t r = c.parsed_[section].firstRun; r != kNone; r = c.runNext_[r]) {
            const qsizetype base = c.runStart_[r];
            forEachLine(run<Char>(c, r), [&](qsizetype start, View<Char> line) {
                if (isSkipped(line) || isHeader(line)) return;
                f(base + start, splitEntry(line));
            });
        }
    }

    // Where the section's last line of the key begins, or -1.
    static qsizetype lastLineOf(const TIniContent& c, std::uint32_t section, const QString& upperKey) {
        return with(c, [&](auto ch) {
            using Char = decltype(ch);
            qsizetype found = -1;
            forEachEntry<Char>(c, section, [&](qsizetype line, const Entry<Char>& e) {
                if (matchesUpper(e.key, upperKey)) found = line;
            });
            return found;
        });
    }

    // The value of the line that begins there, or def for a bare key.
    static QString valueAt(const TIniContent& c, qsizetype line, const QString& def) {
        return with(c, [&](auto ch) {
            const auto e = splitEntry(firstLine(text<decltype(ch)>(c).substr(static_cast<size_t>(line))));
            return e.hasValue ? toQString(e.value) : def;
        });
    }

    static auto editAt(const TIniContent& c, qsizetype line) {
        return std::lower_bound(c.edits_.begin(), c.edits_.end(), line,
                                [](const auto& edit, qsizetype l) { return edit.first < l; });
    }

    template <typename Char>
    static QByteArray serialize(const TIniContent& c) {
        constexpr bool utf16 = std::is_same_v<Char, char16_t>;
        // Room for the longest outcome, so that the bytes are written in place.
        // No line of the text grows on the way out, except by the empty line
        // after each section and a break after a last line without one; what
        // was written comes on top.
        qsizetype stored = static_cast<qsizetype>(text<Char>(c).size()) + 2 * static_cast<qsizetype>(c.parsed_.size()) + 2;
        qsizetype written = 0;
        for (const auto& [line, value] : c.edits_) written += value.size() + 1;
        auto count = [&written](const std::vector<Line>& lines) {
            for (const Line& l : lines) written += l.key.size() + l.value.size() + 2;
        };
        for (const auto& [section, lines] : c.appended_) count(lines);
        for (const Section& a : c.added_) {
            written += a.name.size() + 4;
            count(a.lines);
        }
        QByteArray out;
        out.resize(3 + (utf16 ? 2 * (stored + written) : stored + 3 * written));
        char* d = out.data();
        const bool bigEndian = c.encoding_ == TIniEncoding::UTF16BE;
        if (utf16) {
            *d++ = bigEndian ? char(0xFE) : char(0xFF);
            *d++ = bigEndian ? char(0xFF) : char(0xFE);
        } else {
            *d++ = char(0xEF);
            *d++ = char(0xBB);
            *d++ = char(0xBF);
        }

        Encoder<Char> put(d, bigEndian);
        auto putLines = [&put](const std::vector<Line>& lines) {
            for (const Line& l : lines) {
                put.put(l.key);
                if (l.hasValue) {
                    put.put("=");
                    put.put(l.value);
                }
                put.put("\n");
            }
        };
        for (std::uint32_t s = 0; s < c.parsed_.size(); ++s) {
            put.put("[");
            put.put(name<Char>(c, s));
            put.put("]\n");
            // Lines come in the order of the text, and so do the edits.
            auto edit = c.edits_.begin();
            forEachEntry<Char>(c, s, [&](qsizetype line, const Entry<Char>& e) {
                if (edit != c.edits_.end() && edit->first < line) edit = editAt(c, line);
                put.put(e.key);
                if (edit != c.edits_.end() && edit->first == line) {
                    put.put("=");
                    put.put(edit->second);
                } else if (e.hasValue) {
                    put.put("=");
                    put.put(e.value);
                }
                put.put("\n");
            });
            if (const auto it = c.appended_.find(s); it != c.appended_.end()) putLines(it->second);
            put.put("\n");
        }
        for (const Section& a : c.added_) {
            put.put("[");
            put.put(a.name);
            put.put("]\n");
            putLines(a.lines);
            put.put("\n");
        }
        out.truncate(put.end() - out.constData());
        return out;
    }

    template <typename Char>
    static std::vector<Section> sections(const TIniContent& c) {
        std::vector<Section> all;
        for (std::uint32_t s = 0; s < c.parsed_.size(); ++s) {
            Section section{toQString(name<Char>(c, s)), {}};
            forEachEntry<Char>(c, s, [&](qsizetype line, const Entry<Char>& e) {
                const auto edit = editAt(c, line);
                if (edit != c.edits_.end() && edit->first == line)
                    section.lines.push_back(Line{toQString(e.key), edit->second, true});
                else
                    section.lines.push_back(Line{toQString(e.key), toQString(e.value), e.hasValue});
            });
            if (const auto it = c.appended_.find(s); it != c.appended_.end())
                section.lines.insert(section.lines.end(), it->second.begin(), it->second.end());
            all.push_back(std::move(section));
        }
        all.insert(all.end(), c.added_.begin(), c.added_.end());
        return all;
    }
};

TIniContent TIniContent::Parse(QByteArray bytes) {
    TIniContent c;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.constData());
    const qsizetype n = bytes.size();
    if (n >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) {
        c.encoding_ = TIniEncoding::UTF8BOM;
        checkUtf8(p + 3, n - 3);
        c.utf8_ = std::move(bytes);
        c.textFrom_ = 3;
    } else if (n >= 2 && p[0] == 0xFF && p[1] == 0xFE) {
        c.encoding_ = TIniEncoding::UTF16LE;
        c.utf16_ = decodeUtf16(p + 2, n - 2, false);
    } else if (n >= 2 && p[0] == 0xFE && p[1] == 0xFF) {
        c.encoding_ = TIniEncoding::UTF16BE;
        c.utf16_ = decodeUtf16(p + 2, n - 2, true);
    } else {
        c.encoding_ = TIniEncoding::UTF8;
        checkUtf8(p, n);
        c.utf8_ = std::move(bytes);
    }
    IniText::with(c, [&c](auto ch) { IniText::parse<decltype(ch)>(c); });
    return c;
}

QByteArray TIniContent::Serialize() const {
    return IniText::with(*this, [this](auto ch) { return IniText::serialize<decltype(ch)>(*this); });
}

std::vector<TIniContent::Section> TIniContent::Sections() const {
    return IniText::with(*this, [this](auto ch) { return IniText::sections<decltype(ch)>(*this); });
}

QString TIniContent::ReadString(const QString& section, const QString& key, const QString& def) const {
    const QString upperKey = key.toUpper();
    const std::uint32_t s = IniText::find(*this, section);
    if (s != kNone) {
        // Lines written into the section come after all of its read ones.
        if (const auto it = appended_.find(s); it != appended_.end())
            if (const Line* l = lastLine(it->second, upperKey)) return l->value;
        const qsizetype line = IniText::lastLineOf(*this, s, upperKey);
        if (line < 0) return def;
        const auto edit = IniText::editAt(*this, line);
        if (edit != edits_.end() && edit->first == line) return edit->second;
        return IniText::valueAt(*this, line, def);
    }
    for (const Section& a : added_) {
        if (!sameUpper(view(a.name), view(section))) continue;
        const Line* l = lastLine(a.lines, upperKey);
        return l && l->hasValue ? l->value : def;
    }
    return def;
}

void TIniContent::WriteString(const QString& section, const QString& key, const QString& value) {
    // A line break would end the line there and start another in the file.
    for (const QString* text : {&section, &key, &value})
        if (text->contains(QLatin1Char('\n')) || text->contains(QLatin1Char('\r')))
            throw EArgumentException(QStringLiteral("A configuration entry cannot contain a line break"));
    const QString upperKey = key.toUpper();
    const std::uint32_t s = IniText::find(*this, section);
    if (s != kNone) {
        // The last line of the key is the one a read finds, so it takes the value.
        if (const auto it = appended_.find(s); it != appended_.end()) {
            if (Line* l = lastLine(it->second, upperKey)) {
                l->value = value;
                return;
            }
        }
        const qsizetype line = IniText::lastLineOf(*this, s, upperKey);
        if (line < 0) {
            appended_[s].push_back(Line{key, value, true});
            return;
        }
        const auto edit = IniText::editAt(*this, line);
        if (edit != edits_.end() && edit->first == line)
            edits_[static_cast<size_t>(edit - edits_.begin())].second = value;
        else
            edits_.insert(edit, {line, value});
        return;
    }
    for (Section& a : added_) {
        if (!sameUpper(view(a.name), view(section))) continue;
        if (Line* l = lastLine(a.lines, upperKey)) {
            l->value = value;
            l->hasValue = true;
        } else {
            a.lines.push_back(Line{key, value, true});
        }
        return;
    }
    added_.push_back(Section{section, {Line{key, value, true}}});
}

// ==================================================================== TIniFile

TIniFile::TIniFile(const QString& fileName) : fileName_(fileName) {
    const QByteArray path = encodePath(fileName_);
    // Opened without waiting, so that a FIFO with no writer cannot hold
    // start-up; what is not a regular file is refused before any read.
    struct stat st {};
    const int fd = OpenForReadNoWait(path, st);
    if (fd < 0) {
        const int err = errno;
        // No file (also a link to nowhere, a link loop, or a path through a
        // non-folder): an empty file.
        if (err == ENOENT || err == ENOTDIR || err == ELOOP || err == EISDIR) return;
        if (err == ENXIO && ::stat(path.constData(), &st) == 0 && !S_ISREG(st.st_mode))
            throw NotRegularError(fileName_);  // a socket
        throw FileOpenError(fileName_, err);
    }
    if (S_ISDIR(st.st_mode)) {
        ::close(fd);
        return;  // a folder (or a link to one) in the file's place
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        throw NotRegularError(fileName_);
    }
    if (!ClearNoWait(fd)) {
        const int err = errno;
        ::close(fd);
        throw FileOpenError(fileName_, err);
    }
    // Read in place: one byte more than the size, so that the end shows
    // without growing the buffer.
    QByteArray bytes;
    bytes.resize(static_cast<qsizetype>(std::max<off_t>(st.st_size, 0)) + 1);
    qsizetype got = 0;
    for (;;) {
        if (got == bytes.size()) bytes.resize(got * 2);  // the file grew meanwhile
        const ssize_t n = ::read(fd, bytes.data() + got, static_cast<size_t>(bytes.size() - got));
        if (n > 0) {
            got += n;
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            const int err = errno;
            ::close(fd);
            throw FileOpenError(fileName_, err);
        }
    }
    ::close(fd);
    bytes.truncate(got);
    content_ = TIniContent::Parse(std::move(bytes));
}

void TIniFile::WriteString(const QString& section, const QString& key, const QString& value) {
    content_.WriteString(section, key, value);
    modified_ = true;
}

// Not QSaveFile: it replaces a device that a link leads to, and a link loop's
// own link, and its errors do not carry the system's error number that the
// messages name.
void TIniFile::UpdateFile() {
    const QString fullPath = ExpandFileName(fileName_);
    const QByteArray bytes = content_.Serialize();

    std::string target = encodePath(fileName_).toStdString();
    if (!resolveLinks(target)) throw EFCreateError(createErrorText(fullPath, errno));

    struct stat old {};
    const bool exists = ::stat(target.c_str(), &old) == 0;
    if (exists && S_ISDIR(old.st_mode)) throw EFCreateError(createErrorText(fullPath, EISDIR));
    if (exists && !S_ISREG(old.st_mode)) throw EFCreateError(createErrorText(fullPath, kNotRegular));
    // The rename needs only the folder's permission; the file's own must
    // allow the write as well, as it would for a write in place. Plain
    // access(): the program is not set-id, so real and effective ids agree,
    // and AT_EACCESS would need faccessat2, which some sandboxes refuse.
    if (exists && ::access(target.c_str(), W_OK) != 0)
        throw EFCreateError(createErrorText(fullPath, errno));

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
    if (exists) {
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
