// SD-Video post-processing of a finished ASF file: marks the MPEG-4 video object layer as Simple
// Object type and adds the SD metadata object to the ASF header.
#pragma once

#include "win32/types.h"

#include <string>

class CMappedFile;

// Results of CSdVideoEditor (0 is success).
#define SDVIDEO_E_ALREADY_OPEN (-1L)
#define SDVIDEO_E_MEMORY (-2L)
#define SDVIDEO_E_NO_HEADER_OBJECTS (-3L) // header or file properties unknown when writing
#define SDVIDEO_E_OPEN (-4L)              // bad mode, open/map failed, target not created
#define SDVIDEO_E_NOT_ASF (-5L)           // no (well-formed) ASF header object at the start
#define SDVIDEO_E_NO_VIDEO (-6L)          // no video stream
#define SDVIDEO_E_NOT_VOL (-7L)           // codec data is not the expected video object layer
#define SDVIDEO_E_ALREADY_PRESENT (-8L)   // SD metadata object already present
#define SDVIDEO_E_USER_DATA (-9L)         // "user_data" longer than 5 bytes
#define SDVIDEO_E_LAYOUT (-10L)           // short file, no data object, no simple index, no file properties
#define SDVIDEO_E_WRITE (-11L)            // update needs mode 1; write or copy failed
#define SDVIDEO_E_TEMP_NAME (-12L)        // no temporary file name
#define SDVIDEO_E_READ (-13L)             // read failure

// Open modes.
#define SDVIDEO_MODE_READ 0
#define SDVIDEO_MODE_UPDATE 1

// The registry values of the SD metadata object, starting from their defaults.
struct SdMetadataValues {
    DWORD majorVersion = 1;
    DWORD minorVersion = 0;
    bool hasSdClass = false; // "sd_class" read; otherwise the class is derived from the file
    DWORD sdClass = 0;
    DWORD userLength = 5;
    BYTE userData[1024] = {0x00, 0x80, 0x45, 0x00, 0x00};
    DWORD extraLength = 0;
    BYTE extraData[1024] = {};
};

// Reads "major_version", "minor_version", "sd_class" (REG_DWORD) and "user_data", "extra_data"
// (REG_BINARY) below HKEY_LOCAL_MACHINE\<key> over the defaults in `values`. A key that cannot be
// opened leaves the defaults; values of other names, other types or longer than 1024 bytes are
// ignored.
void ReadSdMetadataValues(LPCSTR lpszRegKey, SdMetadataValues& values);

// The SD class for a picture size and maximum bit rate: 352x288 or 320x240 -> 49; 240x176 -> 33;
// 176x144, 160x120 or 128x96 -> 17 (18 above 64000 bit/s); anything else 0xFFFF.
WORD DeriveSdClass(DWORD width, DWORD height, DWORD maxBitrate);

// Edits an ASF file in place. The editor reads files it did not write: every size, count and offset
// taken from the file is checked against the file and the mapped bytes before use.
class CSdVideoEditor {
public:
    CSdVideoEditor();
    ~CSdVideoEditor();
    CSdVideoEditor(const CSdVideoEditor&) = delete;
    CSdVideoEditor& operator=(const CSdVideoEditor&) = delete;

    // Opens and parses the file. nMode: SDVIDEO_MODE_READ or SDVIDEO_MODE_UPDATE.
    LONG Open(LPCSTR lpszPath, int nMode);
    // Sets the video object type indication of the video stream's video object layer header to 1
    // (Simple Object), in place; the change reaches the file when the view is released (Close).
    LONG RewriteVideoObjectLayer();
    // Writes the file with an SD metadata object added as the last header object: to lpszOutputPath,
    // or (null/empty, update mode only) through a temporary file copied over the edited file, which
    // is then open again.
    LONG AddSdMetadata(LPCSTR lpszOutputPath, LPCSTR lpszRegKey);
    // Releases everything. Returns 0.
    LONG Close();

private:
    LONG Parse();
    LONG BuildSdMetadataObject(LPCSTR lpszRegKey, BYTE*& pObject, ULONGLONG& qwObjectSize);
    LONG WriteTarget(LPCSTR lpszTarget, const BYTE* pObject, ULONGLONG qwObjectSize, DWORD dwDisposition);

    std::string m_strPath;
    int m_nMode;
    HANDLE m_hFile;
    CMappedFile* m_pMappedFile;
    ULONGLONG m_qwFileSize;
    ULONGLONG m_qwHeaderLength; // from the file start to the end of the header object
    // Recognised objects inside the mapped view (null when absent), each with its checked size.
    BYTE* m_pHeader;
    BYTE* m_pFileProperties;
    BYTE* m_pVideoStream;
    ULONGLONG m_qwVideoStreamSize;
    BYTE* m_pAudioStream;
    BYTE* m_pSdMetadata;
    BYTE* m_pDataObject;
    // Copy of the bytes behind the data object.
    BYTE* m_pTail;
    ULONGLONG m_qwTailSize;
};

// The job's SD-Video post-processing of a finished output (video "MP4S"): Open for update, rewrite the
// video object layer, and with audio codec 69 (G.726) add the SD metadata object from lpszRegKey through
// a new file beside the output that replaces it by a rename; always Close. A file that does not open is
// reported as (-1, the open result), a failed rewrite as (-1, its result), a failed metadata step as
// (-1, 100); the report is made after the editor is released. Returns 0 when the job goes on, otherwise the
// value reported (the job then ends without its final report).
typedef void (*SdVideoReportProc)(void* pContext, LONG status, LONG value);
LONG RunSdVideoPostProcessing(LPCSTR lpszPath, LPCSTR lpszRegKey, DWORD dwAudioCodec,
                              SdVideoReportProc pfnReport, void* pContext);
