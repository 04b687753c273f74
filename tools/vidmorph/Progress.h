// What the vidmorph command shows while it works: a bar, lines or JSON events, and the one line that
// ends every run.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace cli {

enum class ProgressMode { Bar, Lines, Json, None };

// A name or message made safe for one line: control characters (a newline in a file name) are
// written as escapes, so a line is never split.
std::string OneLine(const std::string& text);
std::string JsonString(const std::string& s);
// "vidmorph: LINE" on standard error.
void Fail(const std::string& line);

class Progress {
public:
    explicit Progress(ProgressMode mode);

    // False when standard output is gone (a closed pipe): the run should stop.
    bool Show(double percent);
    // Ends the bar's line so that the next message starts on its own line.
    void EndLine();
    // False when standard output is gone.
    bool Finished(const std::string& output);
    void Failed(const std::string& message, uint32_t code, bool interrupted);
    double Elapsed() const;

private:
    ProgressMode m_mode;
    std::chrono::steady_clock::time_point m_start;
    int m_nextLine = 5;
    int m_lastJson = -1;
    bool m_barShown = false;
};

} // namespace cli
