// Test helper started by the process tests: writes its working folder and then each argument it
// received, every record followed by a NUL byte, to the file named by ARGV_ECHO_OUT. Waits
// ARGV_ECHO_SLEEP_MS milliseconds first and exits with ARGV_ECHO_EXIT (both optional).
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <unistd.h>

int main(int argc, char** argv) {
    if (const char* ms = std::getenv("ARGV_ECHO_SLEEP_MS")) {
        long n = std::atol(ms);
        timespec ts{n / 1000, (n % 1000) * 1000000L};
        nanosleep(&ts, nullptr);
    }
    const char* outPath = std::getenv("ARGV_ECHO_OUT");
    if (!outPath)
        return 100;
    FILE* out = std::fopen(outPath, "wb");
    if (!out)
        return 101;
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd))
        cwd[0] = 0;
    std::fputs(cwd, out);
    std::fputc(0, out);
    for (int i = 1; i < argc; ++i) {
        std::fputs(argv[i], out);
        std::fputc(0, out);
    }
    std::fclose(out);
    const char* code = std::getenv("ARGV_ECHO_EXIT");
    return code ? std::atoi(code) : 0;
}
