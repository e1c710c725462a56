#include "rtl/SysUtils.h"

#include <cstring>

namespace rtl {

namespace {

// strerror_r comes in two flavours; overloads pick whichever libc provides.
[[maybe_unused]] const char* pick(int rc, const char* buf) { return rc == 0 ? buf : nullptr; }
[[maybe_unused]] const char* pick(const char* text, const char*) { return text; }

bool isUnknown(const char* text, int errorCode) {
    if (text == nullptr || *text == '\0') return true;
    // glibc and macOS both answer unknown numbers with "Unknown error ...".
    return errorCode != 0 && std::strncmp(text, "Unknown error", 13) == 0;
}

}  // namespace

QString SysErrorMessage(int errorCode) {
    char buf[256] = {};
    const char* text = pick(strerror_r(errorCode, buf, sizeof buf), buf);
    if (isUnknown(text, errorCode))
        return QStringLiteral("System error: %1").arg(static_cast<unsigned>(errorCode), 4, 16, QLatin1Char(' '));
    return QString::fromLocal8Bit(text);
}

}  // namespace rtl
