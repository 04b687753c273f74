// The indexer's Simple Index against the one libavformat's ASF muxer writes: entry n stands for n seconds
// on the presentation timeline with the preroll included, the timeline readers seek on.
#include "support/wmstatus.h"
#include "wmf_test_util.h"

#include <cstdio>

using namespace wmftest;

namespace {

struct SimpleIndex {
    uint64_t interval = 0;
    uint32_t maxCount = 0;
    std::vector<uint32_t> packets;
    std::vector<uint16_t> counts;
};

// The Simple Index object that follows the Data object.
SimpleIndex ReadIndex(const std::string& path) {
    std::vector<BYTE> f = vmtest::ReadWholeFile(path);
    std::vector<AsfObject> top = AsfObjects(f, false);
    SimpleIndex index;
    const AsfObject* data = FindObject(top, kAsfData);
    const AsfObject* simple = FindObject(top, kAsfSimpleIndex);
    EXPECT_TRUE(data && simple);
    if (!data || !simple)
        return index;
    EXPECT_EQ(data->offset + data->size, simple->offset);
    const BYTE* p = &f[simple->offset];
    index.interval = Le64(p + 40);
    index.maxCount = Le32(p + 48);
    uint32_t count = Le32(p + 52);
    EXPECT_EQ(56 + 6 * uint64_t(count), simple->size);
    for (uint32_t i = 0; i < count && 56 + 6 * uint64_t(i) + 6 <= simple->size; ++i) {
        index.packets.push_back(Le32(p + 56 + 6 * i));
        index.counts.push_back(Le16(p + 60 + 6 * i));
    }
    return index;
}

HRESULT IndexFile(const std::string& path) {
    ComPtr<IWMIndexer> indexer;
    EXPECT_EQ(S_OK, WMCreateIndexer(&indexer));
    vmtest::StatusCollector callback;
    HRESULT hr = indexer->StartIndexing(WinPath(path).c_str(), &callback, nullptr);
    return FAILED(hr) ? hr : callback.WaitClosed();
}

struct MuxedCase {
    const char* name;
    const char* args; // ffmpeg arguments that make the file
};

void PrintTo(const MuxedCase& c, std::ostream* os) {
    *os << c.name;
}

class IndexerTimelineTest : public ::testing::TestWithParam<MuxedCase> {};

// Re-indexing a file the ASF muxer indexed itself gives the same entries: the same number of entries
// and, for every second of the preroll-shifted timeline, the packet of the same clean point.
TEST_P(IndexerTimelineTest, ReindexedFileHasTheMuxersEntries) {
    const MuxedCase& c = GetParam();
    std::string fixture = vmtest::FfmpegFixture(std::string("indexer_") + c.name + ".asf", c.args);
    std::string path = vmtest::ScratchDir() + "/" + c.name + ".asf";
    std::vector<unsigned char> bytes = vmtest::ReadWholeFile(fixture);
    vmtest::WriteWholeFile(path, bytes.data(), bytes.size());
    SimpleIndex muxed = ReadIndex(path);
    ASSERT_GT(muxed.packets.size(), 8u) << "the muxer wrote no usable index";

    ASSERT_EQ(S_OK, IndexFile(path));
    SimpleIndex ours = ReadIndex(path);
    EXPECT_EQ(10000000u, ours.interval);
    EXPECT_EQ(muxed.packets, ours.packets);
    EXPECT_EQ(bytes.size(), vmtest::ReadWholeFile(path).size());
    // Packet counts: how many packets the clean point spans, at least one, never above the maximum.
    for (size_t i = 0; i < ours.counts.size(); ++i) {
        EXPECT_GE(ours.counts[i], 1u) << "entry " << i;
        EXPECT_LE(ours.counts[i], ours.maxCount) << "entry " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Muxed, IndexerTimelineTest,
    ::testing::Values(
        MuxedCase{"wmv2_wma",
                  "-f lavfi -i testsrc=size=176x144:rate=15:duration=12 -f lavfi -i "
                  "sine=sample_rate=22050:duration=12 -c:v wmv2 -g 15 -c:a wmav2 -b:a 32k -f asf"},
        MuxedCase{"mp43", "-f lavfi -i testsrc=size=176x144:rate=15:duration=10 -c:v msmpeg4 -g 40 -f asf"},
        MuxedCase{"mp4s_g726",
                  "-f lavfi -i testsrc=size=176x144:rate=15:duration=10 -f lavfi -i "
                  "sine=sample_rate=8000:duration=10 -c:v mpeg4 -g 45 -c:a g726 -b:a 32k -f asf"}),
    [](const ::testing::TestParamInfo<MuxedCase>& info) { return std::string(info.param.name); });

// ---- a hand-made file whose presentation times run far past what it holds ----

void PutLe(std::vector<BYTE>& v, uint64_t x, int bytes) {
    for (int i = 0; i < bytes; ++i)
        v.push_back(i < 8 ? static_cast<BYTE>(x >> (8 * i)) : 0);
}
void PutGuid(std::vector<BYTE>& v, const GUID& g) {
    const BYTE* p = reinterpret_cast<const BYTE*>(&g);
    v.insert(v.end(), p, p + sizeof g);
}

// One video stream (number 1), packets of 64 bytes each holding one whole key object at the given
// presentation time (ms), and the play duration the file states (100 ns units, 0: none).
std::vector<BYTE> TinyAsf(const std::vector<uint32_t>& times, uint64_t playDuration) {
    constexpr uint32_t kPacket = 64;
    std::vector<BYTE> f;
    PutGuid(f, kAsfHeader);
    PutLe(f, 30 + 104 + 78, 8);
    PutLe(f, 2, 4);
    f.push_back(1);
    f.push_back(2);
    PutGuid(f, kAsfFileProperties); // file properties
    PutLe(f, 104, 8);
    PutLe(f, 0x1234, 16);                                               // file id
    PutLe(f, 30 + 104 + 78 + 50 + kPacket * uint64_t(times.size()), 8); // file size
    PutLe(f, 0, 8);                                                     // creation
    PutLe(f, times.size(), 8);                                          // data packets
    PutLe(f, playDuration, 8);
    PutLe(f, playDuration, 8); // send duration
    PutLe(f, 0, 8);            // preroll
    PutLe(f, 2, 4);            // flags: seekable
    PutLe(f, kPacket, 4);
    PutLe(f, kPacket, 4);
    PutLe(f, 100000, 4);
    PutGuid(f, kAsfStreamProperties); // stream properties, no type-specific data
    PutLe(f, 78, 8);
    PutGuid(f, kAsfVideoMedia);
    PutLe(f, 0, 16); // error correction type
    PutLe(f, 0, 8);  // time offset
    PutLe(f, 0, 4);
    PutLe(f, 0, 4);
    PutLe(f, 1, 2); // stream number
    PutLe(f, 0, 4);
    PutGuid(f, kAsfData);
    PutLe(f, 50 + kPacket * uint64_t(times.size()), 8);
    PutLe(f, 0x1234, 16);
    PutLe(f, times.size(), 8);
    f.push_back(1);
    f.push_back(1);
    for (size_t i = 0; i < times.size(); ++i) {
        const size_t start = f.size();
        f.insert(f.end(), {0x82, 0x00, 0x00, 0x00, 0x5D}); // no length fields, one payload
        PutLe(f, times[i], 4);                             // send time
        PutLe(f, 0, 2);                                    // duration
        f.push_back(0x81);                                 // key object of stream 1
        f.push_back(static_cast<BYTE>(i));                 // object number
        PutLe(f, 0, 4);                                    // offset in the object
        f.push_back(8);                                    // replicated data: object size, time
        const uint32_t payload = kPacket - static_cast<uint32_t>(f.size() - start) - 8;
        PutLe(f, payload, 4);
        PutLe(f, times[i], 4);
        f.resize(start + kPacket, 0x55);
    }
    return f;
}

struct LateCase {
    const char* name;
    uint64_t playDuration;
    size_t maxEntries; // what the two packets and the stated duration allow
};

void PrintTo(const LateCase& c, std::ostream* os) {
    *os << c.name;
}

class IndexerBoundTest : public ::testing::TestWithParam<LateCase> {};

// A second object 49 days after the first in a file of two packets: the index stays near the size of
// what the file holds instead of one entry for each of those seconds, and every entry names a packet
// of the file.
TEST_P(IndexerBoundTest, PresentationTimesPastTheFileDoNotGrowTheIndex) {
    const LateCase& c = GetParam();
    const std::vector<BYTE> bytes = TinyAsf({0, 0xFFFFFF00u}, c.playDuration);
    const std::string path = vmtest::ScratchDir() + "/late_" + c.name + ".asf";
    vmtest::WriteWholeFile(path, bytes.data(), bytes.size());
    ASSERT_EQ(S_OK, IndexFile(path));
    SimpleIndex index = ReadIndex(path);
    ASSERT_FALSE(index.packets.empty());
    EXPECT_LE(index.packets.size(), c.maxEntries);
    for (uint32_t packet : index.packets)
        ASSERT_LT(packet, 2u);
    EXPECT_EQ(0u, index.packets.front());
}

INSTANTIATE_TEST_SUITE_P(Late, IndexerBoundTest,
                         ::testing::Values(LateCase{"no_duration", 0, 3 * 3600},
                                           LateCase{"three_seconds", 30000000, 4}),
                         [](const ::testing::TestParamInfo<LateCase>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
