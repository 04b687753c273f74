/*
 * Edits the header of an ASF video file: it patches two bytes of the MPEG-4 layer header and
 * inserts a metadata object built from registry values. Open maps the header plus the start of the
 * data object, and Parse leaves pointers into that view which the editing methods rely on until
 * Close. The patch goes straight into the mapped file, while the insertion makes the file longer
 * and so writes a full copy, which by default replaces the edited file by a rename.
 * RunSdVideoPostProcessing runs the two in that order, so the copy carries the patch.
 */
#include "wmout/CSdVideoEditor.h"

#include "wmout/CMappedFile.h"

#include "win32/files.h"
#include "win32/process.h"
#include "win32/registry.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

typedef std::array<BYTE, 16> AsfGuid;

// An ASF identifier in its file form: the first three fields little-endian, the last eight bytes as
// written.
constexpr AsfGuid MakeGuid(DWORD d1, WORD d2, WORD d3, ULONGLONG d4) {
    // For kHeaderObject the first field 0x75B22630 becomes the bytes 30 26 B2 75, while the last
    // eight start with A6 D9, as written.
    AsfGuid g{};
    for (int i = 0; i < 4; ++i)
        g[i] = static_cast<BYTE>(d1 >> (8 * i));
    for (int i = 0; i < 2; ++i) {
        g[4 + i] = static_cast<BYTE>(d2 >> (8 * i));
        g[6 + i] = static_cast<BYTE>(d3 >> (8 * i));
    }
    for (int i = 0; i < 8; ++i)
        g[8 + i] = static_cast<BYTE>(d4 >> (8 * (7 - i)));
    return g;
}

constexpr AsfGuid kHeaderObject = MakeGuid(0x75B22630, 0x668E, 0x11CF, 0xA6D900AA0062CE6Cull);
constexpr AsfGuid kFilePropertiesObject = MakeGuid(0x8CABDCA1, 0xA947, 0x11CF, 0x8EE400C00C205365ull);
constexpr AsfGuid kStreamPropertiesObject = MakeGuid(0xB7DC0791, 0xA9B7, 0x11CF, 0x8EE600C00C205365ull);
constexpr AsfGuid kVideoMedia = MakeGuid(0xBC19EFC0, 0x5B4D, 0x11CF, 0xA8FD00805F5C442Bull);
constexpr AsfGuid kAudioMedia = MakeGuid(0xF8699E40, 0x5B4D, 0x11CF, 0xA8FD00805F5C442Bull);
constexpr AsfGuid kDataObject = MakeGuid(0x75B22636, 0x668E, 0x11CF, 0xA6D900AA0062CE6Cull);
constexpr AsfGuid kSimpleIndexObject = MakeGuid(0x33000890, 0xE5B1, 0x11CF, 0x89F400A0C90349CBull);
constexpr AsfGuid kSdMetadataObject = MakeGuid(0x544091F3, 0x7AFB, 0x441E, 0xA7F48FE217BEBA2Dull);

// Fixed sizes and field offsets (from the object start).
constexpr ULONGLONG kObjectHeaderSize = 24; // identifier + 64-bit size
constexpr ULONGLONG kHeaderFixedSize = 30;  // header object up to its first sub-object
constexpr ULONGLONG kHeaderCountOffset = 24;
constexpr ULONGLONG kDataObjectFixedSize = 50;
// The fixed 30 bytes of the header and the fixed 50 of the data object: no smaller file can hold
// both.
constexpr ULONGLONG kMinFileSize = 80;
constexpr ULONGLONG kTailCheckThreshold = 55; // bytes behind the data object that must be an index
constexpr ULONGLONG kFilePropsFileSizeOffset = 40;
constexpr ULONGLONG kFilePropsMaxBitrateOffset = 100;
// Ends just behind the 4-byte bit rate at offset 100, so an object of this size can be read at
// both offsets above.
constexpr ULONGLONG kFilePropsMinSize = 104;
constexpr ULONGLONG kStreamTypeOffset = 24;
constexpr ULONGLONG kStreamTypeEnd = 40;
constexpr ULONGLONG kVideoWidthOffset = 78;
constexpr ULONGLONG kVideoHeightOffset = 82;
constexpr ULONGLONG kVideoFormatSizeOffset = 87;
constexpr ULONGLONG kVideoFormatDataOffset = 89;
constexpr ULONGLONG kBitmapInfoHeaderSize = 40;
constexpr ULONGLONG kSdFixedSize = 42;
constexpr DWORD kMaxUserLength = 5;
constexpr DWORD kCopyBlockSize = 10000;
constexpr DWORD kRegNameChars = 256;
constexpr DWORD kRegDataBytes = 1024;

