// AVIFile entry points: files, streams, samples and formats over the RIFF parser.
#include "avifile/avifile_internal.h"
#include "ffglue/ffglue.h"

#include "win32/paths.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

using avifile::AviData;
using avifile::FileReader;
using avifile::StreamData;

namespace {
// Balances AVIFileInit against AVIFileExit; the file and stream calls below do not consult it.
std::atomic<long> g_initCount{0};
}

// The object owns its descriptor, and a negative value means it has none.
AviFileObject::~AviFileObject() {
    if (fd >= 0)
        close(fd);
}

void AVIFileInit() {
    g_initCount.fetch_add(1);
    ffglue::QuietLog();
}

void AVIFileExit() {
    // A failed exchange reloads n, so the test against 0 is repeated with the current count. A
    // surplus call finds 0 and changes nothing, which keeps the count from going negative.
    long n = g_initCount.load();
    while (n > 0 && !g_initCount.compare_exchange_weak(n, n - 1)) {
    }
}

HRESULT AVIFileOpenA(PAVIFILE* ppfile, LPCSTR szFile, UINT uMode, const CLSID* /*lpHandler*/) {
    if (!ppfile)
        return AVIERR_BADPARAM;
    *ppfile = nullptr;
    if (!szFile)
        return AVIERR_BADPARAM;
    if (uMode & (OF_WRITE | OF_READWRITE | OF_CREATE))
        return AVIERR_READONLY;
    std::optional<std::string> posix;
    // The path conversion may throw; callers expect an HRESULT, so the exception ends here.
    try {
        posix = win32::WindowsToPosixPath(szFile);
    } catch (...) {
        return AVIERR_MEMORY;
    }
    if (!posix)
        return AVIERR_FILEOPEN;
    int fd = open(posix->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return AVIERR_FILEOPEN;
    struct stat stbuf;
    // Opening a directory read-only succeeds on POSIX systems, so the file type needs its own
    // check.
    if (fstat(fd, &stbuf) != 0 || !S_ISREG(stbuf.st_mode)) {
        close(fd);
        return AVIERR_FILEOPEN;
    }
    auto* file = new (std::nothrow) AviFileObject;
    if (!file) {
        close(fd);
        return AVIERR_MEMORY;
    }
    // From here the object owns fd, and deleting it closes the file. The earlier failure paths
    // have to close fd themselves.
    file->fd = fd;
    FileReader reader(fd, uint64_t(stbuf.st_size));
    HRESULT hr = avifile::ParseAvi(reader, file->data);
    if (hr != AVIERR_OK) {
        delete file;
        return hr;
    }
    *ppfile = file;
    return AVIERR_OK;
}

ULONG AVIFileAddRef(PAVIFILE pfile) {
    return pfile ? ULONG(++pfile->refs) : 0;
}

ULONG AVIFileRelease(PAVIFILE pfile) {
    if (!pfile)
        return 0;
    // The count is kept in n because pfile may already be deleted when the result is returned.
    long n = --pfile->refs;
    if (n == 0)
        delete pfile;
    return ULONG(n);
}

HRESULT AVIFileInfoA(PAVIFILE pfile, AVIFILEINFOA* pfi, LONG lSize) {
    if (!pfile || !pfi || lSize < 0)
        return AVIERR_BADPARAM;
    // A short buffer receives the leading bytes of the record together with AVIERR_BUFFERTOOSMALL;
    // in a larger one the bytes past the record stay untouched.
    std::memcpy(pfi, &pfile->data.info, std::min<size_t>(size_t(lSize), sizeof(AVIFILEINFOA)));
    return lSize < LONG(sizeof(AVIFILEINFOA)) ? AVIERR_BUFFERTOOSMALL : AVIERR_OK;
}

HRESULT AVIFileGetStream(PAVIFILE pfile, PAVISTREAM* ppavi, DWORD fccType, LONG lParam) {
    if (!ppavi)
        return AVIERR_BADPARAM;
    *ppavi = nullptr;
    if (!pfile || lParam < 0)
        return AVIERR_BADPARAM;
    // lParam counts only matching streams, not all streams of the file. With audio, video, video
    // and a request for video number 1, the first video raises seen to 1 and the second, at index
    // 2, is returned. Interleaved streams also count as video.
    LONG seen = 0;
    const auto& streams = pfile->data.streams;
    for (size_t k = 0; k < streams.size(); ++k) {
        DWORD t = streams[k].info.fccType;
        bool match = fccType == 0 || t == fccType || (fccType == streamtypeVIDEO && t == streamtypeIAVS);
        if (!match)
            continue;
        if (seen++ != lParam)
            continue;
        auto* s = new (std::nothrow) AviStreamObject;
        if (!s)
            return AVIERR_MEMORY;
        s->file = pfile;
        s->index = k;
        // The stream holds its own reference to the file, so the caller may release the file
        // first; descriptor and parsed data last until the stream's destructor gives the reference
        // back.
        AVIFileAddRef(pfile);
        *ppavi = s;
        return AVIERR_OK;
    }
    return AVIERR_NODATA;
}

AviStreamObject::~AviStreamObject() {
    AVIFileRelease(file);
}

ULONG AVIStreamAddRef(PAVISTREAM pavi) {
    return pavi ? ULONG(++pavi->refs) : 0;
}

ULONG AVIStreamRelease(PAVISTREAM pavi) {
    if (!pavi)
        return 0;
    long n = --pavi->refs;
    if (n == 0)
        delete pavi;
    return ULONG(n);
}

HRESULT AVIStreamInfoA(PAVISTREAM pavi, AVISTREAMINFOA* psi, LONG lSize) {
    if (!pavi || !psi || lSize < 0)
        return AVIERR_BADPARAM;
    std::memcpy(psi, &pavi->Data().info, std::min<size_t>(size_t(lSize), sizeof(AVISTREAMINFOA)));
    return lSize < LONG(sizeof(AVISTREAMINFOA)) ? AVIERR_BUFFERTOOSMALL : AVIERR_OK;
}

LONG AVIStreamStart(PAVISTREAM pavi) {
    return pavi ? LONG(pavi->Data().info.dwStart) : -1;
}

LONG AVIStreamLength(PAVISTREAM pavi) {
    return pavi ? LONG(pavi->Data().info.dwLength) : -1;
}

namespace avifile {

// Entry holding sample k (stream-relative) of a fixed-size stream; k must be below IndexedSamples().
size_t EntryOfSample(const StreamData& s, uint64_t k) {
    // upper_bound gives the first start above k, so the entry before it holds k. With starts {0,
    // 4, 4, 10}, k = 4 gives index 3 and thus entry 2, passing over the empty entry 1. The last
    // start is an end mark, one more than there are entries.
    auto it = std::upper_bound(s.sampleStart.begin(), s.sampleStart.end(), k);
    size_t e = size_t(it - s.sampleStart.begin()) - 1;
    // Skip entries that hold no whole sample (several entries share one start).
    while (e + 1 < s.entries.size() && s.sampleStart[e + 1] == s.sampleStart[e])
        ++e;
    return e;
}

} // namespace avifile

LONG AVIStreamFindSample(PAVISTREAM pavi, LONG lPos, LONG lFlags) {
    if (!pavi)
        return -1;
    const StreamData& s = pavi->Data();
    const int64_t start = s.info.dwStart;
    // Positions from the caller include dwStart, while the index counts from 0. With dwStart 10,
    // position 12 becomes k = 2; the default result adds the start again. The 64-bit difference
    // goes negative for earlier positions instead of wrapping.
    const int64_t k = int64_t(lPos) - start;
    const uint64_t covered = s.IndexedSamples();
    if (k < 0 || uint64_t(k) >= covered)
        return -1;
    if (lFlags & FIND_FORMAT)
        return (lFlags & FIND_PREV) || !(lFlags & (FIND_NEXT | FIND_FROM_START)) ? LONG(start) : -1;
    const bool wantKey = (lFlags & FIND_KEY) != 0;
    int64_t found = -1;
    size_t entry = 0;
    if (s.sampleSize) {
        // Every whole sample of a fixed-size stream holds data and is a key sample.
        found = k;
        entry = avifile::EntryOfSample(s, uint64_t(k));
    } else {
        // An entry of size 0 carries no data and never matches, even when any sample will do.
        auto matches = [&](int64_t i) {
            const auto& e = s.entries[size_t(i)];
            return e.size > 0 && (!wantKey || e.key);
        };
        if (lFlags & FIND_FROM_START) {
            for (int64_t i = 0; i < int64_t(covered) && found < 0; ++i)
                if (matches(i))
                    found = i;
        } else if (lFlags & FIND_NEXT) {
            for (int64_t i = k; i < int64_t(covered) && found < 0; ++i)
                if (matches(i))
                    found = i;
        } else {
            // Backward is the default direction. Either direction tests k itself first: with keys
            // at 0 and 30, k = 30 finds 30 and k = 29 finds 0, so a caller stepping through keys
            // must move past its last hit.
            for (int64_t i = k; i >= 0 && found < 0; --i)
                if (matches(i))
                    found = i;
        }
        if (found < 0)
            return -1;
        entry = size_t(found);
    }
    switch (lFlags & FIND_RET) {
    case FIND_LENGTH:
    case FIND_SIZE:
        return LONG(s.sampleSize ? s.sampleSize : s.entries[entry].size);
    case FIND_OFFSET:
        // This is where the entry's data begins, not the single sample within it. Offsets beyond
        // the range of LONG are reported as 0x7FFFFFFF.
        return LONG(std::min<uint64_t>(s.entries[entry].offset, 0x7FFFFFFF));
    case FIND_INDEX:
        return LONG(entry);
    default:
        return LONG(found + start);
    }
}

HRESULT AVIStreamReadFormat(PAVISTREAM pavi, LONG /*lPos*/, LPVOID lpFormat, LONG* lpcbFormat) {
    if (!pavi || !lpcbFormat)
        return AVIERR_BADPARAM;
    const auto& f = pavi->Data().format;
    // Without a buffer the call only reports the full size. With one, *lpcbFormat becomes the
    // number of bytes copied: 16 bytes of room for an 18-byte format yields 16 and
    // AVIERR_BUFFERTOOSMALL.
    if (!lpFormat) {
        *lpcbFormat = LONG(f.size());
        return AVIERR_OK;
    }
    if (*lpcbFormat < 0)
        return AVIERR_BADPARAM;
    size_t n = std::min<size_t>(size_t(*lpcbFormat), f.size());
    if (n)
        std::memcpy(lpFormat, f.data(), n);
    // This must be worked out before *lpcbFormat is overwritten with the copied size.
    bool small = size_t(*lpcbFormat) < f.size();
    *lpcbFormat = LONG(n);
    return small ? AVIERR_BUFFERTOOSMALL : AVIERR_OK;
}

HRESULT AVIStreamRead(PAVISTREAM pavi, LONG lStart, LONG lSamples, LPVOID lpBuffer, LONG cbBuffer,
                      LONG* plBytes, LONG* plSamples) {
    // Clearing both counts first means the early returns below report nothing read.
    if (plBytes)
        *plBytes = 0;
    if (plSamples)
        *plSamples = 0;
    if (!pavi || lSamples < AVISTREAMREAD_CONVENIENT || (lpBuffer && cbBuffer < 0))
        return AVIERR_BADPARAM;
    const StreamData& s = pavi->Data();
    const FileReader file(pavi->file->fd, pavi->file->data.fileSize);
    const int64_t k = int64_t(lStart) - int64_t(s.info.dwStart);
    if (k < 0)
        return AVIERR_BADPARAM;
    const uint64_t covered = s.IndexedSamples();
    // Reading past the last indexed sample is not an error: callers recognise the end by a sample
    // count of 0.
    if (uint64_t(k) >= covered || lSamples == 0)
        return AVIERR_OK;

    if (!s.sampleSize) {
        // One chunk: one frame.
        const auto& e = s.entries[size_t(k)];
        // The counts are set before the buffer is checked, so a call with no buffer or too small a
        // one learns the frame's size. One frame is delivered however many samples were asked for.
        if (plBytes)
            *plBytes = LONG(e.size);
        if (plSamples)
            *plSamples = 1;
        if (!lpBuffer)
            return AVIERR_OK;
        if (uint64_t(cbBuffer) < e.size)
            return AVIERR_BUFFERTOOSMALL;
        if (e.size && !file.Read(e.offset, lpBuffer, e.size)) {
            if (plBytes)
                *plBytes = 0;
            if (plSamples)
                *plSamples = 0;
            return AVIERR_FILEREAD;
        }
        return AVIERR_OK;
    }

    const uint64_t ss = s.sampleSize;
    size_t e = avifile::EntryOfSample(s, uint64_t(k));
    // A convenient read runs to the end of the entry holding k. With starts {0, 100, 250} and k =
    // 120, that is entry 1 and 130 samples.
    uint64_t want =
        lSamples == AVISTREAMREAD_CONVENIENT ? s.sampleStart[e + 1] - uint64_t(k) : uint64_t(lSamples);
    want = std::min<uint64_t>(want, covered - uint64_t(k));
    if (lpBuffer) {
        if (uint64_t(cbBuffer) < ss)
            return AVIERR_BUFFERTOOSMALL;
        // Only whole samples are delivered: 10 bytes of room and 4-byte samples give 2.
        want = std::min<uint64_t>(want, uint64_t(cbBuffer) / ss);
    }
    if (!lpBuffer) {
        if (plBytes)
            *plBytes = LONG(std::min<uint64_t>(want * ss, 0x7FFFFFFF));
        if (plSamples)
            *plSamples = LONG(want);
        return AVIERR_OK;
    }
    auto* out = static_cast<uint8_t*>(lpBuffer);
    uint64_t done = 0, pos = uint64_t(k);
    while (done < want && e < s.entries.size()) {
        uint64_t inEntry = s.sampleStart[e + 1] - pos;
        uint64_t take = std::min(inEntry, want - done);
        if (take) {
            // A request may span entries. With starts {0, 100, 250}, 4-byte samples, k = 90 and 30
            // wanted, the first pass reads 10 samples from byte 360 of entry 0, the second 20 from
            // the beginning of entry 1.
            uint64_t offset = s.entries[e].offset + (pos - s.sampleStart[e]) * ss;
            // On failure both counts stay 0, although earlier passes may already have written to
            // the buffer.
            if (!file.Read(offset, out + done * ss, size_t(take * ss)))
                return AVIERR_FILEREAD;
        }
        done += take;
        pos += take;
        ++e;
    }
    if (plBytes)
        *plBytes = LONG(done * ss);
    if (plSamples)
        *plSamples = LONG(done);
    return AVIERR_OK;
}
