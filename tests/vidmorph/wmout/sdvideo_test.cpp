// CSdVideoEditor on hand-built ASF files: parsing and its refusals, the video object layer rewrite,
// the SD metadata object with registry values and defaults, and the job's post-processing sequence.
#include "sdvideo_asf_test.h"

#include "wmout/CSdVideoEditor.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace sdtest;

namespace {

// A registry key of the running test's own (tests may share one process and prefix).
std::string TestKey() {
    // The running test's name completes the path, so values set by one test do not show up in
    // another. Callers keep the returned string in a local because the `kKey` pointer they take
    // from c_str() points into it.
    return std::string("SOFTWARE\\VidmorphTest\\") +
           testing::UnitTest::GetInstance()->current_test_info()->name();
}

// The call count tells no report from a report of zeros, and one report from several.
struct Report {
    int calls = 0;
    LONG status = 0;
    LONG value = 0;
};
// The context has to be the address of a Report. Status and value are overwritten by each call
// while the count adds up: after two failures a test sees calls == 2 and the numbers of the second
// one.
void RecordReport(void* context, LONG status, LONG value) {
    Report* r = static_cast<Report*>(context);
    ++r->calls;
    r->status = status;
    r->value = value;
}

// Temporary files of the metadata step left in the temporary folder (C:\\windows\\temp in the prefix)
// or beside the edited files.
int TemporaryFiles() {
    int count = 0;
    // The error-code overload gives an empty range for a folder that cannot be opened, so a
    // missing folder counts as zero files instead of throwing. Searching backwards from position 0
    // is a prefix test: the name has to start with "SDM".
    std::error_code ec;
    for (const auto& e :
         std::filesystem::directory_iterator(vmtest::PrefixDir() + "/drives/c/windows/temp", ec))
        count += e.path().filename().string().rfind("SDM", 0) == 0;
    // Beside the edited files the marker may stand anywhere in the name, hence a substring search
    // here and not the prefix test.
    for (const auto& e : std::filesystem::directory_iterator(vmtest::ScratchDir(), ec))
        count += e.path().filename().string().find("~SDM") != std::string::npos;
    return count;
}

// Opens for update, rewrites the layer, adds the metadata through a temporary file, closes.
LONG EditInPlace(const TestFile& f, const char* key, LONG* rewriteResult = nullptr) {
    // The returned value is that of the metadata step. A failed rewrite does not stop the sequence
    // and shows up in *rewriteResult alone, which stays untouched when Open fails.
    CSdVideoEditor editor;
    LONG rc = editor.Open(f.windows.c_str(), SDVIDEO_MODE_UPDATE);
    if (rc != 0)
        return rc;
    LONG rw = editor.RewriteVideoObjectLayer();
    if (rewriteResult)
        *rewriteResult = rw;
    // A null output path sends the result through a temporary file back into the edited one, which
    // needs the update mode chosen above.
    rc = editor.AddSdMetadata(nullptr, key);
    editor.Close();
    return rc;
}

// An offset of 0 stands for "not found"; that position belongs to the header object itself, so no
// sub-object can start there.
struct SdObject {
    size_t offset = 0;
    uint64_t size = 0;
    uint32_t major = 0, minor = 0;
    uint16_t sdClass = 0;
    Bytes user, extra;
};

SdObject ReadSdObject(const Bytes& file) {
    SdObject o;
    o.offset = FindObject(file, kSdMetadataGuid);
    if (o.offset == 0)
        return o;
    // The fixed part takes 42 bytes: identifier 16, size 8, two versions of 4 each, class 2 and
    // two lengths of 4 each. The variable data starts right behind it.
    o.size = Get(file, o.offset + 16, 8);
    o.major = static_cast<uint32_t>(Get(file, o.offset + 24, 4));
    o.minor = static_cast<uint32_t>(Get(file, o.offset + 28, 4));
    o.sdClass = static_cast<uint16_t>(Get(file, o.offset + 32, 2));
    const size_t userLength = Get(file, o.offset + 34, 4);
    const size_t extraLength = Get(file, o.offset + 38, 4);
    o.user.assign(file.begin() + o.offset + 42, file.begin() + o.offset + 42 + userLength);
    // The extra data follows the user data without padding. With 3 user and 9 extra bytes, the
    // user data is at 42 to 44, the extra data at 45 to 53, and the object is 54 bytes long.
    o.extra.assign(file.begin() + o.offset + 42 + userLength,
                   file.begin() + o.offset + 42 + userLength + extraLength);
    return o;
}

} // namespace

