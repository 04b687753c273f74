/*
 * Drives the conversion job in tests without real decoding. ScopedFactory hands Factory and a
 * Recorder to the job's converter table, and each TestConverter made there logs its calls in that
 * Recorder and picks its behaviour from the run's index. Unless told to fail or block, a run
 * writes generated pictures and sound through the job's writer. Status reports come back through
 * Reports::Callback, where a test can wait for the final one. The Recorder is shared between
 * threads, so its counters and lists change under its mutex, and it must outlive the converters
 * that point to it.
 */
#include "JobTestSupport.h"

#include "support/fixtures.h"
#include "wmout/CG726Encoder.h"
#include "wmf/wmsdk.h"
#include "win32/paths.h"
#include "win32/thread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

namespace jobtest {
namespace {

const int kWidth = 320;
const int kHeight = 240;
const int kFps = 15;

// Writes one second of pictures and sound per input, at timeOffset onwards.
class TestConverter : public CSourceConverter {
public:
    explicit TestConverter(Recorder* recorder) : m_rec(recorder) {}
    ~TestConverter() override {
        std::lock_guard<std::mutex> guard(m_rec->lock);
        ++m_rec->deletes;
    }

    // Keeps bare pointers to the input, output and writer, which Run uses later, so they must stay
    // valid until the run has ended.
    LONG Setup(_CNV_InputFile* in, _CNV_OutputFile* out, IWMWriter* writer,
               IWMWriterAdvanced* advanced) override {
        std::lock_guard<std::mutex> guard(m_rec->lock);
        m_rec->timeOffsets.push_back(timeOffset);
        m_rec->setupPaths.push_back(in->filePath);
        m_input = in;
        m_output = out;
        m_writer = writer;
        m_advanced = advanced;
        return 0;
    }
    LONG SetCallback(CNV_StatusCallback callback, void* user) override {
        m_callback = callback;
        m_user = user;
        return 0;
    }
    LONG Run() override {
        int index;
        {
            // The index counts runs across all converters sharing the Recorder, from 0. The lock
            // ends with this block because a blocked run must not hold it: Stop and the destructor
            // take the same mutex, as do tests polling the counters.
            std::lock_guard<std::mutex> guard(m_rec->lock);
            index = m_rec->runs++;
        }
        m_rec->runEntered = true;
        if (index == m_rec->failRunAt) {
            Report(-1, 0x1234);
            return -1;
        }
        if (index == m_rec->failSilentlyAt)
            return -1;
        if (index == m_rec->blockRunAt) {
            // Looks only at the Recorder's release flag, so Stop has no effect here and the test
            // decides when the thread gets free.
            while (!m_rec->release.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            return 0;
        }
        if (index == m_rec->stopAwareBlockAt) {
            while (!m_stop.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            return 0;
        }
        return Convert();
    }
    LONG Stop() override {
        std::lock_guard<std::mutex> guard(m_rec->lock);
        ++m_rec->stops;
        m_stop = true;
        return 0;
    }
    LONG Close() override { return 0; }
    LONG Probe(_CNV_InputFile* in) override {
        // An end time that is already set is kept; only 0 is replaced by the Recorder's probe
        // length.
        if (in->endTime == 0)
            in->endTime = m_rec->probeLength;
        return 0;
    }
    // Writes samples for the length of the input's range; its start only shortens the range, since
    // times count from 0 plus timeOffset. Times are in 100 ns units, so a range of 2000000 (0.2 s)
    // gives 3 frames, and one shorter than a frame gives none and still succeeds. A stop also ends
    // with 0, while a failed step returns -1 without a report.
    LONG Convert() override {
        const int64_t length = m_input->endTime - m_input->startTime;
        const int frames = static_cast<int>(length * kFps / 10000000);
        const DWORD videoInput = m_output->videoParams->inputNumber;
        const DWORD audioInput = m_output->audioParams->inputNumber;
        const int rate = static_cast<int>(m_output->audioParams->sampleRate);
        const int channels = static_cast<int>(m_output->audioParams->channels);
        for (int f = 0; f < frames && !m_stop.load(); ++f) {
            const int64_t t = static_cast<int64_t>(f) * 10000000 / kFps;
            INSSBuffer* buffer = nullptr;
            if (FAILED(m_writer->AllocateSample(kWidth * kHeight * 3, &buffer)))
                return -1;
            BYTE* p = nullptr;
            buffer->GetBuffer(&p);
            // The three bytes of a pixel are equal and each frame is shifted by 4, so successive
            // pictures differ: pixel 0 is 0 in frame 0 and 4 in frame 1.
            for (int i = 0; i < kWidth * kHeight * 3; ++i)
                p[i] = static_cast<BYTE>((i / 3 + f * 4) & 0xFF);
            buffer->SetLength(kWidth * kHeight * 3);
            HRESULT hr = m_writer->WriteSample(videoInput, static_cast<QWORD>(timeOffset + t), 0, buffer);
            // Released before the result is checked, so a failed write does not leak the sample.
            buffer->Release();
            if (FAILED(hr))
                return -1;
            // Sound for the same frame interval.
            const int64_t t2 = static_cast<int64_t>(f + 1) * 10000000 / kFps;
            // The count is the difference of two rounded-down positions, so rounding never leaves
            // a gap or overlap between frames. At 44100 Hz frame 0 takes samples 0 to 2938 (2939
            // of them) and frame 1 starts at 2939 with 2940.
            const int first = static_cast<int>(t * rate / 10000000);
            const int count = static_cast<int>(t2 * rate / 10000000) - first;
            const DWORD bytes = static_cast<DWORD>(count * channels * 2);
            if (FAILED(m_writer->AllocateSample(bytes, &buffer)))
                return -1;
            buffer->GetBuffer(&p);
            int16_t* s = reinterpret_cast<int16_t*>(p);
            if (m_output->audioParams->codec == 69) {
                // SD-Video: 8000 Hz mono PCM through the job's G.726 encoder into stream 1.
                const int gFirst = static_cast<int>(t * 8000 / 10000000);
                const int gCount = static_cast<int>(t2 * 8000 / 10000000) - gFirst;
                std::vector<int16_t> pcm(static_cast<size_t>(gCount));
                for (int i = 0; i < gCount; ++i)
                    pcm[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440.0 * (gFirst + i) / 8000));
                // The PCM sample allocated above is not needed on this path; it goes back before
                // the variable is reused for the encoded data.
                buffer->Release();
                BYTE* encoded = nullptr;
                DWORD encodedLength = 0;
                if (!g726Encoder ||
                    !g726Encoder->Encode(reinterpret_cast<const BYTE*>(pcm.data()),
                                         static_cast<DWORD>(gCount * 2), &encoded, &encodedLength))
                    return -1;
                if (FAILED(m_writer->AllocateSample(encodedLength, &buffer)))
                    return -1;
                buffer->GetBuffer(&p);
                std::memcpy(p, encoded, encodedLength);
                buffer->SetLength(encodedLength);
                // The data is already compressed, so it goes straight to the stream instead of
                // through an audio input, with its duration given explicitly.
                hr = m_advanced->WriteStreamSample(1, static_cast<QWORD>(timeOffset + t), 0,
                                                   static_cast<QWORD>(t2 - t), WM_SF_CLEANPOINT, buffer);
                buffer->Release();
                if (FAILED(hr))
                    return -1;
                Report(0, (f + 1) * 100 / frames);
                continue;
            }
            for (int i = 0; i < count; ++i) {
                // The phase follows the absolute sample number, so the tone runs on smoothly from
                // one frame to the next. Each channel gets the same value.
                int16_t v = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440.0 * (first + i) / rate));
                for (int c = 0; c < channels; ++c)
                    s[i * channels + c] = v;
            }
            buffer->SetLength(bytes);
            hr = m_writer->WriteSample(audioInput, static_cast<QWORD>(timeOffset + t), 0, buffer);
            buffer->Release();
            if (FAILED(hr))
                return -1;
            Report(0, (f + 1) * 100 / frames);
        }
        return 0;
    }

private:
    void Report(int status, int value) {
        if (!m_callback)
            return;
        _CNV_StatusInfo info{status, value};
        m_callback(&info, m_user);
    }

