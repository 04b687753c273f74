// The writer's script file: "[DVDSCRIPT]", "[BEGIN]", "NumOfFilePaths=n", n lines
// "FilePath<nnn>=<path>,<title>" and "[END]", in the active code page with CR LF line ends.
#pragma once

#include <string>
#include <vector>

namespace scribant {

struct Entry {
    int number = 0;    // 1, 2, ... as the line names it
    std::string value; // path and title, UTF-8, as the line holds them ("path,title")
};

struct Script {
    std::vector<Entry> entries;
};

// Reads and checks a whole script (POSIX path). False with a message naming the line when the file
// cannot be read, is not in the active code page or does not have the form above.
bool ReadScript(const std::string& posixPath, Script* script, std::string* error);

// Parses script bytes; the same rules.
bool ParseScript(const std::string& bytes, Script* script, std::string* error);

} // namespace scribant
