// The compression profiles read from a real prefix registry: the shipped profiles, the filters and
// the lookups the dialog makes.
#include "CCompressRunner.h"
#include "ShrinkpadProfiles.h"
#include "support/fixtures.h"
#include "sysprobe/Sysprobe.h"
#include "utilex/CcustomReg.h"
#include "win32/registry.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

namespace {

// The lookup tests drop the first 19 characters of this path, which are the hive name and its
// backslash, because FindProfileKey reports keys relative to the hive.
const char kRoot[] = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvane\\Lumacore\\Encod\\Mp4Cnv";

// A failed assertion leaves only this helper, so the calling test goes on and fails in its own
// checks. Later imports add to or change what earlier ones put in the registry.
void ImportReg(const std::string& body) {
    std::string text = "Windows Registry Editor Version 5.00\r\n\r\n" + body;
    std::string path = vmtest::ScratchDir() + "/import.reg";
    vmtest::WriteWholeFile(path, text.data(), text.size());
    ASSERT_EQ(win32::RegImportFile(path), LONG(ERROR_SUCCESS));
}

// A profile key with NAME, FORMAT and the given extra profile values, and complete levels.
std::string Profile(const std::string& key, const std::string& name, const std::string& format,
                    const std::string& extra = "\"MULTICPU\"=dword:00000001\r\n",
                    std::initializer_list<const char*> levels = {"HIGH", "NORMAL", "LOW"},
                    const std::string& videoCodec = "MP4S") {
    std::string k = std::string(kRoot) + "\\" + key;
    std::string s = "[" + k + "]\r\n\"NAME\"=\"" + name + "\"\r\n\"FORMAT\"=\"" + format +
                    "\"\r\n\"EXTENSION\"=\"asf\"\r\n" + extra + "\r\n";
    // FPS is the one-based position of the level in the list, so a loaded fps tells which level
    // was read: 2 is NORMAL with the default list but LOW with {"HIGH", "LOW"}. The number is
    // pasted in as the last hex digit, which limits a profile to nine levels.
    int n = 1;
    for (const char* level : levels) {
        s += "[" + k + "\\" + level +
             "\\AUDIO]\r\n\"CODEC\"=dword:00000045\r\n\"BITRATE\"=dword:00007d00\r\n"
             "\"BITNUM\"=dword:00000010\r\n\"CHANNEL\"=dword:00000001\r\n\"SAMPLERATE\"=dword:00001f40\r\n"
             "\"OPTION\"=dword:00000000\r\n\r\n";
        s += "[" + k + "\\" + level + "\\VIDEO]\r\n\"CODEC\"=\"" + videoCodec +
             "\"\r\n\"BITRATE\"=dword:0005dc00\r\n\"FPS\"=dword:0000000" + std::to_string(n++) +
             "\r\n\"HEIGHT\"=dword:000000f0\r\n\"WIDTH\"=dword:00000140\r\n\"QUALITY\"=dword:0000004b\r\n"
             "\"SECPERKEY\"=dword:00000003\r\n\"OPTION\"=dword:00000000\r\n\r\n";
    }
    return s;
}

// Formats are appended to the caller's vector without clearing it first, in the same order as the
// returned names, so equal indexes belong to the same profile.
std::vector<std::string> Names(CCompressRunner& runner, std::vector<std::string>* formats = nullptr) {
    CStringList f, n;
    int count = runner.EnumProfiles(&f, &n);
    EXPECT_EQ(count, n.GetCount());
    std::vector<std::string> out;
    for (POSITION p = n.GetHeadPosition(); p;)
        out.push_back(n.GetNext(p).Str());
    if (formats)
        for (POSITION p = f.GetHeadPosition(); p;)
            formats->push_back(f.GetNext(p).Str());
    return out;
}

// Pid 0 means the calling thread, and the new mask stays in force after the test ends. Tests that
// depend on the processor count therefore set it themselves.
void RunOnCpus(int count) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int i = 0; i < count; ++i)
        CPU_SET(i, &set);
    ASSERT_EQ(sched_setaffinity(0, sizeof(set), &set), 0);
}

