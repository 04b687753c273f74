// Measuring a file for the catalogue: its kind, play time, size and thumbnail.
#pragma once

#include "contexa/CContentsData.h"

#include <string>

namespace contman {

// Every thumbnail is a 24-bit picture of this size (the size devices draw thumbnails from): the
// picture fitted into it with its proportions kept, centred on black.
constexpr int kThumbWidth = 96;
constexpr int kThumbHeight = 72;

// Fills `content` from the file at `posixPath` (its Windows path is `windowsPath`). False with a
// reason when the file cannot be read or is of no kind the host keeps.
bool MeasureFile(const std::string& posixPath, const char* windowsPath, CContentsData* content,
                 std::string* reason);

// The data format type from the file's leading bytes and, where bytes do not decide, its extension.
DataFormatType DetectDataFormatType(const unsigned char* head, size_t size, const std::string& extension);

} // namespace contman