    Recorder* m_rec;
    _CNV_InputFile* m_input = nullptr;
    _CNV_OutputFile* m_output = nullptr;
    IWMWriter* m_writer = nullptr;
    IWMWriterAdvanced* m_advanced = nullptr;
    CNV_StatusCallback m_callback = nullptr;
    void* m_user = nullptr;
    std::atomic<bool> m_stop{false};
};

// Ignores the requested kind, so every input gets the same double. The caller takes ownership of
// the new object.
CSourceConverter* Factory(uint32_t, void* context) {
    return new TestConverter(static_cast<Recorder*>(context));
}

} // namespace

ScopedFactory::ScopedFactory(Recorder* recorder) {
    SetConverterFactory(&Factory, recorder);
}
// Clears the registration, so no later converter is given this Recorder. An earlier factory is not
// restored.
ScopedFactory::~ScopedFactory() {
    SetConverterFactory(nullptr, nullptr);
}

void Reports::Callback(_CNV_StatusInfo* info, void* self) {
    Reports* r = static_cast<Reports*>(self);
    std::lock_guard<std::mutex> guard(r->lock);
    // Stored before the final flag is raised, so a test that sees the flag finds the final report
    // in the list. Status 0 is progress and does not end the wait.
    r->all.push_back(*info);
    if (info->status == 1 || info->status == -1)
        r->final = true;
}