TEST(SdVideoEditorTest, RewriteSetsSimpleObjectTypeAndKeepsEverythingElse) {
    struct Case {
        const char* name;
        Bytes codecData;
    };
    const Case cases[] = {{"sequence, object and layer", FullVolCodecData()},
                          {"bare object and layer start codes", BareVolCodecData()}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AsfLayout layout;
        layout.codecData = c.codecData;
        const Bytes before = BuildAsf(layout);
        // The fixture has to start with a type other than 1, or the rewrite would have nothing to
        // show. Its bytes 0x88 0x88 read as 1 00010001 0001000: one random access bit, then eight
        // type bits holding 0x11.
        ASSERT_EQ(DecodeVol(VideoCodecData(before)).typeIndication, 0x11);
        const TestFile f = WriteTestFile("vol.asf", before);

        CSdVideoEditor editor;
        ASSERT_EQ(editor.Open(f.windows.c_str(), SDVIDEO_MODE_UPDATE), 0);
        EXPECT_EQ(editor.RewriteVideoObjectLayer(), 0);
        EXPECT_EQ(editor.Close(), 0);

        const Bytes after = vmtest::ReadWholeFile(f.posix);
        // Fatal on purpose, since the loop below indexes both buffers with the same counter.
        ASSERT_EQ(after.size(), before.size());
        const VolBits bits = DecodeVol(VideoCodecData(after));
        ASSERT_TRUE(bits.found);
        // Putting 1 into the eight type bits turns 1 00010001 0001000 into 1 00000001 0001000. The
        // random access bit in front and the seven bits behind stay, and the second byte comes out
        // as it was.
        EXPECT_EQ(bits.typeIndication, 1);
        EXPECT_EQ(bits.randomAccessible, 1);
        // Exactly the two bytes after the layer start code changed.
        size_t changed = 0;
        for (size_t i = 0; i < after.size(); ++i)
            changed += after[i] != before[i];
        EXPECT_EQ(changed, 1u); // 0x88 0x88 -> 0x80 0x88
    }
}

