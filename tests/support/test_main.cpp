// Test entry point: every test process runs in a fresh temporary platform prefix, so no test touches
// the user's home; the prefix is removed at exit (set VM_KEEP_PREFIX=1 to keep it for a look).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    std::string base = std::filesystem::temp_directory_path().string() + "/vmtest.XXXXXX";
    char* made = mkdtemp(base.data());
    if (!made)
        return 2;
    setenv("VIDMORPH_PREFIX", made, 1);
    unsetenv("XDG_DATA_HOME");
    int rc = RUN_ALL_TESTS();
    if (!std::getenv("VM_KEEP_PREFIX")) {
        std::error_code ec;
        std::filesystem::remove_all(made, ec);
    }
    return rc;
}
