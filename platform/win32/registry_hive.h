// The hive file "system.reg" in the prefix: read on first use and whenever it changed on disk,
// changed under an advisory file lock against the file as it is on disk, written back atomically
// (temporary file + rename). A hive that does not read as a whole, well-formed file is never written.
#pragma once

#include "win32/registry_tree.h"

#include <functional>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

namespace win32::reg {

struct FileId {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    long long mtime = 0, ctime = 0;
    bool operator==(const FileId&) const = default;
};

struct State {
    std::mutex lock;
    std::string path;
    bool loaded = false;
    bool corrupt = false;
    FileId id;
    Tree tree;
    FILETIME stamp{};
};

State& Hive();
bool ReadFileText(const std::string& path, std::string& out, struct stat* st);
// Writes a file atomically: a temporary file in the same folder, flushed, then renamed over.
bool WriteFileAtomic(const std::string& path, const std::string& text);
// Runs a read against the current tree.
LONG Read(const std::function<LONG(Tree&)>& fn);
// Runs a change against the file as it is on disk, under the file lock, and writes it back when the
// change reports that it changed something.
LONG Change(const std::function<LONG(Tree&, bool&)>& fn);

} // namespace win32::reg