TEST(SdVideoEditorTest, RewriteRefusesCodecDataThatIsNotTheExpectedLayer) {
    struct Case {
        const char* name;
        Bytes codecData;
    };
    // The skip covers the start code 00 00 01 B5 and the 0x89 behind it. The next start code is
    // then expected at 0x13, so the match fails although the layer further on is well formed.
    Bytes ffmpegStyle = {0x00, 0x00, 0x01, 0xB0, 0x01, 0x00, 0x00, 0x01, 0xB5, 0x89,
                         0x13, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x20};
    Append(ffmpegStyle, VolBody());
    // The entries fail at different checks. Nine bytes are below the minimum of ten, while the
    // entry with two bytes behind the layer start has exactly ten, passes the minimum and is still
    // too short.
    const Case cases[] = {
        // A visual object header of two bytes does not fit the fixed five-byte skip.
        {"visual object header longer than one byte", ffmpegStyle},
        {"fewer than 10 bytes", {0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x20, 0x88}},
        {"no video object start", {0x00, 0x00, 0x01, 0x20, 0x88, 0x88, 0x6D, 0x88, 0x00, 0x7D, 0x05, 0x84}},
        {"no layer start", {0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0xB3, 0x88, 0x88, 0x6D, 0x88}},
        {"layer start with only two bytes behind it",
         {0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x20, 0x88, 0x88}},
        {"empty", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AsfLayout layout;
        layout.codecData = c.codecData;
        const Bytes before = BuildAsf(layout);
        const TestFile f = WriteTestFile("badvol.asf", before);
        CSdVideoEditor editor;
        // Open accepts all of these files; the codec data is judged by the rewrite.
        ASSERT_EQ(editor.Open(f.windows.c_str(), SDVIDEO_MODE_UPDATE), 0);
        EXPECT_EQ(editor.RewriteVideoObjectLayer(), SDVIDEO_E_NOT_VOL);
        editor.Close();
        // The file was open for update, so comparing all of it shows that a refusal leaves no
        // partial write behind.
        EXPECT_EQ(vmtest::ReadWholeFile(f.posix), before);
    }
}

TEST(SdVideoEditorTest, RewriteNeedsUpdateModeAndAVideoStream) {
    AsfLayout layout;
    const TestFile f = WriteTestFile("a.asf", BuildAsf(layout));
    CSdVideoEditor editor;
    // The rewrite accepts the default layout in update mode, so this refusal comes from the mode
    // alone.
    ASSERT_EQ(editor.Open(f.windows.c_str(), SDVIDEO_MODE_READ), 0);
    EXPECT_EQ(editor.RewriteVideoObjectLayer(), SDVIDEO_E_WRITE);
    editor.Close();

    // The same editor is used again after Close; this time the mode is right and the video stream
    // is what is lacking.
    layout.video = false;
    const TestFile g = WriteTestFile("novideo.asf", BuildAsf(layout));
    ASSERT_EQ(editor.Open(g.windows.c_str(), SDVIDEO_MODE_UPDATE), 0);
    EXPECT_EQ(editor.RewriteVideoObjectLayer(), SDVIDEO_E_NO_VIDEO);
    editor.Close();
}

TEST(SdVideoEditorTest, OpenRefusals) {
    AsfLayout layout;
    const Bytes good = BuildAsf(layout);
    // The header's size field follows its 16-byte identifier. The data object starts at exactly
    // that offset, so flipping the byte at headerSize spoils the data object's identifier.
    const size_t headerSize = Get(good, 16, 8);

    Bytes notAsf = good;
    notAsf[0] ^= 0xFF;
    Bytes noData = good;
    noData[headerSize] ^= 0xFF;
    Bytes tailNotIndex = good;
    tailNotIndex[tailNotIndex.size() - 68] ^= 0xFF; // the simple index object's identifier
    Bytes shortTail = good;
    // With the 68-byte index cut off, the file ends with the data object. The 55 bytes added next
    // are one short of the 56-byte fixed part of a simple index object, so the tail is too small
    // to be tested as one.
    shortTail.resize(shortTail.size() - 68);
    Append(shortTail, Bytes(55, 0xEE)); // 55 bytes behind the data object are not looked at
    Bytes headerPastEnd = good;
    // This header would still end inside the file, but with 49 bytes behind it, one fewer than the
    // 50-byte fixed part of a data object.
    Put(headerPastEnd, 16, good.size() - 49, 8);
    Bytes subObjectPastHeader = good;
    // The first sub-object starts at 30, behind the header's fixed part. Given the size of the
    // whole header, it ends 30 bytes too far.
    Put(subObjectPastHeader, 30 + 16, headerSize, 8);
    Bytes countTooLarge = good;
    // The sub-objects run out long before this count is reached, and the walk has to end in a
    // refusal instead of going on into the data.
    Put(countTooLarge, 24, 0xFFFFFFFF, 4);
    Bytes tinyHeader = good;
    // One less than the 30 bytes of the header's fixed part.
    Put(tinyHeader, 16, 29, 8);

    struct Case {
        const char* name;
        Bytes contents;
        int mode;
        LONG expected;
    };
    const Case cases[] = {
        {"valid file for update", good, SDVIDEO_MODE_UPDATE, 0},
        {"valid file for reading", good, SDVIDEO_MODE_READ, 0},
        {"bad mode", good, 2, SDVIDEO_E_OPEN},
        {"79 bytes", Bytes(good.begin(), good.begin() + 79), SDVIDEO_MODE_UPDATE, SDVIDEO_E_LAYOUT},
        {"not an ASF header", notAsf, SDVIDEO_MODE_UPDATE, SDVIDEO_E_NOT_ASF},
        {"header size below its fixed part", tinyHeader, SDVIDEO_MODE_UPDATE, SDVIDEO_E_NOT_ASF},
        {"no data object after the header", noData, SDVIDEO_MODE_UPDATE, SDVIDEO_E_LAYOUT},
        {"bytes behind the data object are no simple index", tailNotIndex, SDVIDEO_MODE_UPDATE,
         SDVIDEO_E_LAYOUT},
        {"55 bytes behind the data object", shortTail, SDVIDEO_MODE_UPDATE, 0},
        {"header size reaching past the file", headerPastEnd, SDVIDEO_MODE_UPDATE, SDVIDEO_E_LAYOUT},
        {"sub-object reaching past the header", subObjectPastHeader, SDVIDEO_MODE_UPDATE, SDVIDEO_E_NOT_ASF},
        {"more sub-objects counted than present", countTooLarge, SDVIDEO_MODE_UPDATE, SDVIDEO_E_NOT_ASF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TestFile f = WriteTestFile("open.asf", c.contents);
        CSdVideoEditor editor;
        EXPECT_EQ(editor.Open(f.windows.c_str(), c.mode), c.expected);
        // Close is called after refused opens as well. The comparison then shows that opening for
        // update writes nothing by itself.
        editor.Close();
        EXPECT_EQ(vmtest::ReadWholeFile(f.posix), c.contents);
    }

    CSdVideoEditor editor;
    EXPECT_EQ(editor.Open("C:\\no such file.asf", SDVIDEO_MODE_READ), SDVIDEO_E_OPEN);
    const TestFile f = WriteTestFile("twice.asf", good);
    ASSERT_EQ(editor.Open(f.windows.c_str(), SDVIDEO_MODE_READ), 0);
    // The refused call leaves the first opening in force: Close still returns 0, and after it the
    // same editor can open the file again.
    EXPECT_EQ(editor.Open(f.windows.c_str(), SDVIDEO_MODE_READ), SDVIDEO_E_ALREADY_OPEN);
    EXPECT_EQ(editor.Close(), 0);
    EXPECT_EQ(editor.Open(f.windows.c_str(), SDVIDEO_MODE_READ), 0);
}

TEST(SdVideoEditorTest, MetadataObjectIsAddedLastWithRegistryValuesAndHeaderFieldsGrown) {
    const std::string keyName = TestKey();
    const char* const kKey = keyName.c_str();
    SetRegDword(kKey, "major_version", 3);
    SetRegDword(kKey, "minor_version", 7);
    SetRegDword(kKey, "sd_class", 0x1234);
    // The two blocks differ in length and content, so swapped lengths or swapped data would be
    // noticed.
    SetRegBinary(kKey, "user_data", {0xAA, 0xBB, 0xCC});
    SetRegBinary(kKey, "extra_data", {1, 2, 3, 4, 5, 6, 7, 8, 9});
    SetRegBinary(kKey, "other", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}); // other names are ignored
    // Value names have to match as a whole; a match by prefix would take this one for
    // major_version.
    SetRegBinary(kKey, "major_version_x", {9});

    AsfLayout layout;
    layout.extraObjects.push_back(Object(kOtherGuid, Bytes(10, 0x42))); // walked over
    const Bytes before = BuildAsf(layout);
    const TestFile f = WriteTestFile("meta.asf", before);
    // Starts nonzero so that the 0 expected below can come from nowhere but the rewrite.
    LONG rewrite = 1;
    ASSERT_EQ(EditInPlace(f, kKey, &rewrite), 0);
    EXPECT_EQ(rewrite, 0);

    const Bytes after = vmtest::ReadWholeFile(f.posix);
    // Fixed part, user data and extra data make 54 bytes. The file, the header's size field and
    // the file size in the file properties all have to grow by this same amount.
    const uint64_t objectSize = 42 + 3 + 9;
    ASSERT_EQ(after.size(), before.size() + objectSize);
    const uint64_t oldHeader = Get(before, 16, 8);
    EXPECT_EQ(Get(after, 16, 8), oldHeader + objectSize);
    EXPECT_EQ(Get(after, 24, 4), Get(before, 24, 4) + 1);
    // The file size stands 40 bytes into the file properties object, behind the identifier, the
    // object size and the file identifier (16 + 8 + 16).
    const size_t fp = FindObject(after, kFilePropsGuid);
    ASSERT_NE(fp, 0u);
    EXPECT_EQ(Get(after, fp + 40, 8), before.size() + objectSize);
    EXPECT_EQ(Get(after, fp + 40, 8), after.size());

    const std::vector<HeaderObject> objects = HeaderObjects(after);
    ASSERT_EQ(objects.size(), Get(after, 24, 4));
    EXPECT_EQ(objects.back().guid, kSdMetadataGuid);
    // Being last in the list is not enough: the object has to end exactly where the grown header
    // ends, because the data object is looked for at that offset.
    EXPECT_EQ(objects.back().offset + objects.back().size, oldHeader + objectSize);
    const SdObject sd = ReadSdObject(after);
    EXPECT_EQ(sd.size, objectSize);
    EXPECT_EQ(sd.major, 3u);
    EXPECT_EQ(sd.minor, 7u);
    EXPECT_EQ(sd.sdClass, 0x1234);
    EXPECT_EQ(sd.user, Bytes({0xAA, 0xBB, 0xCC}));
    EXPECT_EQ(sd.extra, Bytes({1, 2, 3, 4, 5, 6, 7, 8, 9}));

    // Everything behind the header is the old file's, unchanged; the layer rewrite is in the header.
    EXPECT_TRUE(std::equal(before.begin() + oldHeader, before.end(), after.begin() + oldHeader + objectSize));
    EXPECT_EQ(DecodeVol(VideoCodecData(after)).typeIndication, 1);
}

TEST(SdVideoEditorTest, DefaultsAndDerivedClassWhenTheKeyHoldsNothing) {
    const std::string keyName = TestKey();
    const char* const kKey = keyName.c_str();
    CreateRegKey(kKey); // an empty key, and below a key that does not exist
    struct Case {
        const char* key;
        uint32_t width, height, maxBitrate;
        bool video;
        uint16_t sdClass;
    };
    // The class comes from the picture size and, for 176x144 and the smaller sizes here, from the
    // maximum bit rate: 64000 still gives 17, 64001 gives 18. 352x288 gives 49 at a rate of 0 as
    // well as at 999999. Width and height are not interchangeable, as 144x176 gets 0xFFFF like the
    // oversized 640x480. Without a video stream the class is 0. A missing key and a null key
    // behave like the empty one.
    const Case cases[] = {
        {kKey, 176, 144, 64000, true, 17},
        {kKey, 176, 144, 64001, true, 18},
        {kKey, 160, 120, 64001, true, 18},
        {kKey, 128, 96, 0, true, 17},
        {kKey, 352, 288, 999999, true, 49},
        {kKey, 320, 240, 64001, true, 49},
        {kKey, 240, 176, 64001, true, 33},
        {kKey, 640, 480, 64000, true, 0xFFFF},
        {kKey, 144, 176, 64000, true, 0xFFFF},
        {kKey, 176, 144, 64000, false, 0},
        {"SOFTWARE\\VidmorphTest\\Missing", 176, 144, 100000, true, 18},
        {nullptr, 352, 288, 0, true, 49},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " at " +
                     std::to_string(c.maxBitrate));
        AsfLayout layout;
        layout.width = c.width;
        layout.height = c.height;
        layout.maxBitrate = c.maxBitrate;
        layout.video = c.video;
        const TestFile f = WriteTestFile("defaults.asf", BuildAsf(layout));
        CSdVideoEditor editor;
        ASSERT_EQ(editor.Open(f.windows.c_str(), SDVIDEO_MODE_UPDATE), 0);
        // No layer rewrite comes first here; the metadata step does not depend on it.
        ASSERT_EQ(editor.AddSdMetadata(nullptr, c.key), 0);
        editor.Close();
        const SdObject sd = ReadSdObject(vmtest::ReadWholeFile(f.posix));
        // The fixed part plus the five default user bytes checked below, with no extra data.
        EXPECT_EQ(sd.size, 42u + 5u);
        EXPECT_EQ(sd.major, 1u);
        EXPECT_EQ(sd.minor, 0u);
        EXPECT_EQ(sd.sdClass, c.sdClass);
        EXPECT_EQ(sd.user, Bytes({0x00, 0x80, 0x45, 0x00, 0x00}));
        EXPECT_TRUE(sd.extra.empty());
    }
}

