// Paths of the vidmorph command: POSIX names to the engine's Windows form, checks of the output, and
// the output's temporary file, which replaces the output by a rename only when the run succeeded.
#pragma once

#include <cstdint>
#include <string>

namespace cli {

std::string Dirname(const std::string& path);
bool FileExists(const std::string& path);

// POSIX path (UTF-8) to the drive-mapped Windows path in the active code page, or a message.
bool ToWindowsPath(const std::string& posix, std::string* windows, std::string* message);

// Refuses output names the engine's Windows paths cannot hold (" * ? : < > | and control characters
// in the file name) and outputs that are folders.
bool CheckOutputName(const std::string& output, std::string* message);

// Does the output folder exist? Whether a file can be made in it, TemporaryOutput::Create finds out by
// making one, which also holds for root and for read-only mounts.
bool FolderExists(const std::string& folder, std::string* message);

// Free bytes for new files in a folder. VIDMORPH_CLI_FREE_SPACE (bytes) replaces the measured figure;
// it exists so that a full disk can be tested without one.
bool FreeSpace(const std::string& windowsFolder, uint64_t* bytes);

// Removes the temporary outputs of runs whose process no longer exists from a folder.
void RemoveStaleTemporaries(const std::string& folder);

// The file a run writes: a new file, made exclusively beside the output (never through a link), that
// becomes the output by a rename when the run succeeded. Whatever was at the output path stays as it
// was until then, and stays for good when the run fails or is stopped.
class TemporaryOutput {
public:
    TemporaryOutput() = default;
    TemporaryOutput(const TemporaryOutput&) = delete;
    TemporaryOutput& operator=(const TemporaryOutput&) = delete;
    ~TemporaryOutput() { Discard(); }

    bool Create(const std::string& output, std::string* message);
    const std::string& Path() const { return m_temp; }
    // Renames the temporary file over the output. False with a message when that failed.
    bool Commit(std::string* message);
    // Removes the temporary file (and the finishing step's own temporary beside it).
    void Discard();

private:
    std::string m_output;
    std::string m_temp;
};

} // namespace cli