// The caller must make sure that 16 bytes are readable at p.
bool IsGuid(const BYTE* p, const AsfGuid& g) {
    return std::memcmp(p, g.data(), g.size()) == 0;
}

WORD ReadWord(const BYTE* p) {
    return static_cast<WORD>(p[0] | (p[1] << 8));
}
DWORD ReadDword(const BYTE* p) {
    // Each byte is widened to DWORD before the shift; as an int, a top byte of 0x80 or more would
    // be shifted into the sign bit. Going byte by byte also allows fields at odd offsets, such as
    // the format size at 87.
    return static_cast<DWORD>(p[0]) | (static_cast<DWORD>(p[1]) << 8) | (static_cast<DWORD>(p[2]) << 16) |
           (static_cast<DWORD>(p[3]) << 24);
}
ULONGLONG ReadQword(const BYTE* p) {
    return static_cast<ULONGLONG>(ReadDword(p)) | (static_cast<ULONGLONG>(ReadDword(p + 4)) << 32);
}
void WriteWord(BYTE* p, WORD v) {
    p[0] = static_cast<BYTE>(v);
    p[1] = static_cast<BYTE>(v >> 8);
}
void WriteDword(BYTE* p, DWORD v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<BYTE>(v >> (8 * i));
}
void WriteQword(BYTE* p, ULONGLONG v) {
    WriteDword(p, static_cast<DWORD>(v));
    WriteDword(p + 4, static_cast<DWORD>(v >> 32));
}

// Reads four bytes without a length, so callers check what remains first.
bool StartsWithCode(const BYTE* p, BYTE code) {
    return p[0] == 0 && p[1] == 0 && p[2] == 1 && p[3] == code;
}

// Folds only A to Z, so the result does not depend on the locale. A name that is merely a prefix
// of the other differs at its terminator and does not match.
bool EqualsNoCase(const char* a, const char* b) {
    for (;; ++a, ++b) {
        char ca = *a, cb = *b;
        if (ca >= 'A' && ca <= 'Z')
            ca = static_cast<char>(ca - 'A' + 'a');
        if (cb >= 'A' && cb <= 'Z')
            cb = static_cast<char>(cb - 'A' + 'a');
        if (ca != cb)
            return false;
        if (ca == '\0')
            return true;
    }
}

// Reads exactly cb bytes; false on a read failure or an early end of file.
bool ReadExactly(HANDLE hFile, BYTE* buffer, DWORD cb) {
    DWORD done = 0;
    return ReadFile(hFile, buffer, cb, &done, nullptr) && done == cb;
}

bool WriteExactly(HANDLE hFile, const BYTE* buffer, DWORD cb) {
    DWORD done = 0;
    return WriteFile(hFile, buffer, cb, &done, nullptr) && done == cb;
}

bool SeekTo(HANDLE hFile, ULONGLONG offset) {
    LARGE_INTEGER pos;
    pos.QuadPart = static_cast<LONGLONG>(offset);
    return SetFilePointerEx(hFile, pos, nullptr, FILE_BEGIN) != FALSE;
}

} // namespace