TEST(Profiles, CheckWMFVersionComparesPartByPart) {
    struct Case {
        const char* required;
        WORD installed[4];
        bool offered;
    } cases[] = {
        {"9.*.*.*", {9, 0, 0, 3250}, true},     {"9.*.*.*", {9, 5, 1, 1}, true},
        {"9.*.*.*", {8, 0, 0, 0}, true},        {"9.*.*.*", {10, 0, 0, 0}, false},
        {"9.0.0.2980", {9, 0, 0, 3250}, false}, {"9.0.0.2980", {9, 0, 0, 2980}, true},
        {"9.1.0.0", {9, 0, 5, 0}, true},        {"", {10, 0, 0, 0}, true},
        {"70000.0.0.0", {9, 0, 0, 0}, true},    {"9", {9, 3, 0, 0}, true}, // missing parts count as "*"
        {"abc.0.0.0", {9, 0, 0, 0}, false},     {"1.2.9.0.0.0", {1, 0, 0, 0}, true},
    };
    CCompressRunner runner;
    for (const Case& c : cases) {
        runner.SetInstalledVersion(c.installed[0], c.installed[1], c.installed[2], c.installed[3]);
        // The check gets a mutable copy, so the literal in the table stays intact for the failure
        // message.
        std::string scratch = c.required;
        EXPECT_EQ(runner.CheckWMFVersion(scratch.data()) != 0, c.offered) << c.required;
    }
}

TEST(Profiles, ShippedProfilesListLoadAndAgreeWithTheFile) {
    ASSERT_EQ(win32::RegImportFile(std::string(VM_SOURCE_DIR) + "/data/profiles.reg"), LONG(ERROR_SUCCESS));
    CCompressRunner runner;
    std::vector<std::string> formats;
    std::vector<std::string> names = Names(runner, &formats);
    ASSERT_EQ(names.size(), 4u);
    ASSERT_EQ(formats.size(), 4u);

    _VIDMORPH_AUDIO_PARAMS audio;
    _VIDMORPH_VIDEO_PARAMS video;
    ASSERT_TRUE(shrinkpad::LoadParameter(runner, "SD-Video 320x240", 1, audio, video));
    EXPECT_EQ(audio.codec, 69u);
    EXPECT_EQ(audio.bitrate, 24000u);
    EXPECT_EQ(audio.sampleRate, 8000u);
    EXPECT_EQ(audio.channels, 1u);
    EXPECT_EQ(audio.bitsPerSample, 16u);
    // The four characters "MP4S" packed with the first in the lowest byte: 4D 50 34 53 in memory
    // reads as 0x5334504D.
    EXPECT_EQ(video.codec, 0x5334504Du);
    EXPECT_EQ(video.bitrate, 384000u);
    EXPECT_EQ(video.fps, 15u);
    EXPECT_EQ(video.width, 320u);
    EXPECT_EQ(video.height, 240u);
    EXPECT_EQ(video.quality, 75u);
    EXPECT_EQ(video.secPerKey, 3u);
    EXPECT_EQ(video.reserved1, 0u);

    EXPECT_EQ(shrinkpad::GetFormatType(runner, "SD-Video 320x240"), FORMAT_SDVIDEO);
    EXPECT_EQ(shrinkpad::GetFormatType(runner, "WMV 320x240"), FORMAT_WMV);
    EXPECT_EQ(shrinkpad::GetFormatType(runner, "no such profile"), -1);
    // Room for three characters and the terminator. The old content shows that a successful call
    // really replaces the text.
    char ext[4] = "xyz";
    EXPECT_TRUE(runner.GetExtension("SD-Video 320x240", "SD-VIDEO", ext));
    EXPECT_STREQ(ext, "asf");

    char name[128];
    struct Default {
        int type;
        const char* name;
    } defaults[] = {{1, "WMV 320x240"},
                    {2, "WMV 320x240"},
                    {20, "SD-Video 320x240"},
                    {33, "SD-Video 320x240"},
                    {34, "WMV 320x240"}};
    for (const Default& d : defaults) {
        ASSERT_TRUE(runner.GetDefaultProfileName(d.type, name)) << d.type;
        EXPECT_STREQ(name, d.name);
    }
    // A type without a default has to be reported as a failure, not answered with a fallback
    // profile.
    EXPECT_FALSE(runner.GetDefaultProfileName(5, name));
    EXPECT_EQ(shrinkpad::DefaultProfileName("AVI"), "WMV 320x240");

    // The shared listing gives the same profiles, every level usable.
    auto list = shrinkpad::ListProfiles(runner);
    // This has to be an assertion that stops the test, because the lines below index both the list
    // and the four names.
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0].key, "SD_176x144"); // subkeys enumerate in alphabetical order
    EXPECT_EQ(list[0].formatType, FORMAT_SDVIDEO);
    for (size_t i = 0; i < list.size(); ++i) {
        EXPECT_EQ(list[i].name, names[i]);
        EXPECT_EQ(list[i].format, formats[i]);
        EXPECT_FALSE(list[i].extension.empty());
        for (const auto& level : list[i].levels)
            EXPECT_TRUE(level.usable) << list[i].name;
    }
}

