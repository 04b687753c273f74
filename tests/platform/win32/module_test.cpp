// Libraries loaded by name and the extension finder.
#include "win32/windows.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(Module, MissingLibrariesAndExportsFail) {
    // Cleared so that the code checked next must come from this load.
    SetLastError(0);
    EXPECT_EQ(LoadLibraryA("NoSuchLibrary.dll"), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_MOD_NOT_FOUND));
    EXPECT_EQ(LoadLibraryA("C:\\no\\such.dll"), nullptr);
    EXPECT_EQ(LoadLibraryA(""), nullptr);
    EXPECT_EQ(GetProcAddress(nullptr, "x"), nullptr);
    EXPECT_FALSE(FreeLibrary(nullptr));
}

TEST(Module, ExtensionOfTheLastName) {
    // Set before the table is built, because Utf8ToAnsi and the path scan below both depend on it.
    ASSERT_TRUE(win32::SetActiveCodePage(932));
    struct Case {
        const char* path;
        const char* extension;
    };
    const std::string table = win32::Utf8ToAnsi("C:\\a.表"); // the second byte of 表 is a backslash
    // The last dot after the last backslash counts, and a space behind it cancels the extension,
    // as in "x.y z". In the table string "C:\a" takes four bytes, so the extension starts at
    // offset 4.
    const Case cases[] = {
        {"C:\\W\\writer.exe", ".exe"},      {"writer", ""},
        {"C:\\dir.d\\writer", ""},          {"a.tar.gz", ".gz"},
        {"C:\\x\\.hidden", ".hidden"},      {"C:\\x.y z", ""},
        {table.c_str(), table.c_str() + 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const char* e = PathFindExtensionA(c.path);
        // A path without an extension gives a pointer to an empty string, not null.
        ASSERT_NE(e, nullptr);
        EXPECT_STREQ(e, c.extension);
        EXPECT_EQ(e[std::strlen(e)], '\0');
    }
    EXPECT_EQ(PathFindExtensionA(nullptr), nullptr);
}

} // namespace