// Fills in only what the key holds: a missing key, value or matching type leaves the caller's
// defaults in place. hasSdClass records that the class was really given, which 0 alone could not
// show.
void ReadSdMetadataValues(LPCSTR lpszRegKey, SdMetadataValues& values) {
    HKEY hKey = nullptr;
    if (lpszRegKey == nullptr ||
        RegOpenKeyExA(HKEY_LOCAL_MACHINE, lpszRegKey, 0, KEY_READ, &hKey) != ERROR_SUCCESS)
        return;

    char name[kRegNameChars];
    BYTE data[kRegDataBytes];
    for (DWORD index = 0;; ++index) {
        // RegEnumValueA overwrites both sizes with the lengths it found, so they must be set to
        // the full capacity again for each value.
        DWORD nameChars = kRegNameChars;
        DWORD dataBytes = kRegDataBytes;
        DWORD type = 0;
        LONG rc = RegEnumValueA(hKey, index, name, &nameChars, nullptr, &type, data, &dataBytes);
        if (rc == ERROR_NO_MORE_ITEMS)
            break;
        if (rc == ERROR_MORE_DATA)
            continue; // name or data too long for the buffers: skipped
        if (rc != ERROR_SUCCESS)
            break;
        // Values of another type or size are passed over even when the name matches.
        if (type == REG_DWORD && dataBytes == 4) {
            DWORD v = ReadDword(data);
            if (EqualsNoCase(name, "major_version")) {
                values.majorVersion = v;
            } else if (EqualsNoCase(name, "minor_version")) {
                values.minorVersion = v;
            } else if (EqualsNoCase(name, "sd_class")) {
                values.sdClass = v;
                values.hasSdClass = true;
            }
        } else if (type == REG_BINARY) {
            if (EqualsNoCase(name, "user_data")) {
                // The length is stored as found; BuildSdMetadataObject is what rejects user data
                // longer than kMaxUserLength.
                values.userLength = dataBytes;
                std::memcpy(values.userData, data, dataBytes);
            } else if (EqualsNoCase(name, "extra_data")) {
                values.extraLength = dataBytes;
                std::memcpy(values.extraData, data, dataBytes);
            }
        }
    }
    RegCloseKey(hKey);
}

// Matches exact sizes only, so 288 x 352 gives 0xFFFF although 352 x 288 gives 49. The bit rate
// matters just for the three smallest sizes: 176 x 144 gives 17 at 64000 and 18 at 64001.
WORD DeriveSdClass(DWORD width, DWORD height, DWORD maxBitrate) {
    if ((width == 352 && height == 288) || (width == 320 && height == 240))
        return 49;
    if (width == 240 && height == 176)
        return 33;
    if ((width == 176 && height == 144) || (width == 160 && height == 120) || (width == 128 && height == 96))
        return maxBitrate > 64000 ? 18 : 17;
    return 0xFFFF;
}

CSdVideoEditor::CSdVideoEditor()
    : m_nMode(-1), m_hFile(INVALID_HANDLE_VALUE), m_pMappedFile(nullptr), m_qwFileSize(0),
      m_qwHeaderLength(0), m_pHeader(nullptr), m_pFileProperties(nullptr), m_pVideoStream(nullptr),
      m_qwVideoStreamSize(0), m_pAudioStream(nullptr), m_pSdMetadata(nullptr), m_pDataObject(nullptr),
      m_pTail(nullptr), m_qwTailSize(0) {}

CSdVideoEditor::~CSdVideoEditor() {
    Close();
}

