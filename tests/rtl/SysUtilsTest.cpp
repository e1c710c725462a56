// Error texts of the runtime library.
#include "rtl/SysUtils.h"

#include <QDir>
#include <gtest/gtest.h>

#include <cerrno>

// Unknown codes are expected as uppercase hex right-aligned in four characters, so 0xABC shows a
// leading space after the colon.
TEST(SysUtilsTest, systemTextOrTheNumberInHex) {
    const struct {
        int code;
        const char* text;
    } cases[] = {{ENOENT, "No such file or directory"},
                 {EACCES, "Permission denied"},
                 {0x270F, "System error: 270F"},
                 {0x1A, "Text file busy"},
                 {0xABC, "System error:  ABC"}};
    // Streaming the code labels any failing case.
    for (const auto& c : cases) EXPECT_EQ(rtl::SysErrorMessage(c.code).toStdString(), c.text) << c.code;
}

TEST(SysUtilsTest, openErrorNamesTheFullPath) {
    EXPECT_EQ(rtl::FileOpenError("/abs/fw.bin", ENOENT).Message(),
              "Cannot open file \"/abs/fw.bin\". No such file or directory");
    // A relative name is expected resolved against the current directory, with a slash added only
    // when that path doesn't already end in one, as with "/".
    const QString cwd = QDir::currentPath();
    EXPECT_EQ(rtl::FileOpenError("fw.bin", EACCES).Message(),
              "Cannot open file \"" + cwd + (cwd.endsWith('/') ? "" : "/") + "fw.bin\". Permission denied");
    // The class name is checked separately from the message text.
    EXPECT_STREQ(rtl::FileOpenError("x", ENOENT).ClassName(), "EFOpenError");
}
