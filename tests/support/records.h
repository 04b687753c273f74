// Input records as the host fills them in, for the engine's tests.
#pragma once

#include "support/paths.h"

#include "VidmorphTypes.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace vmtest {

// An input record for the file at `posix` (its Windows form, cut to the record's size), with the
// given times (100 ns units; end 0 = up to the end of the file) and channel mode.
inline _CNV_InputFile InputRecord(const std::string& posix, int64_t start = 0, int64_t end = 0,
                                  uint32_t channelMode = 0) {
    _CNV_InputFile record{};
    const std::string windows = WindowsPath(posix);
    std::strncpy(record.filePath, windows.c_str(), sizeof(record.filePath) - 1);
    record.startTime = start;
    record.endTime = end;
    record.audioChannelMode = channelMode;
    return record;
}

} // namespace vmtest
