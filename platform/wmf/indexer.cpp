// The indexer: walks the data packets of an ASF file, finds the clean points of its first picture
// stream (or of its first stream when it has no pictures) and writes a Simple Index object directly
// behind the Data object, replacing any simple index there.
#include "wmf/internal.h"

#include "com/com.h"
#include "com/object.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace wmf {

namespace {

// ASF object identifiers as they are stored (little-endian GUID layout).
constexpr GUID kHeaderObject = {0x75B22630, 0x668E, 0x11CF, {0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C}};
constexpr GUID kDataObject = {0x75B22636, 0x668E, 0x11CF, {0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C}};
constexpr GUID kFileProperties = {
    0x8CABDCA1, 0xA947, 0x11CF, {0x8E, 0xE4, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65}};
constexpr GUID kStreamProperties = {
    0xB7DC0791, 0xA9B7, 0x11CF, {0x8E, 0xE6, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65}};
constexpr GUID kVideoMedia = {0xBC19EFC0, 0x5B4D, 0x11CF, {0xA8, 0xFD, 0x00, 0x80, 0x5F, 0x5C, 0x44, 0x2B}};
constexpr GUID kSimpleIndex = {0x33000890, 0xE5B1, 0x11CF, {0x89, 0xF4, 0x00, 0xA0, 0xC9, 0x03, 0x49, 0xCB}};
constexpr uint64_t kIndexInterval = 10000000; // one entry per second (100 ns units)
// The most index entries (seconds) one data packet may stand for. Presentation times come from the
// file, so without such a bound a 1 KB file could ask for millions of entries.
constexpr uint64_t kMaxEntriesPerPacket = 3600;

uint16_t Le16(const BYTE* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}
uint32_t Le32(const BYTE* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}
uint64_t Le64(const BYTE* p) {
    return Le32(p) | static_cast<uint64_t>(Le32(p + 4)) << 32;
}
void Put16(std::vector<BYTE>& v, uint16_t x) {
    v.push_back(static_cast<BYTE>(x));
    v.push_back(static_cast<BYTE>(x >> 8));
}
void Put32(std::vector<BYTE>& v, uint32_t x) {
    Put16(v, static_cast<uint16_t>(x));
    Put16(v, static_cast<uint16_t>(x >> 16));
}
void Put64(std::vector<BYTE>& v, uint64_t x) {
    Put32(v, static_cast<uint32_t>(x));
    Put32(v, static_cast<uint32_t>(x >> 32));
}
void PutGuid(std::vector<BYTE>& v, const GUID& g) {
    // Byte by byte: a range insert here makes GCC 12's overflow check misfire under ThreadSanitizer.
    const BYTE* p = reinterpret_cast<const BYTE*>(&g);
    for (size_t i = 0; i < sizeof(GUID); ++i)
        v.push_back(p[i]);
}
GUID ReadGuid(const BYTE* p) {
    GUID g;
    std::memcpy(&g, p, sizeof(g));
    return g;
}

struct File {
    FILE* f = nullptr;
    ~File() {
        if (f)
            std::fclose(f);
    }
    bool ReadAt(uint64_t pos, void* buffer, size_t size) {
        return fseeko(f, static_cast<off_t>(pos), SEEK_SET) == 0 && std::fread(buffer, 1, size, f) == size;
    }
};

// Reads a field whose width is given by a 2-bit length type (0: absent, 1: byte, 2: word, 3: dword).
bool ReadVar(const BYTE*& p, const BYTE* end, unsigned type, uint32_t* out) {
    static const unsigned widths[4] = {0, 1, 2, 4};
    unsigned w = widths[type & 3];
    if (static_cast<size_t>(end - p) < w)
        return false;
    *out = w == 0 ? 0 : w == 1 ? p[0] : w == 2 ? Le16(p) : Le32(p);
    p += w;
    return true;
}

struct ObjectSpan {
    uint32_t firstPacket = 0;
    uint32_t lastPacket = 0;
    uint32_t time = 0; // presentation time, ms (preroll included)
    bool key = false;
};

struct Payload {
    unsigned stream;
    bool key;
    uint32_t object;
    uint32_t offset;
    uint32_t time;
    bool hasTime;
};

// Parses one data packet into its payload headers. False for a malformed packet.
bool ParsePacket(const BYTE* data, size_t size, std::vector<Payload>* payloads) {
    const BYTE* p = data;
    const BYTE* end = data + size;
    if (p >= end)
        return false;
    if (*p & 0x80) { // error correction data
        unsigned len = *p & 0x0F;
        if (*p & 0x60)
            return false;
        p += 1 + len;
    }
    if (end - p < 2)
        return false;
    BYTE lengthType = *p++;
    BYTE property = *p++;
    uint32_t packetLength = 0, sequence = 0, padding = 0;
    if (!ReadVar(p, end, lengthType >> 5, &packetLength) || !ReadVar(p, end, lengthType >> 1, &sequence) ||
        !ReadVar(p, end, lengthType >> 3, &padding))
        return false;
    if (end - p < 6)
        return false;
    p += 6; // send time, duration
    const unsigned repType = property & 3, offType = (property >> 2) & 3, objType = (property >> 4) & 3;
    unsigned count = 1, payloadLengthType = 0;
    bool multiple = (lengthType & 1) != 0;
    if (multiple) {
        if (p >= end)
            return false;
        count = *p & 0x3F;
        payloadLengthType = *p >> 6;
        ++p;
    }
    const BYTE* packetEnd = end;
    if (packetLength && packetLength <= size)
        packetEnd = data + packetLength;
    for (unsigned i = 0; i < count; ++i) {
        if (p >= packetEnd)
            return false;
        Payload pl{};
        pl.stream = *p & 0x7F;
        pl.key = (*p & 0x80) != 0;
        ++p;
        uint32_t rep = 0;
        if (!ReadVar(p, packetEnd, objType, &pl.object) || !ReadVar(p, packetEnd, offType, &pl.offset) ||
            !ReadVar(p, packetEnd, repType, &rep))
            return false;
        if (static_cast<size_t>(packetEnd - p) < rep)
            return false;
        if (rep == 1) { // compressed payload: the offset field is the presentation time
            pl.time = pl.offset;
            pl.offset = 0;
            pl.hasTime = true;
            p += 1; // presentation time delta
        } else {
            if (rep >= 8) {
                pl.time = Le32(p + 4);
                pl.hasTime = true;
            }
            p += rep;
        }
        uint32_t length = 0;
        if (multiple) {
            if (!ReadVar(p, packetEnd, payloadLengthType, &length))
                return false;
        } else {
            if (static_cast<size_t>(packetEnd - p) < padding)
                return false;
            length = static_cast<uint32_t>(packetEnd - p) - padding;
        }
        if (static_cast<size_t>(packetEnd - p) < length)
            return false;
        p += length;
        payloads->push_back(pl);
    }
    return true;
}

HRESULT BuildIndex(const std::string& path, const std::atomic<bool>& cancel,
                   const std::function<void(DWORD)>& progress) {
    File file;
    file.f = std::fopen(path.c_str(), "r+b");
    if (!file.f)
        return NS_E_FILE_OPEN_FAILED;
    if (fseeko(file.f, 0, SEEK_END) != 0)
        return NS_E_FILE_READ;
    const uint64_t fileSize = static_cast<uint64_t>(ftello(file.f));

    BYTE head[30];
    if (fileSize < 30 || !file.ReadAt(0, head, sizeof(head)) || ReadGuid(head) != kHeaderObject)
        return NS_E_INVALID_DATA;
    const uint64_t headerSize = Le64(head + 16);
    if (headerSize < 30 || headerSize > fileSize || headerSize > (64u << 20))
        return NS_E_INVALID_DATA;
    std::vector<BYTE> header(headerSize);
    if (!file.ReadAt(0, header.data(), header.size()))
        return NS_E_FILE_READ;

    // Header objects: packet size and the stream to index.
    uint32_t packetSize = 0;
    uint64_t playDuration = 0;
    size_t filePropsAt = 0;
    int videoStream = -1, firstStream = -1;
    for (size_t pos = 30; pos + 24 <= header.size();) {
        uint64_t size = Le64(&header[pos + 16]);
        if (size < 24 || size > header.size() - pos)
            return NS_E_INVALID_DATA;
        GUID id = ReadGuid(&header[pos]);
        if (id == kFileProperties && size >= 104) {
            filePropsAt = pos;
            uint32_t minPacket = Le32(&header[pos + 92]), maxPacket = Le32(&header[pos + 96]);
            if (minPacket != maxPacket)
                return NS_E_INVALID_DATA; // variable packet sizes cannot be walked by position
            packetSize = maxPacket;
            playDuration = Le64(&header[pos + 64]);
        } else if (id == kStreamProperties && size >= 78) {
            int number = Le16(&header[pos + 72]) & 0x7F;
            if (firstStream < 0)
                firstStream = number;
            if (videoStream < 0 && ReadGuid(&header[pos + 24]) == kVideoMedia)
                videoStream = number;
        }
        pos += size;
    }
    if (!filePropsAt || packetSize < 20 || firstStream < 0)
        return NS_E_INVALID_DATA;
    const int target = videoStream >= 0 ? videoStream : firstStream;

    BYTE dataHead[50];
    if (!file.ReadAt(headerSize, dataHead, sizeof(dataHead)) || ReadGuid(dataHead) != kDataObject)
        return NS_E_INVALID_DATA;
    const uint64_t dataSize = Le64(dataHead + 16);
    if (dataSize < 50 || dataSize > fileSize - headerSize)
        return NS_E_INVALID_DATA;
    const uint64_t dataEnd = headerSize + dataSize;
    const uint64_t packets = (dataSize - 50) / packetSize;
    if (packets > 0xFFFFFFFFu)
        return NS_E_INVALID_DATA;

    // Media objects of the indexed stream: where each starts and ends.
    std::vector<ObjectSpan> objects;
    std::map<uint32_t, size_t> open; // media object number -> index into objects
    std::vector<BYTE> packet(packetSize);
    std::vector<Payload> payloads;
    const bool everyObjectIsClean = videoStream < 0;
    for (uint64_t i = 0; i < packets; ++i) {
        if (cancel.load(std::memory_order_relaxed))
            return E_ABORT;
        if (!file.ReadAt(headerSize + 50 + i * packetSize, packet.data(), packetSize))
            return NS_E_FILE_READ;
        payloads.clear();
        if (!ParsePacket(packet.data(), packetSize, &payloads))
            return NS_E_INVALID_DATA;
        for (const Payload& pl : payloads) {
            if (static_cast<int>(pl.stream) != target)
                continue;
            uint32_t objectNumber = pl.object & 0xFF;
            if (pl.offset == 0) {
                ObjectSpan span;
                span.firstPacket = span.lastPacket = static_cast<uint32_t>(i);
                span.time = pl.time;
                span.key = pl.key || everyObjectIsClean;
                objects.push_back(span);
                open[objectNumber] = objects.size() - 1;
            } else {
                auto it = open.find(objectNumber);
                if (it != open.end())
                    objects[it->second].lastPacket = static_cast<uint32_t>(i);
            }
        }
        if (progress && packets >= 100 && i % (packets / 100) == 0)
            progress(static_cast<DWORD>(i * 100 / packets));
    }

    // Entry n stands for n seconds on the timeline of the payloads' presentation times, which include the
    // preroll (readers subtract it from the entry time): it holds the last clean point at or before that
    // time, and entries before the first clean point hold the first one. Entries cover the timeline up
    // to the first whole interval at or after the last object.
    std::vector<std::pair<uint32_t, uint16_t>> entries;
    uint32_t maxCount = 0;
    uint64_t lastTime = 0;
    for (const ObjectSpan& o : objects)
        lastTime = std::max<uint64_t>(lastTime, o.time * uint64_t(10000));
    const ObjectSpan* firstKey = nullptr;
    for (const ObjectSpan& o : objects) {
        if (o.key) {
            firstKey = &o;
            break;
        }
    }
    if (firstKey) {
        uint64_t count = (lastTime + kIndexInterval - 1) / kIndexInterval + 1;
        // What the file can hold bounds the timeline: the play duration it states (which includes the
        // preroll, like the presentation times) when it states one, and its number of packets.
        if (playDuration > 0)
            count = std::min(count, (playDuration + kIndexInterval - 1) / kIndexInterval + 1);
        count = std::min(count, (packets + 1) * kMaxEntriesPerPacket);
        size_t next = 0;
        const ObjectSpan* current = firstKey;
        for (uint64_t n = 0; n < count; ++n) {
            const uint64_t t = n * kIndexInterval;
            while (next < objects.size() && objects[next].time * uint64_t(10000) <= t) {
                if (objects[next].key)
                    current = &objects[next];
                ++next;
            }
            uint32_t packetCount = current->lastPacket - current->firstPacket + 1;
            maxCount = std::max(maxCount, packetCount);
            entries.emplace_back(current->firstPacket,
                                 static_cast<uint16_t>(std::min<uint32_t>(packetCount, 0xFFFF)));
        }
    }

    std::vector<BYTE> index;
    PutGuid(index, kSimpleIndex);
    Put64(index, 56 + 6 * static_cast<uint64_t>(entries.size()));
    index.insert(index.end(), &header[filePropsAt + 24], &header[filePropsAt + 40]); // file id
    Put64(index, kIndexInterval);
    Put32(index, maxCount);
    Put32(index, static_cast<uint32_t>(entries.size()));
    for (auto& e : entries) {
        Put32(index, e.first);
        Put16(index, e.second);
    }

    // Objects behind the data object, without simple indexes (ours goes first).
    std::vector<BYTE> rest;
    for (uint64_t pos = dataEnd; pos + 24 <= fileSize;) {
        BYTE obj[24];
        if (!file.ReadAt(pos, obj, sizeof(obj)))
            return NS_E_FILE_READ;
        uint64_t size = Le64(obj + 16);
        if (size < 24 || size > fileSize - pos)
            break; // trailing bytes that are no object are dropped
        if (ReadGuid(obj) != kSimpleIndex) {
            size_t at = rest.size();
            rest.resize(at + size);
            if (!file.ReadAt(pos, rest.data() + at, size))
                return NS_E_FILE_READ;
        }
        pos += size;
    }

    if (cancel.load(std::memory_order_relaxed))
        return E_ABORT;
    uint64_t newSize = dataEnd + index.size() + rest.size();
    BYTE sizeField[8];
    for (int b = 0; b < 8; ++b)
        sizeField[b] = static_cast<BYTE>(newSize >> (8 * b));
    if (fseeko(file.f, static_cast<off_t>(dataEnd), SEEK_SET) != 0 ||
        std::fwrite(index.data(), 1, index.size(), file.f) != index.size() ||
        (!rest.empty() && std::fwrite(rest.data(), 1, rest.size(), file.f) != rest.size()) ||
        fseeko(file.f, static_cast<off_t>(filePropsAt + 40), SEEK_SET) != 0 ||
        std::fwrite(sizeField, 1, sizeof(sizeField), file.f) != sizeof(sizeField) || std::fflush(file.f) != 0)
        return NS_E_FILE_WRITE;
    if (newSize < fileSize && ftruncate(fileno(file.f), static_cast<off_t>(newSize)) != 0)
        return NS_E_FILE_WRITE;
    if (progress)
        progress(100);
    return S_OK;
}

class Indexer final : public com::Object<com::Implements<IWMIndexer, IID_IWMIndexer>> {
public:
    ~Indexer() override {
        std::thread thread;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            thread = std::move(m_thread);
        }
        if (thread.joinable()) {
            if (thread.get_id() == std::this_thread::get_id())
                thread.detach(); // the last reference went on the indexing thread as it ends
            else
                thread.join();
        }
    }