TEST(SdVideoEditorTest, UserDataLongerThanFiveBytesFailsAndLeavesTheFileAlone) {
    const std::string keyName = TestKey();
    const char* const kKey = keyName.c_str();
    const Bytes before = BuildAsf(AsfLayout{});
    const TestFile f = WriteTestFile("user6.asf", before);
    // One byte over the limit. The value is refused as a whole and not cut down to five.
    SetRegBinary(kKey, "user_data", {1, 2, 3, 4, 5, 6});
    CSdVideoEditor editor;
    ASSERT_EQ(editor.Open(f.windows.c_str(), SDVIDEO_MODE_UPDATE), 0);
    EXPECT_EQ(editor.AddSdMetadata(nullptr, kKey), SDVIDEO_E_USER_DATA);
    editor.Close();
    EXPECT_EQ(vmtest::ReadWholeFile(f.posix), before);

    SetRegBinary(kKey, "user_data", {1, 2, 3, 4, 5});
    // The failed step leaves the editor usable after Close, and exactly five bytes are accepted.
    ASSERT_EQ(editor.Open(f.windows.c_str(), SDVIDEO_MODE_UPDATE), 0);
    EXPECT_EQ(editor.AddSdMetadata(nullptr, kKey), 0);
    editor.Close();
    EXPECT_EQ(ReadSdObject(vmtest::ReadWholeFile(f.posix)).user, Bytes({1, 2, 3, 4, 5}));
    // The temporary files of both runs are gone.
    EXPECT_EQ(TemporaryFiles(), 0);
}

