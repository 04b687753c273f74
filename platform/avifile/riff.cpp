// RIFF/AVI parsing: headers, stream lists, idx1 and OpenDML indexes, and a chunk scan for files
// without a usable index.
#include "avifile/riff.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <unistd.h>

namespace avifile {

namespace {

constexpr DWORD Fcc(const char (&s)[5]) {
    return MAKEFOURCC(s[0], s[1], s[2], s[3]);
}

uint16_t Le16(const uint8_t* p) {
    return uint16_t(p[0] | (p[1] << 8));
}
uint32_t Le32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
uint64_t Le64(const uint8_t* p) {
    return uint64_t(Le32(p)) | (uint64_t(Le32(p + 4)) << 32);
}

// Largest format and name chunks taken; anything bigger is not a real header.
constexpr uint32_t kMaxFormat = 1u << 20;
constexpr size_t kMaxStreams = 64;

struct Chunk {
    DWORD id;
    uint64_t data;  // offset of the chunk data
    uint64_t size;  // data size, clamped to the parent
    DWORD listType; // for LIST/RIFF chunks, the list type (data then starts 4 bytes further)
};

// Calls fn(chunk) for each chunk in [begin, end); stops at the first header that does not fit or when
// fn returns false. Chunk sizes reaching past `end` are clamped to it.
template <class F> void ForEachChunk(const FileReader& file, uint64_t begin, uint64_t end, F&& fn) {
    uint64_t pos = begin;
    while (pos + 8 <= end) {
        uint8_t h[12];
        if (!file.Read(pos, h, 8))
            return;
        Chunk c{Le32(h), pos + 8, Le32(h + 4), 0};
        if (c.size > end - c.data)
            c.size = end - c.data;
        if ((c.id == Fcc("LIST") || c.id == Fcc("RIFF")) && c.size >= 4 && file.Read(c.data, h + 8, 4))
            c.listType = Le32(h + 8);
        if (!fn(c))
            return;
        pos = c.data + c.size + (c.size & 1);
    }
}

// Stream number of a chunk id "##xx", or -1.
int StreamOfChunk(DWORD id) {
    int a = int(id & 0xFF), b = int((id >> 8) & 0xFF);
    if (a < '0' || a > '9' || b < '0' || b > '9')
        return -1;
    return (a - '0') * 10 + (b - '0');
}

struct StreamRaw {
    StreamData data;
    uint64_t indxPos = 0, indxSize = 0;
    bool hasHeader = false;
};

struct ParseState {
    const FileReader& file;
    std::vector<StreamRaw> streams;
    uint8_t avih[56]{};
    bool haveAvih = false;
    uint32_t odmlFrames = 0;
    std::vector<std::pair<uint64_t, uint64_t>> movi; // data ranges of the movi lists (after "movi")
    uint64_t idx1Pos = 0, idx1Size = 0;
    bool haveIdx1 = false;
};

void ParseStrl(ParseState& st, const Chunk& list) {
    if (st.streams.size() >= kMaxStreams)
        return;
    StreamRaw s;
    ForEachChunk(st.file, list.data + 4, list.data + list.size, [&](const Chunk& c) {
        if (c.id == Fcc("strh") && !s.hasHeader) {
            uint8_t h[56]{};
            if (!st.file.Read(c.data, h, size_t(std::min<uint64_t>(c.size, 56))))
                return true;
            AVISTREAMINFOA& i = s.data.info;
            i.fccType = Le32(h);
            i.fccHandler = Le32(h + 4);
            i.dwFlags = Le32(h + 8);
            i.wPriority = Le16(h + 12);
            i.wLanguage = Le16(h + 14);
            i.dwInitialFrames = Le32(h + 16);
            i.dwScale = Le32(h + 20);
            i.dwRate = Le32(h + 24);
            i.dwStart = Le32(h + 28);
            i.dwLength = Le32(h + 32);
            i.dwSuggestedBufferSize = Le32(h + 36);
            i.dwQuality = Le32(h + 40);
            i.dwSampleSize = Le32(h + 44);
            i.rcFrame.left = int16_t(Le16(h + 48));
            i.rcFrame.top = int16_t(Le16(h + 50));
            i.rcFrame.right = int16_t(Le16(h + 52));
            i.rcFrame.bottom = int16_t(Le16(h + 54));
            s.hasHeader = true;
        } else if (c.id == Fcc("strf") && s.data.format.empty() && c.size <= kMaxFormat) {
            s.data.format.resize(size_t(c.size));
            if (!st.file.Read(c.data, s.data.format.data(), s.data.format.size()))
                s.data.format.clear();
        } else if (c.id == Fcc("strn")) {
            size_t n = size_t(std::min<uint64_t>(c.size, sizeof(s.data.info.szName) - 1));
            char name[64]{};
            if (st.file.Read(c.data, name, n))
                std::memcpy(s.data.info.szName, name, sizeof(name));
            s.data.info.szName[sizeof(s.data.info.szName) - 1] = 0;
        } else if (c.id == Fcc("indx")) {
            s.indxPos = c.data;
            s.indxSize = c.size;
        }
        return true;
    });
    if (s.hasHeader)
        st.streams.push_back(std::move(s));
}

void ParseHdrl(ParseState& st, const Chunk& list) {
    ForEachChunk(st.file, list.data + 4, list.data + list.size, [&](const Chunk& c) {
        if (c.id == Fcc("avih") && !st.haveAvih) {
            st.haveAvih = st.file.Read(c.data, st.avih, size_t(std::min<uint64_t>(c.size, 56)));
        } else if (c.id == Fcc("LIST") && c.listType == Fcc("strl")) {
            ParseStrl(st, c);
        } else if (c.id == Fcc("LIST") && c.listType == Fcc("odml")) {
            ForEachChunk(st.file, c.data + 4, c.data + c.size, [&](const Chunk& d) {
                uint8_t b[4];
                if (d.id == Fcc("dmlh") && d.size >= 4 && st.file.Read(d.data, b, 4))
                    st.odmlFrames = Le32(b);
                return true;
            });
        }
        return true;
    });
}

void ParseRiff(ParseState& st, const Chunk& riff, bool first) {
    ForEachChunk(st.file, riff.data + 4, riff.data + riff.size, [&](const Chunk& c) {
        if (c.id == Fcc("LIST") && c.listType == Fcc("hdrl") && first)
            ParseHdrl(st, c);
        else if (c.id == Fcc("LIST") && c.listType == Fcc("movi"))
            st.movi.emplace_back(c.data + 4, c.data + c.size);
        else if (c.id == Fcc("idx1") && first && !st.haveIdx1) {
            st.idx1Pos = c.data;
            st.idx1Size = c.size;
            st.haveIdx1 = true;
        }
        return true;
    });
}

bool DataInFile(const FileReader& file, uint64_t offset, uint64_t size) {
    return offset <= file.Size() && size <= file.Size() - offset;
}

// Appends the entries of one standard index chunk (AVI_INDEX_OF_CHUNKS) whose 24-byte header starts at
// `pos` (chunk data), `size` bytes long.
void ReadStdIndex(const FileReader& file, uint64_t pos, uint64_t size, std::vector<IndexEntry>& out) {
    uint8_t h[24];
    if (size < 24 || !file.Read(pos, h, 24))
        return;
    uint16_t longs = Le16(h);
    uint8_t type = h[3];
    if (type != 1 || longs < 2)
        return;
    uint64_t entrySize = uint64_t(longs) * 4;
    uint64_t count = std::min<uint64_t>(Le32(h + 4), (size - 24) / entrySize);
    uint64_t base = Le64(h + 12);
    std::vector<uint8_t> raw(size_t(count * entrySize));
    if (!raw.empty() && !file.Read(pos + 24, raw.data(), raw.size()))
        return;
    out.reserve(out.size() + size_t(count));
    for (uint64_t i = 0; i < count; ++i) {
        const uint8_t* e = raw.data() + i * entrySize;
        uint32_t off = Le32(e), sz = Le32(e + 4);
        IndexEntry entry{base + off, sz & 0x7FFFFFFFu, (sz & 0x80000000u) ? 0u : 1u};
        if (base > UINT64_MAX - off || !DataInFile(file, entry.offset, entry.size))
            continue;
        out.push_back(entry);
    }
}

// OpenDML index of one stream: a super index of standard indexes, or a standard index in place.
bool ReadOdmlIndex(const FileReader& file, const StreamRaw& s, std::vector<IndexEntry>& out) {
    uint8_t h[24];
    if (s.indxSize < 24 || !file.Read(s.indxPos, h, 24))
        return false;
    uint16_t longs = Le16(h);
    uint8_t type = h[3];
    if (type == 1) {
        ReadStdIndex(file, s.indxPos, s.indxSize, out);
        return !out.empty();
    }
    if (type != 0 || longs != 4)
        return false;
    uint64_t count = std::min<uint64_t>(Le32(h + 4), (s.indxSize - 24) / 16);
    std::vector<uint8_t> raw(size_t(count * 16));
    if (!raw.empty() && !file.Read(s.indxPos + 24, raw.data(), raw.size()))
        return false;
    for (uint64_t i = 0; i < count; ++i) {
        uint64_t at = Le64(raw.data() + i * 16);
        uint8_t ch[8];
        if (!file.Read(at, ch, 8))
            continue;
        uint64_t chSize = std::min<uint64_t>(Le32(ch + 4), file.Size() - (at + 8));
        ReadStdIndex(file, at + 8, chSize, out);
    }
    return !out.empty();
}

// idx1: offsets relative to the "movi" list type of the first RIFF, or absolute in some files.
void ReadIdx1(const FileReader& file, const ParseState& st, std::vector<std::vector<IndexEntry>>& out) {
    uint64_t count = st.idx1Size / 16;
    std::vector<uint8_t> raw(size_t(count * 16));
    if (raw.empty() || !file.Read(st.idx1Pos, raw.data(), raw.size()))
        return;
    uint64_t moviBase = st.movi.empty() ? 0 : st.movi[0].first - 4;
    uint64_t base = moviBase;
    // Decide the base from the first data entry: its chunk id must be found at the offset.
    for (uint64_t i = 0; i < count; ++i) {
        const uint8_t* e = raw.data() + i * 16;
        if (StreamOfChunk(Le32(e)) < 0 || (Le32(e + 4) & AVIIF_LIST))
            continue;
        uint8_t id[4];
        uint32_t off = Le32(e + 8);
        if (file.Read(moviBase + off, id, 4) && Le32(id) == Le32(e))
            base = moviBase;
        else if (file.Read(off, id, 4) && Le32(id) == Le32(e))
            base = 0;
        break;
    }
    for (uint64_t i = 0; i < count; ++i) {
        const uint8_t* e = raw.data() + i * 16;
        DWORD id = Le32(e);
        uint32_t flags = Le32(e + 4);
        int n = StreamOfChunk(id);
        if (n < 0 || size_t(n) >= out.size() || (flags & AVIIF_LIST))
            continue;
        if (((id >> 16) & 0xFFFF) == (('x' << 8) | 'i')) // "##ix" index chunks are not samples
            continue;
        IndexEntry entry{base + Le32(e + 8) + 8, Le32(e + 12), (flags & AVIIF_KEYFRAME) ? 1u : 0u};
        if (!DataInFile(file, entry.offset, entry.size))
            continue;
        out[size_t(n)].push_back(entry);
    }
}

// No usable index: walk the movi lists (and their "rec " lists) chunk by chunk.
void ScanMovi(const FileReader& file, const ParseState& st, std::vector<std::vector<IndexEntry>>& out) {
    auto visit = [&](auto& self, uint64_t begin, uint64_t end) -> void {
        ForEachChunk(file, begin, end, [&](const Chunk& c) {
            if (c.id == Fcc("LIST")) {
                if (c.listType == Fcc("rec ") && c.size >= 4)
                    self(self, c.data + 4, c.data + c.size);
                return true;
            }
            int n = StreamOfChunk(c.id);
            if (n < 0 || size_t(n) >= out.size() || ((c.id >> 16) & 0xFFFF) == (('x' << 8) | 'i'))
                return true;
            uint8_t h[8];
            // A chunk cut by the end of the file is not taken.
            if (!file.Read(c.data - 8, h, 8) || Le32(h + 4) != c.size)
                return false;
            out[size_t(n)].push_back(IndexEntry{c.data, uint32_t(c.size), 1u});
            return true;
        });
    };
    for (const auto& r : st.movi)
        visit(visit, r.first, r.second);
}

void FinishStream(StreamData& s) {
    AVISTREAMINFOA& i = s.info;
    const bool audio = i.fccType == streamtypeAUDIO;
    uint16_t blockAlign = 0;
    if (audio && s.format.size() >= 16)
        blockAlign = Le16(s.format.data() + 12);
    s.sampleSize = i.dwSampleSize;
    const uint16_t tag = s.format.size() >= 2 ? Le16(s.format.data()) : 0;
    if (audio && s.sampleSize == 0 && blockAlign != 0 && (tag == 1 || tag == 6 || tag == 7))
        s.sampleSize = blockAlign; // PCM, A-law and mu-law are always fixed-size streams
    if (s.sampleSize) {
        s.sampleStart.resize(s.entries.size() + 1);
        uint64_t n = 0;
        for (size_t k = 0; k < s.entries.size(); ++k) {
            s.sampleStart[k] = n;
            n += s.entries[k].size / s.sampleSize;
        }
        s.sampleStart.back() = n;
    }
    // Rates that cannot be divided by are replaced by something that can.
    if (i.dwScale == 0 || i.dwRate == 0) {
        if (audio && s.format.size() >= 8 && Le32(s.format.data() + 4) != 0) {
            i.dwScale = 1;
            i.dwRate = Le32(s.format.data() + 4);
        } else {
            i.dwScale = 1;
            i.dwRate = 25;
        }
    }
    // Start and length are kept in LONG range; the length is at least what the index holds.
    i.dwStart = std::min<DWORD>(i.dwStart, 0x3FFFFFFF);
    const uint64_t maxLength = 0x7FFFFFFFull - i.dwStart;
    uint64_t length = std::max<uint64_t>(i.dwLength, s.IndexedSamples());
    i.dwLength = DWORD(std::min(length, maxLength));
    i.dwSampleSize = s.sampleSize;
}

} // namespace

bool FileReader::Read(uint64_t offset, void* buffer, size_t count) const {
    if (offset > m_size || count > m_size - offset)
        return false;
    auto* p = static_cast<uint8_t*>(buffer);
    while (count > 0) {
        ssize_t n = pread(m_fd, p, count, off_t(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        count -= size_t(n);
        offset += uint64_t(n);
    }
    return true;
}

HRESULT ParseAvi(const FileReader& file, AviData& out) {
    try {
        uint8_t h[12];
        if (!file.Read(0, h, 12) || Le32(h) != Fcc("RIFF") || Le32(h + 8) != Fcc("AVI "))
            return AVIERR_BADFORMAT;
        ParseState st{file, {}, {}, false, 0, {}, 0, 0, false};
        bool first = true;
        ForEachChunk(file, 0, file.Size(), [&](const Chunk& c) {
            if (c.id != Fcc("RIFF") || (first ? c.listType != Fcc("AVI ") : c.listType != Fcc("AVIX")))
                return false;
            ParseRiff(st, c, first);
            first = false;
            return true;
        });
        if (!st.haveAvih || st.streams.empty())
            return AVIERR_BADFORMAT;

        // Indexes: OpenDML per stream first, then idx1, then a scan of the data.
        std::vector<std::vector<IndexEntry>> entries(st.streams.size());
        bool missing = false;
        for (size_t k = 0; k < st.streams.size(); ++k)
            if (!st.streams[k].indxSize || !ReadOdmlIndex(file, st.streams[k], entries[k]))
                missing = true;
        if (missing) {
            std::vector<std::vector<IndexEntry>> legacy(st.streams.size());
            if (st.haveIdx1)
                ReadIdx1(file, st, legacy);
            bool any = false;
            for (const auto& v : legacy)
                any = any || !v.empty();
            if (!any)
                ScanMovi(file, st, legacy);
            for (size_t k = 0; k < st.streams.size(); ++k)
                if (entries[k].empty())
                    entries[k] = std::move(legacy[k]);
        }

        out.fileSize = file.Size();
        out.streams.clear();
        for (size_t k = 0; k < st.streams.size(); ++k) {
            StreamData s = std::move(st.streams[k].data);
            s.entries = std::move(entries[k]);
            FinishStream(s);
            out.streams.push_back(std::move(s));
        }

        const uint8_t* a = st.avih;
        AVIFILEINFOA& fi = out.info;
        fi = AVIFILEINFOA{};
        uint32_t usPerFrame = Le32(a);
        fi.dwMaxBytesPerSec = Le32(a + 4);
        fi.dwFlags =
            Le32(a + 12) & (AVIFILEINFO_HASINDEX | AVIFILEINFO_MUSTUSEINDEX | AVIFILEINFO_ISINTERLEAVED);
        fi.dwCaps = AVIFILECAPS_CANREAD;
        fi.dwStreams = DWORD(out.streams.size());
        fi.dwSuggestedBufferSize = Le32(a + 28);
        fi.dwWidth = Le32(a + 32);
        fi.dwHeight = Le32(a + 36);
        fi.dwScale = usPerFrame;
        fi.dwRate = 1000000;
        fi.dwLength = st.odmlFrames ? st.odmlFrames : Le32(a + 16);
        std::strcpy(fi.szFileType, "AVI file");
        // A missing frame size in the main header is taken from the first video format.
        for (const auto& s : out.streams) {
            if (s.info.fccType != streamtypeVIDEO || s.format.size() < 12)
                continue;
            if (fi.dwWidth == 0 || fi.dwHeight == 0) {
                int32_t w = int32_t(Le32(s.format.data() + 4)), hh = int32_t(Le32(s.format.data() + 8));
                fi.dwWidth = DWORD(w < 0 ? 0 : w);
                fi.dwHeight = DWORD(hh < 0 ? -int64_t(hh) : hh);
            }
            if (fi.dwScale == 0) {
                fi.dwScale = s.info.dwScale;
                fi.dwRate = s.info.dwRate;
            }
            break;
        }
        // Type-1 DV: the stream's format is a DV description, its chunks whole DV frames. It is offered
        // as video with a bitmap header of the DV frame size (525-line frames are 120000 bytes).
        for (auto& s : out.streams) {
            if (s.info.fccType != streamtypeIAVS)
                continue;
            int32_t w = 720, hh = 576;
            if (!s.entries.empty() && s.entries[0].size == 120000)
                hh = 480;
            if (fi.dwWidth == 0 || fi.dwHeight == 0) {
                fi.dwWidth = DWORD(w);
                fi.dwHeight = DWORD(hh);
            }
            BITMAPINFOHEADER bi{};
            bi.biSize = sizeof(bi);
            bi.biWidth = w;
            bi.biHeight = hh;
            bi.biPlanes = 1;
            bi.biBitCount = 24;
            bi.biCompression = MAKEFOURCC('d', 'v', 's', 'd');
            bi.biSizeImage = DWORD(w * hh * 3);
            s.format.assign(reinterpret_cast<const uint8_t*>(&bi),
                            reinterpret_cast<const uint8_t*>(&bi) + sizeof(bi));
        }
        if (fi.dwScale == 0)
            fi.dwScale = 1;
        // A picture rate outside one frame a minute to 1000 frames a second cannot be meant: the main
        // header's frame time is used instead when it is sensible, else 25 frames a second.
        auto plausible = [](DWORD scale, DWORD rate) {
            return scale != 0 && rate != 0 && double(rate) / scale >= 1.0 / 60 &&
                   double(rate) / scale <= 1000;
        };
        for (auto& s : out.streams) {
            if (s.info.fccType != streamtypeVIDEO && s.info.fccType != streamtypeIAVS)
                continue;
            if (plausible(s.info.dwScale, s.info.dwRate))
                continue;
            if (usPerFrame && plausible(usPerFrame, 1000000)) {
                s.info.dwScale = usPerFrame;
                s.info.dwRate = 1000000;
            } else {
                s.info.dwScale = 1;
                s.info.dwRate = 25;
            }
        }
        if (!plausible(fi.dwScale, fi.dwRate)) {
            fi.dwScale = 1;
            fi.dwRate = 25;
        }
        return AVIERR_OK;
    } catch (const std::bad_alloc&) {
        return AVIERR_MEMORY;
    } catch (...) {
        return AVIERR_INTERNAL;
    }
}

} // namespace avifile