TEST(Profiles, FiltersOfProcessorsAndVersion) {
    // On a single-processor machine a mask for two would still leave only one in use, so the first
    // expected list below could not come out.
    if (sysconf(_SC_NPROCESSORS_ONLN) < 2)
        GTEST_SKIP() << "needs two processors";
    // Each profile meets the filters differently: the first lacks MULTICPU, the third accepts
    // nothing newer than version 8, the fourth accepts any version 9, and the last is to have no
    // FORMAT.
    ImportReg(
        Profile("a_single", "Single CPU", "WMV", "") +
        Profile("b_multi", "Multi CPU", "WMV", "\"MULTICPU\"=dword:00000001\r\n") +
        Profile("c_old", "Old runtime", "WMV",
                "\"MULTICPU\"=dword:00000001\r\n\"WMFVERSION\"=\"8.*.*.*\"\r\n") +
        Profile("d_nine", "Nine", "WMV", "\"MULTICPU\"=dword:00000001\r\n\"WMFVERSION\"=\"9.*.*.*\"\r\n") +
        Profile("e_noformat", "No format", "", "\"MULTICPU\"=dword:00000001\r\n"));
    // In a .reg file "=-" deletes a value. Profile writes an empty FORMAT, so this second import
    // is what turns it from empty into missing.
    ImportReg(std::string("[") + kRoot + "\\e_noformat]\r\n\"FORMAT\"=-\r\n\r\n");
    CCompressRunner runner;
    runner.SetInstalledVersion(9, 0, 0, 3250);
    RunOnCpus(2);
    EXPECT_EQ(Names(runner), (std::vector<std::string>{"Multi CPU", "Nine"}));
    // The same runner must now list the single-processor profile too, so the count cannot be fixed
    // when the runner is built.
    RunOnCpus(1);
    EXPECT_EQ(Names(runner), (std::vector<std::string>{"Single CPU", "Multi CPU", "Nine"}));
}

TEST(Profiles, LookupsByNameFormatAndLevel) {
    // The last two profiles have no MULTICPU value, which hides them from the listing when more
    // than one processor is in use.
    RunOnCpus(1);
    ImportReg(Profile("a_first", "Same", "SD-VIDEO") + Profile("b_second", "Same", "WMV") +
              Profile("c_lower", "Lower", "wmv") +
              Profile("d_nonormal", "No normal", "WMV", "", {"HIGH", "LOW"}) +
              Profile("e_mpeg4", "Five letters", "WMV", "", {"HIGH"}, "MPEG4"));
    CCompressRunner runner;
    _VIDMORPH_AUDIO_PARAMS audio;
    _VIDMORPH_VIDEO_PARAMS video;

    // The first of two profiles with the same NAME wins.
    EXPECT_EQ(shrinkpad::GetFormatType(runner, "Same"), FORMAT_SDVIDEO);
    char key[256];
    // NAME alone is ambiguous here, so the format selects the second profile.
    ASSERT_TRUE(runner.FindProfileKey("Same", "WMV", LEVEL_LOW, key));
    EXPECT_EQ(std::string(key), std::string(kRoot).substr(19) + "\\b_second\\LOW");
    // An unknown level is not an error: the key is still found, and the path ends in a backslash
    // with no level name after it.
    ASSERT_TRUE(runner.FindProfileKey("Same", "SD-VIDEO", 99, key));
    EXPECT_EQ(std::string(key), std::string(kRoot).substr(19) + "\\a_first\\");
    // Format matching is case-sensitive in this lookup.
    EXPECT_FALSE(runner.FindProfileKey("Same", "sd-video", LEVEL_HIGH, key));

    // A lower-case FORMAT is listed, classified and loaded, but its extension is not found.
    EXPECT_EQ(shrinkpad::GetFormatType(runner, "Lower"), FORMAT_WMV);
    EXPECT_TRUE(shrinkpad::LoadParameter(runner, "Lower", 2, audio, video));
    char ext[4];
    // The buffer is uninitialised, so the empty string expected next must have been written by the
    // failing call itself.
    EXPECT_FALSE(runner.GetExtension("Lower", "WMV", ext));
    EXPECT_STREQ(ext, "");

    // Level index 1 is NORMAL.
    ASSERT_TRUE(shrinkpad::LoadParameter(runner, "Same", 1, audio, video));
    EXPECT_EQ(video.fps, 2u);
    // The previous load left fps at 2, so the zero checked below shows that a failed load does not
    // leave old values behind.
    EXPECT_FALSE(shrinkpad::LoadParameter(runner, "No normal", 1, audio, video));
    EXPECT_EQ(video.fps, 0u); // records start zeroed
    EXPECT_TRUE(shrinkpad::LoadParameter(runner, "No normal", 0, audio, video));
    // Indexes 0 to 2 are HIGH, NORMAL and LOW, so 3 is out of range.
    EXPECT_FALSE(shrinkpad::LoadParameter(runner, "No normal", 3, audio, video));

    // A codec text that is not four characters gives 0.
    ASSERT_TRUE(shrinkpad::LoadParameter(runner, "Five letters", 0, audio, video));
    EXPECT_EQ(video.codec, 0u);
    EXPECT_EQ(video.bitrate, 384000u);
}