TEST(SdVideoEditorTest, SecondRunFindsTheObjectAndFailsWithMinus8) {
    const std::string keyName = TestKey();
    const char* const kKey = keyName.c_str();
    const TestFile f = WriteTestFile("twice.asf", BuildAsf(AsfLayout{}));
    ASSERT_EQ(EditInPlace(f, kKey), 0);
    const Bytes once = vmtest::ReadWholeFile(f.posix);
    // Refusing here keeps the header from gaining another 47-byte object with every run.
    EXPECT_EQ(EditInPlace(f, kKey), SDVIDEO_E_ALREADY_PRESENT);
    // The second rewrite sets the same bits again; nothing else changes.
    EXPECT_EQ(vmtest::ReadWholeFile(f.posix), once);
}

TEST(SdVideoEditorTest, OutputPathGetsTheResultAndTheEditedFileStays) {
    const std::string keyName = TestKey();
    const char* const kKey = keyName.c_str();
    const Bytes before = BuildAsf(AsfLayout{});
    const TestFile f = WriteTestFile("source.asf", before);
    // The target already exists with three bytes, so the size check below also shows that it is
    // replaced and not appended to.
    const TestFile out = WriteTestFile("target.asf", Bytes{1, 2, 3});
    CSdVideoEditor editor;
    // Read mode is enough while the result goes to a separate file.
    ASSERT_EQ(editor.Open(f.windows.c_str(), SDVIDEO_MODE_READ), 0);
    EXPECT_EQ(editor.AddSdMetadata(nullptr, kKey), SDVIDEO_E_WRITE); // a temporary target needs update mode
    ASSERT_EQ(editor.AddSdMetadata(out.windows.c_str(), kKey), 0);
    editor.Close();
    EXPECT_EQ(vmtest::ReadWholeFile(f.posix), before);
    const Bytes result = vmtest::ReadWholeFile(out.posix);
    // 42 fixed bytes and 5 default user bytes, as no value has been set under the key so far.
    EXPECT_EQ(result.size(), before.size() + 47);
    EXPECT_EQ(HeaderObjects(result).back().guid, kSdMetadataGuid);

    // A target that cannot be created: in a missing folder, or the edited file itself (which must
    // not be emptied while it is being read).
    ASSERT_EQ(editor.Open(f.windows.c_str(), SDVIDEO_MODE_UPDATE), 0);
    EXPECT_EQ(editor.AddSdMetadata("C:\\no such folder\\target.asf", kKey), SDVIDEO_E_OPEN);
    EXPECT_EQ(editor.AddSdMetadata(f.windows.c_str(), kKey), SDVIDEO_E_OPEN);
    editor.Close();
    EXPECT_EQ(vmtest::ReadWholeFile(f.posix), before);

    // Without file properties nothing can be written.
    Bytes noFileProps = before;
    // These 16 bytes are the first sub-object's identifier. Overwriting them hides the file
    // properties, while the size behind them stays intact, so the header can still be walked and
    // Open succeeds.
    std::fill(noFileProps.begin() + 30, noFileProps.begin() + 46, 0x5A);
    const TestFile g = WriteTestFile("nofp.asf", noFileProps);
    // With a class given in the registry none has to be derived, so the step gets far enough to
    // miss the file properties when writing. Without this value it stops earlier with
    // SDVIDEO_E_LAYOUT, as the second half shows.
    SetRegDword(kKey, "sd_class", 17);
    ASSERT_EQ(editor.Open(g.windows.c_str(), SDVIDEO_MODE_READ), 0);
    EXPECT_EQ(editor.AddSdMetadata(out.windows.c_str(), kKey), SDVIDEO_E_NO_HEADER_OBJECTS);
    editor.Close();
    // ... and without them no class can be derived.
    HKEY h = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, KEY_ALL_ACCESS, &h), ERROR_SUCCESS);
    RegDeleteValueA(h, "sd_class");
    RegCloseKey(h);
    ASSERT_EQ(editor.Open(g.windows.c_str(), SDVIDEO_MODE_READ), 0);
    EXPECT_EQ(editor.AddSdMetadata(out.windows.c_str(), kKey), SDVIDEO_E_LAYOUT);
    editor.Close();
}

