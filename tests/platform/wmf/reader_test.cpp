// The reader: stream description, output formats, delivery paced by the user clock, compressed stream
// samples, and damaged files.
#include "reader_test_util.h"

#include <thread>

using namespace wmftest;

namespace {

// Both pointers hold a reference to one reader, so it lives until both are gone. An output number
// of ~0u means that no such output was found, or that the open failed.
struct Opened {
    ComPtr<IWMReader> reader;
    ComPtr<IWMReaderAdvanced> advanced;
    DWORD picture = ~0u, sound = ~0u;
};

// Opens a file and returns once WMT_OPENED has arrived or the wait timed out. A failed open
// doesn't fail the test here: the caller has to check `ResultOf(WMT_OPENED)`. The callback isn't
// reference counted, so it must be declared before the Opened, which then releases the reader
// first.
Opened Open(const std::string& path, RecordingCallback* cb, bool userClock = true) {
    Opened o;
    EXPECT_EQ(S_OK, WMCreateReader(nullptr, 0, &o.reader));
    EXPECT_EQ(S_OK, o.reader.As(IID_IWMReaderAdvanced, std::addressof(o.advanced)));
    // The clock fields are set before the open because OnStatus and OnTime later read `advanced`
    // on the delivery thread without taking the lock.
    if (userClock) {
        EXPECT_EQ(S_OK, o.advanced->SetUserProvidedClock(TRUE));
        cb->advanced = o.advanced.Get();
        cb->clockDriven = true;
    }
    EXPECT_EQ(S_OK, o.reader->Open(WinPath(path).c_str(), cb, nullptr));
    EXPECT_TRUE(cb->WaitFor(WMT_OPENED));
    // ResultOf gives E_UNEXPECTED when no status came, so a time-out leaves here too, with both
    // output numbers still ~0u.
    if (FAILED(cb->ResultOf(WMT_OPENED)))
        return o;
    DWORD count = 0;
    EXPECT_EQ(S_OK, o.reader->GetOutputCount(&count));
    for (DWORD i = 0; i < count; ++i) {
        ComPtr<IWMOutputMediaProps> props;
        EXPECT_EQ(S_OK, o.reader->GetOutputProps(i, &props));
        // Whatever isn't video is taken as sound, and of two outputs of one kind the later number
        // is kept.
        GUID type;
        props->GetType(&type);
        (type == WMMEDIATYPE_Video ? o.picture : o.sound) = i;
    }
    return o;
}

// Changes only the two size fields and hands the rest of the format back as it came. A negative
// height asks for a top-down picture, as usual for a DIB. A failed ASSERT leaves only this helper,
// and the calling test goes on.
void SetPicture(IWMReader* reader, DWORD output, LONG w, LONG h) {
    ComPtr<IWMOutputMediaProps> props;
    ASSERT_EQ(S_OK, reader->GetOutputProps(output, &props));
    // `type` points into `buffer`, so the buffer has to stay alive until SetType has used it.
    std::vector<BYTE> buffer = GetType(props.Get());
    auto* type = reinterpret_cast<WM_MEDIA_TYPE*>(buffer.data());
    auto* vih = reinterpret_cast<VIDEOINFOHEADER*>(type->pbFormat);
    vih->bmiHeader.biWidth = w;
    vih->bmiHeader.biHeight = h;
    SetType(props.Get(), type);
    ASSERT_EQ(S_OK, reader->SetOutputProps(output, props.Get()));
}

// Works like SetPicture: read the current format, alter it, set it again. It has to run after the
// open and before Start for the new format to cover the whole delivery.
void SetSound(IWMReader* reader, DWORD output, DWORD rate, WORD channels, WORD bits) {
    ComPtr<IWMOutputMediaProps> props;
    ASSERT_EQ(S_OK, reader->GetOutputProps(output, &props));
    std::vector<BYTE> buffer = GetType(props.Get());
    auto* type = reinterpret_cast<WM_MEDIA_TYPE*>(buffer.data());
    auto* wfx = reinterpret_cast<WAVEFORMATEX*>(type->pbFormat);
    wfx->nSamplesPerSec = rate;
    wfx->nChannels = channels;
    wfx->wBitsPerSample = bits;
    // The two derived fields must agree with the three above: 1 channel of 16 bits at 8000 Hz
    // gives 2 bytes a block and 16000 bytes a second.
    wfx->nBlockAlign = static_cast<WORD>(channels * bits / 8);
    wfx->nAvgBytesPerSec = wfx->nBlockAlign * rate;
    SetType(props.Get(), type);
    ASSERT_EQ(S_OK, reader->SetOutputProps(output, props.Get()));
}

TEST(ReaderTest, DescribesStreamsThroughItsProfile) {
    RecordingCallback cb;
    // Nothing is started here, so no clock is needed.
    Opened o = Open(Wmv2Fixture(), &cb, false);
    ASSERT_EQ(S_OK, cb.ResultOf(WMT_OPENED));
    ASSERT_NE(~0u, o.picture);
    ASSERT_NE(~0u, o.sound);

    ComPtr<IWMProfile> profile;
    ASSERT_EQ(S_OK, o.reader.As(IID_IWMProfile, std::addressof(profile)));
    DWORD streams = 0;
    ASSERT_EQ(S_OK, profile->GetStreamCount(&streams));
    ASSERT_EQ(2u, streams);
    bool sawVideo = false, sawAudio = false;
    for (DWORD i = 0; i < streams; ++i) {
        ComPtr<IWMStreamConfig> config;
        ASSERT_EQ(S_OK, profile->GetStream(i, &config));
        std::vector<BYTE> buffer = GetType(config.Get());
        auto* type = reinterpret_cast<WM_MEDIA_TYPE*>(buffer.data());
        if (type->majortype == WMMEDIATYPE_Video) {
            sawVideo = true;
            EXPECT_EQ(WMMEDIASUBTYPE_WMV2, type->subtype);
            EXPECT_EQ(320, reinterpret_cast<VIDEOINFOHEADER*>(type->pbFormat)->bmiHeader.biWidth);
        } else {
            sawAudio = true;
            EXPECT_EQ(WMMEDIASUBTYPE_WMAudioV8, type->subtype);
            auto* wfx = reinterpret_cast<WAVEFORMATEX*>(type->pbFormat);
            // The integer division drops what is below a whole kbit: 4000 to 4124 bytes a second
            // all come out as 32000, so a slightly uneven stated rate still passes.
            EXPECT_EQ(32000u, wfx->nAvgBytesPerSec * 8 / 1000 * 1000);
            EXPECT_EQ(22050u, wfx->nSamplesPerSec);
        }
    }
    EXPECT_TRUE(sawVideo && sawAudio);

    // Default outputs: RGB24 at the picture's size, 16-bit PCM at the sound's rate.
    ComPtr<IWMOutputMediaProps> current;
    ASSERT_EQ(S_OK, o.reader->GetOutputProps(o.picture, &current));
    std::vector<BYTE> picture = GetType(current.Get());
    auto* pt = reinterpret_cast<WM_MEDIA_TYPE*>(picture.data());
    EXPECT_EQ(WMMEDIASUBTYPE_RGB24, pt->subtype);
    // The height is positive, so the default picture is bottom-up.
    EXPECT_EQ(240, reinterpret_cast<VIDEOINFOHEADER*>(pt->pbFormat)->bmiHeader.biHeight);

    // Formats the reader cannot deliver are refused.
    ComPtr<IWMOutputMediaProps> props;
    ASSERT_EQ(S_OK, o.reader->GetOutputProps(o.picture, &props));
    // `pt` is the default type read above with only its subtype changed. The props object takes
    // it, and the refusal is expected from SetOutputProps.
    pt->subtype = WMMEDIASUBTYPE_I420;
    ASSERT_EQ(S_OK, props->SetMediaType(pt));
    EXPECT_EQ(NS_E_INVALID_OUTPUT_FORMAT, o.reader->SetOutputProps(o.picture, props.Get()));

    ASSERT_EQ(S_OK, o.reader->Close());
    EXPECT_TRUE(cb.WaitFor(WMT_CLOSED));
}

// The output queries answer only for an opened file and an output it has.
TEST(ReaderTest, OutputQueriesNeedAnOpenedFileAndAnOutputItHas) {
    // Returns the four results in the order of the calls, so one comparison checks them together.
    // The values the queries fill in are dropped.
    auto queries = [](IWMReader* reader, IWMReaderAdvanced* advanced, DWORD n) {
        DWORD count = 0, max = 0;
        ComPtr<IWMOutputMediaProps> props, format;
        return std::vector<HRESULT>{
            reader->GetOutputFormatCount(n, &count), advanced->GetMaxOutputSampleSize(n, &max),
            reader->GetOutputProps(n, &props), reader->GetOutputFormat(n, 0, &format)};
    };
    const HRESULT notOpen = NS_E_INVALID_REQUEST, noOutput = E_INVALIDARG;
    ComPtr<IWMReader> idle;
    ComPtr<IWMReaderAdvanced> idleAdvanced;
    ASSERT_EQ(S_OK, WMCreateReader(nullptr, 0, &idle));
    ASSERT_EQ(S_OK, idle.As(IID_IWMReaderAdvanced, std::addressof(idleAdvanced)));
    EXPECT_EQ(queries(idle.Get(), idleAdvanced.Get(), 0), std::vector<HRESULT>(4, notOpen));

    RecordingCallback cb;
    Opened o = Open(Wmv2Fixture(), &cb, false);
    ASSERT_EQ(S_OK, cb.ResultOf(WMT_OPENED));
    EXPECT_EQ(queries(o.reader.Get(), o.advanced.Get(), o.picture), std::vector<HRESULT>(4, S_OK));
    // The file has outputs 0 and 1, so 2 is the first number out of range.
    EXPECT_EQ(queries(o.reader.Get(), o.advanced.Get(), 2), std::vector<HRESULT>(4, noOutput));
    DWORD count = 0;
    ASSERT_EQ(S_OK, o.reader->GetOutputFormatCount(o.sound, &count));
    EXPECT_EQ(1u, count);
    ASSERT_EQ(S_OK, o.reader->Close());
    EXPECT_TRUE(cb.WaitFor(WMT_CLOSED));
}

// The clock is moved by the callback and not by real time: WMT_STARTED makes the first step and
// OnTime the following ones. The two seconds of the file therefore pass as fast as the reader asks
// for the next time.
TEST(ReaderTest, DeliversConvertedSamplesPacedByTheUserClock) {
    RecordingCallback cb;
    Opened o = Open(Wmv2Fixture(), &cb);
    ASSERT_EQ(S_OK, cb.ResultOf(WMT_OPENED));
    SetPicture(o.reader.Get(), o.picture, 160, 120);
    SetSound(o.reader.Get(), o.sound, 8000, 1, 16);
    ASSERT_EQ(S_OK, o.reader->Start(0, 0, 1.0f, nullptr));
    ASSERT_TRUE(cb.WaitFor(WMT_EOF));

    std::vector<RecordingCallback::Sample> pictures = cb.SamplesOf(o.picture);
    // 2 s at 30 pictures a second. The last pictures must have come out before WMT_EOF.
    ASSERT_EQ(60u, pictures.size());
    for (size_t i = 0; i < pictures.size(); ++i) {
        // A row is 160 * 3 = 480 bytes, already a multiple of four, so no padding is added and a
        // picture has 57600 bytes.
        EXPECT_EQ(160u * 3 * 120, pictures[i].length);
        if (i) {
            // ASF keeps times in whole milliseconds, so pictures 33.3 ms apart are spaced 33 or 34
            // ms: 330000 or 340000 units against 333333. Times that run backwards wrap to a huge
            // unsigned difference and fail.
            EXPECT_NEAR(333333.0, static_cast<double>(pictures[i].time - pictures[i - 1].time), 10001.0);
        }
    }
    uint64_t soundBytes = 0;
    for (const auto& s : cb.SamplesOf(o.sound))
        soundBytes += s.length;
    // At 16000 bytes a second the quotient is the length in seconds, and 0.1 allows 1600 bytes
    // either way.
    EXPECT_NEAR(2.0, soundBytes / 16000.0, 0.1);
    EXPECT_FALSE(cb.aheadOfClock);
    // Two seconds in 50 ms steps take about 40 steps. Far fewer calls would mean that the delivery
    // didn't wait for the clock.
    EXPECT_GT(cb.timeCalls, 30);

    ASSERT_EQ(S_OK, o.reader->Stop());
    EXPECT_TRUE(cb.WaitFor(WMT_STOPPED));
    ASSERT_EQ(S_OK, o.reader->Close());
    EXPECT_TRUE(cb.WaitFor(WMT_CLOSED));
    // The whole list is compared, so a repeated or additional status fails as well as a wrong
    // order.
    std::vector<WMT_STATUS> expected = {WMT_OPENED, WMT_STARTED, WMT_EOF, WMT_STOPPED, WMT_CLOSED};
    EXPECT_EQ(expected, cb.statuses);
    // Statuses and samples all come from the reader's own delivery thread, never the caller's.
    ASSERT_EQ(1u, cb.threads.size());
    EXPECT_NE(std::this_thread::get_id(), cb.threads.front());
}

// Pictures are converted when first read: one kept unread until the reader is closed and released
// still reads back as the same picture as one read at once.
TEST(ReaderTest, PicturesReadAfterTheReaderIsGoneAreTheSame) {
    // Index 0 takes the pictures copied inside OnSample, index 1 those read after the reader was
    // released.
    std::vector<std::vector<BYTE>> pictures[2];
    for (int held = 0; held < 2; ++held) {
        RecordingCallback cb;
        cb.keepPictures = held == 0;
        cb.holdPictures = held == 1;
        {
            Opened o = Open(Wmv2Fixture(), &cb);
            ASSERT_EQ(S_OK, cb.ResultOf(WMT_OPENED));
            // OnSample compares against this number, which is 0 until set, so it must be known
            // before Start.
            cb.pictureOutput = o.picture;
            // The negative height makes the conversion top-down, so the late reading has to keep
            // that setting too.
            SetPicture(o.reader.Get(), o.picture, 160, -120);
            ASSERT_EQ(S_OK, o.reader->Start(0, 0, 1.0f, nullptr));
            ASSERT_TRUE(cb.WaitFor(WMT_EOF));
            ASSERT_EQ(S_OK, o.reader->Close());
            EXPECT_TRUE(cb.WaitFor(WMT_CLOSED));
        }
        if (!held)
            pictures[0] = std::move(cb.kept);
        // On the first pass `held` is empty and the loop does nothing. On the second the inner
        // scope has already dropped both reader pointers, and the samples live on by the
        // references in `held`.
        for (const ComPtr<INSSBuffer>& sample : cb.held) {
            BYTE* bytes = nullptr;
            DWORD length = 0;
            ASSERT_EQ(S_OK, sample->GetBufferAndLength(&bytes, &length));
            pictures[1].emplace_back(bytes, bytes + length);
        }
    }
    ASSERT_EQ(60u, pictures[0].size());
    EXPECT_EQ(160u * 3 * 120, pictures[0][0].size());
    // Shows that the pictures change over time. Without it, sixty copies of one picture would pass
    // the comparison below.
    EXPECT_NE(pictures[0][0], pictures[0][59]);
    // A plain boolean keeps megabytes of picture bytes out of the failure message.
    EXPECT_TRUE(pictures[0] == pictures[1]);
}

TEST(ReaderTest, HeldClockHoldsDelivery) {
    RecordingCallback cb;
    // The clock moves in steps of 500000, so it lands exactly on this value at the tenth step and
    // OnTime then stops moving it.
    cb.stopClockAt = 5000000; // 0.5 s
    Opened o = Open(Wmv2Fixture(), &cb);
    ASSERT_EQ(S_OK, o.reader->Start(0, 0, 1.0f, nullptr));
    // Once delivery reached the held clock, give the reader time to run past it if it would.
    for (int i = 0; i < 2000 && cb.Clock() < 5000000; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    {
        // The delivery thread is still running here, so the lists may only be read under the lock.
        std::lock_guard<std::mutex> hold(cb.m_lock);
        ASSERT_FALSE(cb.samples.empty());
        for (const auto& s : cb.samples)
            EXPECT_LE(s.time, 5000000u);
        // The file lasts 2 s and the clock stands at 0.5 s, so the end can't be due yet.
        EXPECT_EQ(cb.statuses.end(), std::find(cb.statuses.begin(), cb.statuses.end(), WMT_EOF));
    }
    // Stopping while the reader waits for the clock.
    ASSERT_EQ(S_OK, o.reader->Stop());
    // The stop has to break the wait for a time that never comes. If it didn't, this would fail
    // after the 20 s time-out.
    EXPECT_TRUE(cb.WaitFor(WMT_STOPPED));
}

TEST(ReaderTest, CompressedStreamSamplesFromAStartTime) {
    RecordingCallback cb;
    Opened o = Open(Wmv2Fixture(), &cb);
    ComPtr<IWMProfile> profile;
    ASSERT_EQ(S_OK, o.reader.As(IID_IWMProfile, std::addressof(profile)));
    for (DWORD i = 0; i < 2; ++i) {
        ComPtr<IWMStreamConfig> config;
        ASSERT_EQ(S_OK, profile->GetStream(i, &config));
        // The call below takes the stream number stored in the file, which starts at 1 in ASF, and
        // not the index `i` used to walk the profile.
        WORD number = 0;
        config->GetStreamNumber(&number);
        ASSERT_EQ(S_OK, o.advanced->SetReceiveStreamSamples(number, TRUE));
    }
    ASSERT_EQ(S_OK, o.reader->Start(10000000, 0, 1.0f, nullptr));
    ASSERT_TRUE(cb.WaitFor(WMT_EOF));
    // Declared after `o`, so the lock is released before the reader is. In the other order a last
    // callback could wait for the lock while the reader waits for its thread.
    std::lock_guard<std::mutex> hold(cb.m_lock);
    // With both streams switched to compressed samples, nothing may arrive through OnSample.
    EXPECT_TRUE(cb.samples.empty());
    // The remaining second holds about 30 pictures besides the sound, so 20 is a low bound.
    ASSERT_GT(cb.streamSamples.size(), 20u);
    QWORD last = 0;
    for (const auto& s : cb.streamSamples) {
        EXPECT_GE(s.time, 10000000u);
        last = std::max(last, s.time);
    }
    // The last picture lies at 59/30 s, about 19670000, so delivery ran to the end of the file.
    EXPECT_GT(last, 19000000u);
}

// Damaged files: the reader reports a failed open or ends with WMT_EOF, never hangs.
TEST(ReaderTest, DamagedFilesFailOrEnd) {
    std::vector<unsigned char> good = vmtest::ReadWholeFile(Wmv2Fixture());
    // Makes sure that the overwriting below, up to byte 600, stays inside the file.
    ASSERT_GT(good.size(), 4000u);
    struct Case {
        const char* name;
        std::vector<unsigned char> bytes;
        // Permits an open without demanding it. A file that does open must still reach WMT_EOF.
        bool mayOpen;
    };
    std::vector<unsigned char> header = good;
    // The first 30 bytes are the fixed part of the ASF header object and stay as they are, so the
    // file still begins as ASF while the objects inside are overwritten. The cast keeps the low
    // byte: at i = 40, 280 becomes 24.
    for (size_t i = 30; i < 600; ++i)
        header[i] = static_cast<unsigned char>(i * 7);
    std::vector<Case> cases = {
        {"garbage.wmv", std::vector<unsigned char>(5000, 0x5A), false},
        {"truncated.wmv", std::vector<unsigned char>(good.begin(), good.begin() + good.size() / 2), true},
        {"header.wmv", header, true},
        {"empty.wmv", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = vmtest::ScratchDir() + "/" + c.name;
        vmtest::WriteWholeFile(path, c.bytes.data(), c.bytes.size());
        // Statuses are never cleared, so each case needs its own callback. Otherwise WaitFor would
        // be satisfied by the case before.
        RecordingCallback cb;
        Opened o = Open(path, &cb);
        HRESULT opened = cb.ResultOf(WMT_OPENED);
        if (SUCCEEDED(opened)) {
            EXPECT_TRUE(c.mayOpen);
            ASSERT_EQ(S_OK, o.reader->Start(0, 0, 1.0f, nullptr));
            EXPECT_TRUE(cb.WaitFor(WMT_EOF));
        }
        // Close must succeed and report WMT_CLOSED after a failed open as well.
        ASSERT_EQ(S_OK, o.reader->Close());
        EXPECT_TRUE(cb.WaitFor(WMT_CLOSED));
    }
    RecordingCallback cb;
    ComPtr<IWMReader> reader;
    ASSERT_EQ(S_OK, WMCreateReader(nullptr, 0, &reader));
    // Open itself succeeds even for a missing file, and the error comes with WMT_OPENED.
    ASSERT_EQ(S_OK, reader->Open(WinPath(vmtest::ScratchDir() + "/missing.wmv").c_str(), &cb, nullptr));
    ASSERT_TRUE(cb.WaitFor(WMT_OPENED));
    EXPECT_EQ(NS_E_FILE_NOT_FOUND, cb.ResultOf(WMT_OPENED));
}

} // namespace

namespace {

// The picture and sound formats of the ASF files the project meets decode to RGB24 and PCM.
TEST(ReaderTest, DecodesTheFormatsOfTheProject) {
    struct Case {
        const char* name;
        const char* codecs;
    } cases[] = {
        {"wmv1_wmav1.asf", "-c:v wmv1 -c:a wmav1"},
        {"mp43_mp3.asf", "-c:v msmpeg4v3 -c:a libmp3lame"},
        {"mp42_pcm.asf", "-c:v msmpeg4v2 -c:a pcm_s16le"},
        {"mp4s_g726.asf", "-c:v mpeg4 -vtag MP4S -c:a adpcm_g726 -ar 8000 -b:a 32k"},
        {"m4s2_wmav2.asf", "-c:v mpeg4 -vtag M4S2 -c:a wmav2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = vmtest::FfmpegFixture(
            std::string("reader_") + c.name,
            std::string("-f lavfi -i testsrc=size=160x120:rate=15:duration=1 -f lavfi -i "
                        "sine=frequency=500:sample_rate=22050:duration=1 -ac 1 ") +
                c.codecs);
        RecordingCallback cb;
        Opened o = Open(path, &cb);
        ASSERT_EQ(S_OK, cb.ResultOf(WMT_OPENED));
        ASSERT_NE(~0u, o.picture);
        ASSERT_NE(~0u, o.sound);
        // Brings the differing sound formats to one, so that a single byte count fits them all.
        // The pictures stay at the default output.
        SetSound(o.reader.Get(), o.sound, 8000, 1, 16);
        ASSERT_EQ(S_OK, o.reader->Start(0, 0, 1.0f, nullptr));
        ASSERT_TRUE(cb.WaitFor(WMT_EOF));
        // One second at 15 pictures a second, with none lost at the start or held back at the end.
        EXPECT_EQ(15u, cb.SamplesOf(o.picture).size());
        uint64_t soundBytes = 0;
        for (const auto& s : cb.SamplesOf(o.sound))
            soundBytes += s.length;
        // One second is 16000 bytes. The wider margin of 2400 bytes leaves room for codecs that
        // work in whole blocks of sound.
        EXPECT_NEAR(1.0, soundBytes / 16000.0, 0.15);
    }
}

} // namespace