    HRESULT StartIndexing(const WCHAR* url, IWMStatusCallback* callback, void* context) override {
        if (!url || !callback)
            return E_POINTER;
        std::string path = OutputPathToPosix(url);
        if (path.empty() || access(path.c_str(), R_OK | W_OK) != 0)
            return NS_E_FILE_NOT_FOUND;
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_running)
            return NS_E_INVALID_REQUEST;
        if (m_thread.joinable())
            m_thread.join(); // the previous run has reported WMT_CLOSED and is ending
        m_cancel = false;
        m_running = true;
        AddRef(); // the thread's reference
        try {
            m_thread = std::thread([this, path, callback, context] { Run(path, callback, context); });
        } catch (...) {
            m_running = false;
            Release();
            return E_OUTOFMEMORY;
        }
        return S_OK;
    }

    HRESULT Cancel() override {
        m_cancel = true;
        return S_OK;
    }

private:
    // The callback must stay valid until it has received WMT_CLOSED; nothing touches it afterwards.
    void Run(const std::string& path, IWMStatusCallback* callback, void* context) {
        callback->OnStatus(WMT_OPENED, S_OK, WMT_TYPE_DWORD, nullptr, context);
        callback->OnStatus(WMT_STARTED, S_OK, WMT_TYPE_DWORD, nullptr, context);
        HRESULT hr;
        try {
            hr = BuildIndex(path, m_cancel, [&](DWORD percent) {
                callback->OnStatus(WMT_INDEX_PROGRESS, S_OK, WMT_TYPE_DWORD,
                                   reinterpret_cast<BYTE*>(&percent), context);
            });
        } catch (const std::bad_alloc&) {
            hr = E_OUTOFMEMORY;
        }
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_running = false;
        }
        callback->OnStatus(WMT_CLOSED, hr, WMT_TYPE_DWORD, nullptr, context);
        Release();
    }

    std::mutex m_lock;
    std::thread m_thread;
    bool m_running = false;
    std::atomic<bool> m_cancel{false};
};

com::ClassRegistration s_indexerClass(CLSID_VmWMIndexer, &com::CreateInstance<Indexer>,
                                      "Windows Media indexer");

} // namespace

} // namespace wmf

HRESULT WMCreateIndexer(IWMIndexer** ppIndexer) {
    if (!ppIndexer)
        return E_POINTER;
    *ppIndexer = new (std::nothrow) wmf::Indexer();
    return *ppIndexer ? S_OK : E_OUTOFMEMORY;
}