TEST(SdVideoEditorTest, PostProcessingSequenceReportsAsTheJobDoes) {
    const std::string keyName = TestKey();
    const char* const kKey = keyName.c_str();
    struct Case {
        const char* name;
        Bytes codecData;
        DWORD audioCodec;
        bool userDataTooLong;
        LONG reported; // 0: nothing reported
        bool metadataAdded;
        int typeIndication;
    };
    // The reported number is both the return value and the value handed to the callback. A refused
    // layer ends the sequence before the metadata step, unlike in EditInPlace. A failed metadata
    // step is reported as 100 in place of the editor's own code, and the layer rewritten before it
    // stays in the file with type 1. The -1 in the last column is what DecodeVol gives when it
    // finds no layer.
    const Case cases[] = {
        {"G.726 output", FullVolCodecData(), 69, false, 0, true, 1},
        {"other sound: no metadata", FullVolCodecData(), 353, false, 0, false, 1},
        {"layer not as expected",
         {0x00, 0x00, 0x01, 0xB3, 0, 0, 0, 0, 0, 0, 0, 0},
         69,
         false,
         SDVIDEO_E_NOT_VOL,
         false,
         -1},
        {"metadata step fails", BareVolCodecData(), 69, true, 100, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one key, so each sets the value anew. Six bytes exceed the limit of five
        // and make the metadata step fail on demand.
        if (c.userDataTooLong)
            SetRegBinary(kKey, "user_data", Bytes(6, 1));
        else
            SetRegBinary(kKey, "user_data", Bytes(2, 1));
        AsfLayout layout;
        layout.codecData = c.codecData;
        const TestFile f = WriteTestFile("post.asf", BuildAsf(layout));
        Report report;
        EXPECT_EQ(RunSdVideoPostProcessing(f.windows.c_str(), kKey, c.audioCodec, RecordReport, &report),
                  c.reported);
        if (c.reported != 0) {
            EXPECT_EQ(report.calls, 1);
            EXPECT_EQ(report.status, -1);
            EXPECT_EQ(report.value, c.reported);
        } else {
            // Success is silent: the callback is not called at all.
            EXPECT_EQ(report.calls, 0);
        }
        const Bytes after = vmtest::ReadWholeFile(f.posix);
        EXPECT_EQ(FindObject(after, kSdMetadataGuid) != 0, c.metadataAdded);
        EXPECT_EQ(DecodeVol(VideoCodecData(after)).typeIndication, c.typeIndication);
    }

    // A file that does not open is a failure, reported with the open result.
    Report report;
    EXPECT_EQ(RunSdVideoPostProcessing("C:\\missing.asf", kKey, 69, RecordReport, &report), SDVIDEO_E_OPEN);
    // Zero bytes are no ASF identifier either, yet the result is SDVIDEO_E_LAYOUT, so the length
    // is judged first. 79 is one short of a 30-byte header and a 50-byte data object.
    const TestFile shortFile = WriteTestFile("short.asf", Bytes(79, 0));
    EXPECT_EQ(RunSdVideoPostProcessing(shortFile.windows.c_str(), kKey, 69, RecordReport, &report),
              SDVIDEO_E_LAYOUT);
    EXPECT_EQ(report.calls, 2);
    EXPECT_EQ(report.value, SDVIDEO_E_LAYOUT);
    // Cleared so that the count checked at the end covers just the two runs that follow.
    report = Report{};

    // A second run fails at the metadata step.
    SetRegBinary(kKey, "user_data", Bytes(2, 1));
    const TestFile f = WriteTestFile("again.asf", BuildAsf(AsfLayout{}));
    EXPECT_EQ(RunSdVideoPostProcessing(f.windows.c_str(), kKey, 69, RecordReport, &report), 0);
    EXPECT_EQ(RunSdVideoPostProcessing(f.windows.c_str(), kKey, 69, RecordReport, &report), 100);
    EXPECT_EQ(report.calls, 1);
}
