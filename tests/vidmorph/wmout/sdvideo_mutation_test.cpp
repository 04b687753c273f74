// The editor on a few thousand damaged copies of real output headers: flipped bytes, cut files and
// small, huge or random values in the sizes and counts it reads. Every run ends with 0 or one of the
// editor's codes and (under AddressSanitizer) never touches bytes outside what it mapped or allocated.
#include "sdvideo_output_test.h"

#include "wmout/CSdVideoEditor.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <random>

using namespace sdtest;

namespace {

const char* const kKey = "SOFTWARE\\VidmorphTest\\Mutation";

// A short file of ffmpeg's own ASF muxer (other header objects than the writer's); its codec data is
// reduced to the video object and layer headers so that the layer rewrite succeeds on it too.
Bytes FfmpegBase() {
    const std::string path =
        vmtest::FfmpegFixture("sdvideo_mutation_base.asf",
                              "-f lavfi -i testsrc=size=176x144:rate=15 -f lavfi -i sine=sample_rate=8000 "
                              "-t 0.4 -c:v mpeg4 -vtag MP4S -c:a adpcm_g726 -ar 8000 -ac 1 -b:a 32k");
    Bytes file = vmtest::ReadWholeFile(path);
    for (const HeaderObject& o : HeaderObjects(file)) {
        if (o.guid != kStreamPropsGuid ||
            Bytes(file.begin() + o.offset + 24, file.begin() + o.offset + 40) != kVideoGuid)
            continue;
        const size_t codec = o.offset + 129;
        size_t vo = codec;
        while (vo + 4 < file.size() &&
               !(file[vo] == 0 && file[vo + 1] == 0 && file[vo + 2] == 1 && file[vo + 3] == 0))
            ++vo;
        const size_t cut = vo - codec;
        file.erase(file.begin() + codec, file.begin() + vo);
        Put(file, o.offset + 16, o.size - cut, 8);
        Put(file, o.offset + 64, Get(file, o.offset + 64, 4) - cut, 4);
        Put(file, o.offset + 87, Get(file, o.offset + 87, 2) - cut, 2);
        Put(file, 16, Get(file, 16, 8) - cut, 8);
        break;
    }
    return file;
}

struct Base {
    Bytes file;
    size_t headerSize = 0;
    std::vector<std::pair<size_t, int>> fields; // offset and width of the values the editor reads
};

Base MakeBase(Bytes file) {
    Base b;
    b.file = std::move(file);
    b.headerSize = Get(b.file, 16, 8);
    b.fields = {{16, 8}, {24, 4}, {b.headerSize + 16, 8}};
    for (const HeaderObject& o : HeaderObjects(b.file)) {
        b.fields.push_back({o.offset + 16, 8});
        b.fields.push_back({o.offset + 64, 4});  // stream properties: type-specific data length
        b.fields.push_back({o.offset + 87, 2});  // video: format data size
        b.fields.push_back({o.offset + 100, 4}); // file properties: maximum bit rate
    }
    const uint64_t dataEnd = b.headerSize + Get(b.file, b.headerSize + 16, 8);
    if (dataEnd + 24 <= b.file.size())
        b.fields.push_back({dataEnd + 16, 8}); // the simple index object's size
    return b;
}

bool IsEditorCode(LONG rc) {
    return rc == 0 || (rc >= -13 && rc <= -1);
}

} // namespace

TEST(SdVideoMutationTest, DamagedHeadersEndInACodeNeverInACrash) {
    const Base bases[] = {MakeBase(vmtest::ReadWholeFile(WriteSdVideoOutput("base.asf", 1).posix)),
                          MakeBase(FfmpegBase())};
    for (const Base& b : bases)
        ASSERT_GT(b.file.size(), b.headerSize + 50);
    const uint64_t values[] = {0,
                               1,
                               23,
                               24,
                               29,
                               30,
                               0x7F,
                               0xFFFF,
                               0x7FFFFFFF,
                               0xFFFFFFFF,
                               0x100000000ull,
                               0x7FFFFFFFFFFFFFFFull,
                               0xFFFFFFFFFFFFFFFFull};

    std::mt19937 rng(20261216);
    std::map<std::string, int> seen; // "stage result" -> count
    const int kCases = 3000;
    for (int i = 0; i < kCases; ++i) {
        const Base& base = bases[i % 2];
        Bytes m = base.file;
        const int kind = (i / 2) % 4;
        if (kind == 0 || kind == 3) { // flip a few bytes, mostly in the header and the data object start
            const int flips = 1 + static_cast<int>(rng() % 4);
            for (int k = 0; k < flips; ++k) {
                const size_t limit = rng() % 8 == 0 ? m.size() : base.headerSize + 50;
                m[rng() % limit] ^= static_cast<uint8_t>(1 + rng() % 255);
            }
        }
        if (kind == 1 || kind == 3) { // a size, count or length set to a small, huge or random value
            const auto [at, width] = base.fields[rng() % base.fields.size()];
            const uint64_t v = rng() % 3 == 0 ? (static_cast<uint64_t>(rng()) << 32 | rng())
                                              : values[rng() % (sizeof values / sizeof values[0])];
            if (at + width <= m.size())
                Put(m, at, v, width);
        }
        if (kind == 2 || rng() % 16 == 0) // cut the file anywhere
            m.resize(rng() % (m.size() + 1));
        // Fresh names each time: replacing a file's contents in place is slow on some file systems,
        // and the loop must stay short. Most runs write to an output path; every eighth goes through
        // the temporary file that is copied back and opened again.
        const TestFile f = WriteTestFile("mutant" + std::to_string(i) + ".asf", m);
        const std::string outPosix = vmtest::ScratchDir() + "/out" + std::to_string(i) + ".asf";
        const std::string outWindows = win32::PosixToWindowsPath(outPosix).value_or("");
        const bool throughTemporary = rng() % 8 == 0;

        CSdVideoEditor editor;
        const int mode = rng() % 5 == 0 ? SDVIDEO_MODE_READ : SDVIDEO_MODE_UPDATE;
        LONG rc = editor.Open(f.windows.c_str(), mode);
        ASSERT_TRUE(IsEditorCode(rc)) << "case " << i << " open " << rc;
        ++seen["open " + std::to_string(rc)];
        if (rc == 0) {
            rc = editor.RewriteVideoObjectLayer();
            ASSERT_TRUE(IsEditorCode(rc)) << "case " << i << " rewrite " << rc;
            ++seen["rewrite " + std::to_string(rc)];
            rc = editor.AddSdMetadata(throughTemporary ? nullptr : outWindows.c_str(), kKey);
            ASSERT_TRUE(IsEditorCode(rc)) << "case " << i << " metadata " << rc;
            ++seen["metadata " + std::to_string(rc)];
            EXPECT_EQ(editor.Close(), 0);
        }
        std::remove(f.posix.c_str());
        std::remove(outPosix.c_str());
    }
    // The damage reached every stage: some files open, some are refused, some are rewritten and some
    // get their metadata object.
    EXPECT_GT(seen["open 0"], 0);
    EXPECT_GT(seen["open -5"], 0);
    EXPECT_GT(seen["open -10"], 0);
    EXPECT_GT(seen["rewrite 0"], 0);
    EXPECT_GT(seen["rewrite -7"], 0);
    EXPECT_GT(seen["metadata 0"], 0);
    std::string tally;
    for (const auto& [code, n] : seen)
        tally += " [" + code + "] " + std::to_string(n);
    std::printf("results:%s\n", tally.c_str());
}