bool Reports::WaitFinal(int ms) {
    // Counts sleeps rather than clock time, so the wait can last somewhat longer than ms.
    for (int waited = 0; waited < ms && !final.load(); waited += 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return final.load();
}

void StartAndWaitFinal(CVidmorph& engine, _CNV_InputFile* inputs, unsigned long count, _CNV_OutputFile output,
                       Reports& reports, char* regKey) {
    ASSERT_EQ(engine.Create(inputs, output, regKey, count), 0);
    // Set before Start so that no early report is missed.
    ASSERT_EQ(engine.SetCallback(&Reports::Callback, &reports), 0);
    ASSERT_EQ(engine.Start(), 0);
    ASSERT_TRUE(reports.WaitFinal(60000));
}

std::vector<_CNV_StatusInfo> Reports::Snapshot() {
    // Returns a copy, so the test can go through it while the worker still adds reports.
    std::lock_guard<std::mutex> guard(lock);
    return all;
}

std::string MakeInputFile(const std::string& name) {
    std::string posix = vmtest::ScratchDir() + "/" + name;
    vmtest::WriteWholeFile(posix, "x", 1);
    return *win32::PosixToWindowsPath(posix);
}

OutputParams::OutputParams(const std::string& name, uint32_t videoCodec) {
    audio.codec = 353;
    audio.bitrate = 64000;
    audio.sampleRate = 44100;
    audio.channels = 2;
    audio.bitsPerSample = 16;
    video.codec = videoCodec ? videoCodec : 0x32564D57; // "WMV2"
    video.bitrate = 500000;
    video.width = kWidth;
    video.height = kHeight;
    video.fps = kFps;
    video.quality = 80;
    video.secPerKey = 3;
    posixPath = vmtest::ScratchDir() + "/" + name;
    std::string windows = *win32::PosixToWindowsPath(posixPath);
    // The structure starts zeroed and the last byte is never written, so the path stays terminated
    // even when cut.
    std::strncpy(output.filePath, windows.c_str(), sizeof output.filePath - 1);
    // These point into this object, so a copied OutputParams would still refer to the original's
    // parameters.
    output.audioParams = &audio;
    output.videoParams = &video;
}

void OutputParams::MakeSdVideo() {
    // This codec number sends Convert down its G.726 branch, whose PCM is 8000 Hz mono like the
    // values set here. The output already points to these structures, so changing them in place is
    // enough, provided it happens before the job is created.
    audio.codec = 69;
    audio.bitrate = 32000;
    audio.sampleRate = 8000;
    audio.channels = 1;
    video.codec = 0x5334504D; // "MP4S"
    video.bitrate = 200000;
}

} // namespace jobtest
