// Reading the thumbnail an image file carries inside it: the JPEG stored in the Exif block of a JPEG
// file (the directory after the primary image's, IFD1).
#pragma once

#include "imaging/imaging.h"

// File library 145: decodes the file's embedded thumbnail into pBitmap as a 24-bit BGR bitmap
// (top-down rows). pBitmap is overwritten (free an allocated one first) and holds nothing after a
// failure. loadOptions must be null (no options). Results: IMG_SUCCESS; IMG_ERROR_INVALID_PARAMETER;
// IMG_ERROR_FILE_OPEN (no such file or no access); IMG_ERROR_FILE_READ; IMG_ERROR_FILE_FORMAT (not a
// JPEG file); IMG_ERROR_NO_THUMBNAIL; IMG_ERROR_BAD_DATA (the thumbnail cannot be decoded);
// IMG_ERROR_NO_MEMORY.
L_INT L_ReadFileThumbnail(const char* pszFile, pBITMAPHANDLE pBitmap, const void* loadOptions);

namespace imaging {

// The bytes of the Exif thumbnail inside the leading bytes of a JPEG file. `size` is what is at hand,
// `fileSize` what the file holds. IMG_SUCCESS with *offset and *length set (the thumbnail lies within
// `size`); IMG_ERROR_FILE_FORMAT when the bytes are not a JPEG file; IMG_ERROR_NO_THUMBNAIL; or, when
// the answer needs bytes beyond `size` (but within `fileSize`), 0 with *needed set to how many leading
// bytes it needs.
L_INT FindExifThumbnail(const uint8_t* data, size_t size, size_t fileSize, size_t* offset, size_t* length,
                        size_t* needed);

// Decodes one JPEG image held in memory into a 24-bit BGR top-down bitmap.
L_INT DecodeJpeg(const uint8_t* data, size_t size, pBITMAPHANDLE pBitmap);

} // namespace imaging
