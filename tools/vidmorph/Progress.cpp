/*
 * Reports a run's progress and its end in the form the mode asks for. The bar, the lines and the
 * error messages go to standard error; JSON events and the final success line go to standard
 * output. Show is called repeatedly with a percentage, then Finished or Failed ends the run, each
 * closing an open bar first. A false result means that standard output could not be written.
 */
#include "Progress.h"

#include <cstdio>

namespace cli {

namespace {

// Rounds to whole seconds before splitting, so 59.6 gives 01:00 and not 00:60. 3725 gives 1:02:05,
// and negative times count as 0.
std::string Clock(double seconds) {
    long s = seconds < 0 ? 0 : static_cast<long>(seconds + 0.5);
    char text[32];
    if (s >= 3600)
        std::snprintf(text, sizeof(text), "%ld:%02ld:%02ld", s / 3600, (s / 60) % 60, s % 60);
    else
        std::snprintf(text, sizeof(text), "%02ld:%02ld", s / 60, s % 60);
    return text;
}

// Flushes standard output; false when it can no longer be written (a closed pipe).
bool FlushOut() {
    // The stream's error flag stays set, so a failed write by an earlier printf is noticed here
    // too.
    return std::fflush(stdout) == 0 && !std::ferror(stdout);
}

} // namespace

// Bytes from 0x80 up pass unchanged, which keeps UTF-8 names readable. Backslashes are not
// doubled, so the result is for display and cannot be turned back reliably.
std::string OneLine(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            char esc[8];
            std::snprintf(esc, sizeof(esc), "\\x%02X", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string JsonString(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof(esc), "\\u%04x", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

void Fail(const std::string& line) {
    std::fprintf(stderr, "vidmorph: %s\n", OneLine(line).c_str());
}

Progress::Progress(ProgressMode mode) : m_mode(mode), m_start(std::chrono::steady_clock::now()) {}

bool Progress::Show(double percent) {
    const double elapsed = Elapsed();
    // Assumes a steady pace: 20 s at 25 % leaves 20 * 75 / 25 = 60 s. Up to 0.5 % the guess would
    // be too rough, and -1 stands for unknown.
    const double remaining = percent > 0.5 ? elapsed * (100.0 - percent) / percent : -1.0;
    switch (m_mode) {
    case ProgressMode::Bar: {
        const int width = 30;
        // The percentage must lie within 0 to 100, or one of the two lengths turns negative and
        // becomes a huge size_t. 50 fills 15 of the 30 places.
        int filled = static_cast<int>(percent * width / 100.0);
        std::string bar(static_cast<size_t>(filled), '#');
        bar.append(static_cast<size_t>(width - filled), '-');
        std::fprintf(stderr, "\r[%s] %3d%%  %s elapsed  %s left ", bar.c_str(), static_cast<int>(percent),
                     Clock(elapsed).c_str(), remaining < 0 ? "--:--" : Clock(remaining).c_str());
        std::fflush(stderr);
        m_barShown = true;
        break;
    }
    case ProgressMode::Lines:
        if (static_cast<int>(percent) >= m_nextLine) {
            std::fprintf(stderr, "vidmorph: %3d%% (%s elapsed, %s left)\n", static_cast<int>(percent),
                         Clock(elapsed).c_str(), remaining < 0 ? "--:--" : Clock(remaining).c_str());
            // Skips the steps a jump has passed: going from 4 to 17 prints one line and sets the
            // next to 20.
            while (m_nextLine <= static_cast<int>(percent))
                m_nextLine += 5;
        }
        break;
    case ProgressMode::Json:
        // Sends one event for each change of the whole percentage; the initial -1 lets 0 through.
        if (static_cast<int>(percent) != m_lastJson) {
            m_lastJson = static_cast<int>(percent);
            std::printf("{\"event\":\"progress\",\"percent\":%d,\"elapsed\":%.1f,\"remaining\":%.1f}\n",
                        m_lastJson, elapsed, remaining);
            return FlushOut();
        }
        break;
    case ProgressMode::None:
        break;
    }
    return true;
}

void Progress::EndLine() {
    if (m_barShown) {
        std::fputc('\n', stderr);
        m_barShown = false;
    }
}

bool Progress::Finished(const std::string& output) {
    EndLine();
    if (m_mode == ProgressMode::Json)
        std::printf("{\"event\":\"finished\",\"output\":%s,\"elapsed\":%.1f}\n", JsonString(output).c_str(),
                    Elapsed());
    else
        std::printf("Wrote %s in %.1f s.\n", OneLine(output).c_str(), Elapsed());
    return FlushOut();
}

// In JSON mode the event goes out first, and the plain message still follows on standard error. A
// failed flush is ignored, since the run is ending anyway.
void Progress::Failed(const std::string& message, uint32_t code, bool interrupted) {
    EndLine();
    if (m_mode == ProgressMode::Json) {
        char hex[16];
        std::snprintf(hex, sizeof(hex), "0x%08X", code);
        std::printf("{\"event\":\"%s\",\"code\":\"%s\",\"message\":%s}\n", interrupted ? "stopped" : "failed",
                    hex, JsonString(message).c_str());
        std::fflush(stdout);
    }
    Fail(message);
}

// The steady clock keeps the figure right when the system time is changed during a run.
double Progress::Elapsed() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
}

} // namespace cli