TEST(Profiles, MissingValuesAndMissingRoot) {
    RunOnCpus(1);
    CCompressRunner runner;
    CStringList formats, names;
    formats.AddTail("stale");
    // Nothing has been imported in this test yet, so the root key is absent. The result must be 0
    // and the stale entry must be gone, which also means profiles from other tests must not be
    // present.
    EXPECT_EQ(runner.EnumProfiles(&formats, &names), 0);
    EXPECT_EQ(formats.GetCount(), 0);

    ImportReg(Profile("a", "Partial", "WMV"));
    // Two edits in one import: QUALITY is removed from the HIGH level only, and the extension
    // becomes four letters long.
    ImportReg(std::string("[") + kRoot + "\\a\\HIGH\\VIDEO]\r\n\"QUALITY\"=-\r\n\r\n[" + kRoot +
              "\\a]\r\n\"EXTENSION\"=\"mpeg\"\r\n\r\n");
    _VIDMORPH_AUDIO_PARAMS audio;
    _VIDMORPH_VIDEO_PARAMS video{};
    char key[256];
    ASSERT_TRUE(runner.FindProfileKey("Partial", "WMV", LEVEL_HIGH, key));
    // The values are read one after another straight into the record, and reading stops at the
    // missing QUALITY. Width comes before it and is filled in, while secPerKey comes after it and
    // keeps the zero from the initialiser.
    EXPECT_FALSE(runner.LoadVideoParam(key, &video));
    EXPECT_EQ(video.width, 320u); // read before the missing value
    EXPECT_EQ(video.secPerKey, 0u);
    EXPECT_TRUE(runner.LoadAudioParam(key, &audio));
    // One missing video value makes the whole level fail, although its audio part loads. The
    // NORMAL level is untouched and still works.
    EXPECT_FALSE(shrinkpad::LoadParameter(runner, "Partial", 0, audio, video));
    EXPECT_TRUE(shrinkpad::LoadParameter(runner, "Partial", 1, audio, video));
    // An extension longer than three characters is refused rather than cut.
    char ext[4];
    EXPECT_FALSE(runner.GetExtension("Partial", "WMV", ext));
}

TEST(Profiles, InstalledVersionAndSwitchesComeFromTheHost) {
    CCompressRunner plain;
    // Without a WMFVersion value in the registry the built-in version applies. The second runner
    // is created after the import, so it has to report the imported one.
    EXPECT_EQ(plain.GetInstalledVersion()[0], sysprobe::kBuiltInWMFVersion.wMajor);
    ImportReg("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvane\\Lumacore\\Sysprobe]\r\n\"WMFVersion\"=\"10.0.0."
              "3802\"\r\n\r\n");
    CCompressRunner runner;
    EXPECT_EQ(runner.GetInstalledVersion()[0], 10);
    EXPECT_EQ(runner.GetInstalledVersion()[3], 3802);

    // A switch that was never stored counts as on, and turning one off must not affect the other.
    EXPECT_TRUE(CcustomReg::IsAviToAsf());
    EXPECT_TRUE(CcustomReg::SetSwitch("AviToAsf", FALSE));
    EXPECT_FALSE(CcustomReg::IsAviToAsf());
    EXPECT_TRUE(CcustomReg::IsWmvReEnc());
}

} // namespace