LONG CSdVideoEditor::Open(LPCSTR lpszPath, int nMode) {
    if (m_hFile != INVALID_HANDLE_VALUE)
        return SDVIDEO_E_ALREADY_OPEN;
    if ((nMode != SDVIDEO_MODE_READ && nMode != SDVIDEO_MODE_UPDATE) || lpszPath == nullptr)
        return SDVIDEO_E_OPEN;
    const bool update = nMode == SDVIDEO_MODE_UPDATE;

    // In update mode CMappedFile opens the same path a second time for writing. Both handles must
    // therefore share reading and writing, or the second open would fail.
    m_hFile = CreateFileA(lpszPath, update ? (GENERIC_READ | GENERIC_WRITE) : GENERIC_READ,
                          update ? (FILE_SHARE_READ | FILE_SHARE_WRITE) : FILE_SHARE_READ, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (m_hFile == INVALID_HANDLE_VALUE)
        return SDVIDEO_E_OPEN;
    m_nMode = nMode;

    LONG result = 0;
    LARGE_INTEGER size{};
    BYTE fixed[kHeaderFixedSize];
    if (!GetFileSizeEx(m_hFile, &size)) {
        result = SDVIDEO_E_READ;
    } else if (size.QuadPart < static_cast<LONGLONG>(kMinFileSize)) {
        result = SDVIDEO_E_LAYOUT;
    } else if (!ReadExactly(m_hFile, fixed, sizeof fixed)) {
        result = SDVIDEO_E_READ;
    } else {
        // Has to be set before Parse, which works out from it how many bytes lie behind the data
        // object.
        m_qwFileSize = static_cast<ULONGLONG>(size.QuadPart);
        const ULONGLONG headerSize = ReadQword(fixed + 16);
        if (!IsGuid(fixed, kHeaderObject) || headerSize < kHeaderFixedSize) {
            result = SDVIDEO_E_NOT_ASF;
        } else if (headerSize > m_qwFileSize || m_qwFileSize - headerSize < kDataObjectFixedSize) {
            // The data object's fixed part must follow the header inside the file.
            result = SDVIDEO_E_LAYOUT;
        } else if (headerSize + kDataObjectFixedSize > 0xFFFFFFFFull) {
            // The mapping limit is passed as a DWORD, so a larger sum would be cut off.
            result = SDVIDEO_E_OPEN;
        } else {
            m_pMappedFile = new (std::nothrow) CMappedFile();
            if (m_pMappedFile == nullptr) {
                result = SDVIDEO_E_MEMORY;
            } else {
                const DWORD access =
                    update ? (GENERIC_READ | GENERIC_WRITE | MAPPEDFILE_SHARE_WRITE) : GENERIC_READ;
                if (!m_pMappedFile->OpenFile(lpszPath, access,
                                             static_cast<DWORD>(headerSize + kDataObjectFixedSize)))
                    result = SDVIDEO_E_OPEN;
                else
                    result = Parse();
            }
        }
    }
    if (result != 0) {
        // Close drops the handle, the view and any pointers that Parse had already set, so the
        // editor can be opened again after a failure.
        Close();
        return result;
    }
    m_strPath = lpszPath;
    return 0;
}

// Checks the layout and records where the needed objects are. It may return with some members
// already set, and Open then clears them through Close. The pointers lead into the view and are
// valid only as long as it is mapped.
LONG CSdVideoEditor::Parse() {
    BYTE* view = m_pMappedFile->GetView();
    const ULONGLONG viewSize = m_pMappedFile->GetViewSize();
    if (viewSize < kHeaderFixedSize || !IsGuid(view, kHeaderObject))
        return SDVIDEO_E_NOT_ASF;
    const ULONGLONG headerSize = ReadQword(view + 16);
    // The file may have changed since its first bytes were read: check against the view again.
    if (headerSize < kHeaderFixedSize || headerSize > viewSize ||
        viewSize - headerSize < kDataObjectFixedSize)
        return SDVIDEO_E_LAYOUT;
    m_pHeader = view;
    m_qwHeaderLength = headerSize;

    // Walk the sub-objects; each must lie wholly inside the header object.
    const DWORD count = ReadDword(view + kHeaderCountOffset);
    // offset never passes headerSize, because each object's size is checked against the rest
    // before it is added. That keeps headerSize - offset from wrapping and, with the minimum size
    // of 24, makes every step move forward.
    ULONGLONG offset = kHeaderFixedSize;
    for (DWORD i = 0; i < count; ++i) {
        if (headerSize - offset < kObjectHeaderSize)
            return SDVIDEO_E_NOT_ASF;
        BYTE* object = view + offset;
        const ULONGLONG objectSize = ReadQword(object + 16);
        if (objectSize < kObjectHeaderSize || objectSize > headerSize - offset)
            return SDVIDEO_E_NOT_ASF;

        if (IsGuid(object, kFilePropertiesObject)) {
            // The first object of each kind wins. One too short to hold the bit rate is ignored,
            // so a later, complete one can still be taken.
            if (m_pFileProperties == nullptr && objectSize >= kFilePropsMinSize)
                m_pFileProperties = object;
        } else if (IsGuid(object, kStreamPropertiesObject)) {
            // The stream type occupies bytes 24 to 39, so a shorter object cannot be compared.
            if (objectSize >= kStreamTypeEnd) {
                if (m_pVideoStream == nullptr && IsGuid(object + kStreamTypeOffset, kVideoMedia)) {
                    m_pVideoStream = object;
                    m_qwVideoStreamSize = objectSize;
                } else if (m_pAudioStream == nullptr && IsGuid(object + kStreamTypeOffset, kAudioMedia)) {
                    m_pAudioStream = object;
                }
            }
        } else if (IsGuid(object, kSdMetadataObject)) {
            if (m_pSdMetadata == nullptr)
                m_pSdMetadata = object;
        }
        offset += objectSize;
    }

    // The data object follows the header directly.
    BYTE* data = view + headerSize;
    if (!IsGuid(data, kDataObject))
        return SDVIDEO_E_LAYOUT;
    m_pDataObject = data;
    const ULONGLONG dataSize = ReadQword(data + 16);
    // A size below the fixed part would place the end of the data object inside its own header.
    if (dataSize < kDataObjectFixedSize)
        return SDVIDEO_E_LAYOUT;

    // Bytes behind the data object (none when its size reaches past the end of the file).
    const ULONGLONG tailSize =
        dataSize <= m_qwFileSize - headerSize ? m_qwFileSize - headerSize - dataSize : 0;
    // In a 10000-byte file with a 1000-byte header, a data object of 8900 leaves 100 bytes, which
    // must begin with an index; one of 8950 leaves 50, which are accepted unread.
    if (tailSize > kTailCheckThreshold) {
        const ULONGLONG dataEnd = headerSize + dataSize;
        // The tail is read by one ReadFile call, whose count is a DWORD.
        if (tailSize > 0xFFFFFFFFull)
            return SDVIDEO_E_MEMORY;
        m_pTail = new (std::nothrow) BYTE[static_cast<size_t>(tailSize)];
        if (m_pTail == nullptr)
            return SDVIDEO_E_MEMORY;
        m_qwTailSize = tailSize;
        // The seek is needed because the handle still stands behind the 30 bytes that Open read.
        if (!SeekTo(m_hFile, dataEnd) || !ReadExactly(m_hFile, m_pTail, static_cast<DWORD>(tailSize)))
            return SDVIDEO_E_READ;
        if (!IsGuid(m_pTail, kSimpleIndexObject))
            return SDVIDEO_E_LAYOUT;
    }
    return 0;
}

// Finds the layer header inside the video stream's format data and changes two bytes in place. No
// size changes, so no other header field needs updating, and a second run gives the same bytes.
LONG CSdVideoEditor::RewriteVideoObjectLayer() {
    // Only update mode maps the view writable; a write to a read-only view would fault.
    if (m_hFile == INVALID_HANDLE_VALUE || m_nMode != SDVIDEO_MODE_UPDATE)
        return SDVIDEO_E_WRITE;
    if (m_pVideoStream == nullptr)
        return SDVIDEO_E_NO_VIDEO;
    // Makes the size field at 87 readable and keeps the subtraction below from wrapping.
    if (m_qwVideoStreamSize < kVideoFormatDataOffset)
        return SDVIDEO_E_NOT_VOL;
    const ULONGLONG formatSize = ReadWord(m_pVideoStream + kVideoFormatSizeOffset);
    // The format data must lie inside the stream properties object.
    if (formatSize > m_qwVideoStreamSize - kVideoFormatDataOffset || formatSize < kBitmapInfoHeaderSize)
        return SDVIDEO_E_NOT_VOL;

    // The codec's own header bytes follow the 40-byte bitmap header.
    BYTE* p = m_pVideoStream + kVideoFormatDataOffset + kBitmapInfoHeaderSize;
    LONGLONG remaining = static_cast<LONGLONG>(formatSize - kBitmapInfoHeaderSize);
    if (remaining < 10)
        return SDVIDEO_E_NOT_VOL;
    // This block and the next are optional: each is a four-byte start code and one more byte,
    // hence the step of 5. With 30 bytes left, both blocks leave 20 for the codes that must
    // follow.
    if (StartsWithCode(p, 0xB0)) { // visual object sequence start
        p += 5;
        remaining -= 5;
        if (remaining <= 10)
            return SDVIDEO_E_NOT_VOL;
    }
    if (StartsWithCode(p, 0xB5)) { // visual object start
        p += 5;
        remaining -= 5;
        if (remaining <= 10)
            return SDVIDEO_E_NOT_VOL;
    }
    if (!StartsWithCode(p, 0x00)) // video object start
        return SDVIDEO_E_NOT_VOL;
    p += 4;
    remaining -= 4;
    // Unlike the two blocks above, the video object start and this layer start are required,
    // directly one after the other.
    if (remaining <= 6 || !StartsWithCode(p, 0x20)) // video object layer start
        return SDVIDEO_E_NOT_VOL;
    p += 4;
    remaining -= 4;
    // The two bytes changed below must exist.
    if (remaining <= 2)
        return SDVIDEO_E_NOT_VOL;

    // random_accessible_vol (1 bit) then video_object_type_indication (8 bits) := 1.
    p[0] &= 0x80;
    // The 8-bit field is the low seven bits of the first byte and the top bit of the second.
    // Clearing the seven and setting the one gives 00000001: bytes 84 12 become 80 92, with the
    // neighbouring bits kept.
    p[1] |= 0x80;
    return 0;
}

// On success the caller owns pObject and frees it with delete[]; on failure it stays null. Nothing
// returns between the allocation of values and its delete, so each later step works through result
// instead.
LONG CSdVideoEditor::BuildSdMetadataObject(LPCSTR lpszRegKey, BYTE*& pObject, ULONGLONG& qwObjectSize) {
    pObject = nullptr;
    qwObjectSize = 0;
    SdMetadataValues* values = new (std::nothrow) SdMetadataValues();
    if (values == nullptr)
        return SDVIDEO_E_MEMORY;
    ReadSdMetadataValues(lpszRegKey, *values);

    LONG result = 0;
    if (values->userLength > kMaxUserLength) {
        // Over-long user data fails the whole build instead of being shortened.
        result = SDVIDEO_E_USER_DATA;
    } else if (!values->hasSdClass) {
        if (m_pVideoStream == nullptr) {
            // A class from the registry takes precedence; without one, a file with no video stream
            // gets 0 and a file with video gets a derived class.
            values->sdClass = 0;
        } else if (m_pFileProperties == nullptr) {
            // The derivation needs the maximum bit rate, which is held in the file properties
            // object.
            result = SDVIDEO_E_LAYOUT;
        } else {
            DWORD width = 0, height = 0;
            // A stream object too short for both dimensions leaves them at 0, for which
            // DeriveSdClass returns 0xFFFF.
            if (m_qwVideoStreamSize >= kVideoHeightOffset + 4) {
                width = ReadDword(m_pVideoStream + kVideoWidthOffset);
                height = ReadDword(m_pVideoStream + kVideoHeightOffset);
            }
            values->sdClass =
                DeriveSdClass(width, height, ReadDword(m_pFileProperties + kFilePropsMaxBitrateOffset));
        }
    }
    if (result == 0) {
        // 42 fixed bytes plus both data blocks: 3 bytes of user data and 10 of extra data give 55.
        qwObjectSize = kSdFixedSize + values->userLength + values->extraLength;
        pObject = new (std::nothrow) BYTE[static_cast<size_t>(qwObjectSize)];
        if (pObject == nullptr) {
            result = SDVIDEO_E_MEMORY;
        } else {
            std::memcpy(pObject, kSdMetadataObject.data(), kSdMetadataObject.size());
            WriteQword(pObject + 16, qwObjectSize);
            WriteDword(pObject + 24, values->majorVersion);
            WriteDword(pObject + 28, values->minorVersion);
            // The class takes only two bytes, so the two lengths follow at 34 and 38 and the fixed
            // part ends at 42.
            WriteWord(pObject + 32, static_cast<WORD>(values->sdClass));
            WriteDword(pObject + 34, values->userLength);
            WriteDword(pObject + 38, values->extraLength);
            std::memcpy(pObject + kSdFixedSize, values->userData, values->userLength);
            // The extra data starts right behind the user data, so a reader needs the length at 34
            // to find it.
            std::memcpy(pObject + kSdFixedSize + values->userLength, values->extraData, values->extraLength);
        }
    }
    delete values;
    return result;
}

// Writes the enlarged header, then the new object as the header's last sub-object, then the rest
// of the source file. The disposition decides whether an existing target is an error or is
// overwritten.
LONG CSdVideoEditor::WriteTarget(LPCSTR lpszTarget, const BYTE* pObject, ULONGLONG qwObjectSize,
                                 DWORD dwDisposition) {
    if (m_pHeader == nullptr || m_pFileProperties == nullptr)
        return SDVIDEO_E_NO_HEADER_OBJECTS;
    // Both lengths go to WriteFile as a DWORD.
    if (m_qwHeaderLength > 0xFFFFFFFFull || qwObjectSize > 0xFFFFFFFFull)
        return SDVIDEO_E_WRITE;

    // Sharing nothing keeps others from opening the target while it is incomplete.
    HANDLE hTarget =
        CreateFileA(lpszTarget, GENERIC_WRITE, 0, nullptr, dwDisposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (hTarget == INVALID_HANDLE_VALUE)
        return SDVIDEO_E_OPEN;

    LONG result = 0;
    const DWORD headerLength = static_cast<DWORD>(m_qwHeaderLength);
    BYTE* header = new (std::nothrow) BYTE[headerLength];
    BYTE* block = new (std::nothrow) BYTE[kCopyBlockSize];
    if (header == nullptr || block == nullptr) {
        result = SDVIDEO_E_MEMORY;
    } else {
        // The header as it is in the view (with any layer rewrite), grown by the new object.
        std::memcpy(header, m_pHeader, headerLength);
        // Three fields must agree with the insertion: the header size, the sub-object count and
        // the file size. With a 5000-byte header and a 55-byte object the header size becomes 5055
        // and the file size grows by 55.
        WriteQword(header + 16, ReadQword(header + 16) + qwObjectSize);
        WriteDword(header + kHeaderCountOffset, ReadDword(header + kHeaderCountOffset) + 1);
        // m_pFileProperties points into the view; its distance from m_pHeader finds the same
        // object in the copy, so the source header stays unchanged.
        BYTE* fileSizeField = header + (m_pFileProperties - m_pHeader) + kFilePropsFileSizeOffset;
        WriteQword(fileSizeField, ReadQword(fileSizeField) + qwObjectSize);

        if (!WriteExactly(hTarget, header, headerLength) ||
            !WriteExactly(hTarget, pObject, static_cast<DWORD>(qwObjectSize))) {
            result = SDVIDEO_E_WRITE;
        } else if (!SeekTo(m_hFile, m_qwHeaderLength)) {
            result = SDVIDEO_E_READ;
        } else {
            // Everything behind the header, as the file holds it.
            ULONGLONG left = m_qwFileSize - m_qwHeaderLength;
            while (left > 0 && result == 0) {
                // For 95000 remaining bytes this gives nine blocks of 10000 and a last one of
                // 5000.
                const DWORD chunk = left < kCopyBlockSize ? static_cast<DWORD>(left) : kCopyBlockSize;
                if (!ReadExactly(m_hFile, block, chunk))
                    result = SDVIDEO_E_READ;
                else if (!WriteExactly(hTarget, block, chunk))
                    result = SDVIDEO_E_WRITE;
                left -= chunk;
            }
        }
    }
    // Either pointer may be null after a failed allocation, which delete[] accepts.
    delete[] header;
    delete[] block;
    // A failed close counts as a failed write unless an earlier error is already being returned.
    if (!CloseHandle(hTarget) && result == 0)
        result = SDVIDEO_E_WRITE;
    if (result != 0)
        DeleteFileA(lpszTarget); // a target written only in part must not look like a result
    return result;
}

// With an output path the result goes there and the edited file is left alone. With a null or
// empty path the edited file itself is replaced, which needs update mode.
LONG CSdVideoEditor::AddSdMetadata(LPCSTR lpszOutputPath, LPCSTR lpszRegKey) {
    if (m_pSdMetadata != nullptr)
        return SDVIDEO_E_ALREADY_PRESENT;

    const bool toTemporary = lpszOutputPath == nullptr || lpszOutputPath[0] == '\0';
    char target[MAX_PATH];
    if (toTemporary) {
        if (m_hFile == INVALID_HANDLE_VALUE || m_nMode != SDVIDEO_MODE_UPDATE)
            return SDVIDEO_E_WRITE;
        // The new contents go to a new file beside the edited one and replace it by a rename, so the
        // file is whole at every moment; the process id in the name lets a later run clean up after a
        // killed one.
        const int n = std::snprintf(target, sizeof target, "%s~SDM%lX.TMP", m_strPath.c_str(),
                                    static_cast<unsigned long>(GetCurrentProcessId()));
        // snprintf returns the length it needed, so a value of MAX_PATH or more means the name was
        // cut and would denote another file.
        if (n <= 0 || n >= MAX_PATH)
            return SDVIDEO_E_TEMP_NAME;
        // CREATE_NEW below would fail if this file still existed.
        DeleteFileA(target); // a leftover of an earlier run of this same process id
    } else {
        // A length equal to MAX_PATH is refused as well, since the copy needs room for the
        // terminator.
        if (std::strlen(lpszOutputPath) >= MAX_PATH)
            return SDVIDEO_E_OPEN;
        std::strcpy(target, lpszOutputPath);
    }

    BYTE* object = nullptr;
    ULONGLONG objectSize = 0;
    LONG result = BuildSdMetadataObject(lpszRegKey, object, objectSize);
    if (result == 0)
        result = WriteTarget(target, object, objectSize, toTemporary ? CREATE_NEW : CREATE_ALWAYS);
    delete[] object;

    if (toTemporary) {
        if (result == 0) {
            const std::string path = m_strPath;
            // The editor's handles do not share deletion, so the file and its mapping must be
            // closed before the rename can replace it. Until then WriteTarget needs both.
            Close();
            if (!MoveFileExA(target, path.c_str(), MOVEFILE_REPLACE_EXISTING))
                result = SDVIDEO_E_WRITE;
            // The editor goes on with whatever the file now holds: the new contents or the old.
            Open(path.c_str(), SDVIDEO_MODE_UPDATE);
        }
        // Covers a failed build or rename; after a failed write the file is already gone and the
        // call does nothing.
        if (result != 0)
            DeleteFileA(target);
    }
    return result;
}

// Puts the editor back in its unopened state and may be called repeatedly. The path is kept, and
// the pointers into the view are cleared along with it because unmapping leaves them dangling.
LONG CSdVideoEditor::Close() {
    delete[] m_pTail;
    m_pTail = nullptr;
    m_qwTailSize = 0;
    m_pHeader = m_pFileProperties = m_pVideoStream = m_pAudioStream = m_pSdMetadata = m_pDataObject = nullptr;
    m_qwVideoStreamSize = 0;
    m_qwHeaderLength = 0;
    m_qwFileSize = 0;
    if (m_pMappedFile != nullptr) {
        m_pMappedFile->CloseFile();
        delete m_pMappedFile;
        m_pMappedFile = nullptr;
    }
    if (m_hFile != INVALID_HANDLE_VALUE) {
        CloseHandle(m_hFile);
        m_hFile = INVALID_HANDLE_VALUE;
    }
    return 0;
}

// Applies both edits and returns 0 on success. A failed open or layer rewrite is returned with its
// own code, and the metadata step is then skipped.
LONG RunSdVideoPostProcessing(LPCSTR lpszPath, LPCSTR lpszRegKey, DWORD dwAudioCodec,
                              SdVideoReportProc pfnReport, void* pContext) {
    LONG reported = 0;
    {
        CSdVideoEditor editor;
        // A file that cannot be opened for the edit is not a finished SD-Video file: it is a failure.
        const LONG opened = editor.Open(lpszPath, SDVIDEO_MODE_UPDATE);
        // The rewrite comes first because the metadata step copies the header from the view and
        // then reopens the replaced file.
        const LONG rewrite = opened != 0 ? opened : editor.RewriteVideoObjectLayer();
        if (rewrite != 0)
            reported = rewrite;
        else if (dwAudioCodec == 69 && editor.AddSdMetadata(nullptr, lpszRegKey) != 0)
            reported = 100;
        editor.Close();
    }
    // The report is made after the editor has left its scope, so the call-back finds the file
    // closed. Success is not reported through it.
    if (reported != 0 && pfnReport != nullptr)
        pfnReport(pContext, -1, reported);
    return reported;
}
