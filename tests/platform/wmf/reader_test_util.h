// Test helpers for the reader: a callback that records what the delivery thread hands it and can drive
// the user-provided clock, and the ffmpeg-made WMV fixtures.
#pragma once

#include "wmf_test_util.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace wmftest {

// WMV2 picture (testsrc with its frame counter, 30 fps) and WMA v2 sound (1000 Hz sine), 2 s.
inline std::string Wmv2Fixture() {
    // The tests count on these numbers: 60 pictures of 320x240, sound at 22050 Hz and 32000 bits a
    // second. A change here has to be carried into them.
    return vmtest::FfmpegFixture(
        "reader_wmv2.wmv", "-f lavfi -i testsrc=size=320x240:rate=30:duration=2 -f lavfi -i "
                           "sine=frequency=1000:sample_rate=22050:duration=2 -c:v wmv2 -c:a wmav2 -b:a 32k");
}

// The delivery thread writes the records under `m_lock` while the test thread waits in WaitFor.
// Tests set the switches before delivery begins and read the lists under the lock or once delivery
// has ended.
class RecordingCallback : public IWMReaderCallback, public IWMReaderCallbackAdvanced {
public:
    struct Sample {
        DWORD output;
        QWORD time;
        QWORD duration;
        DWORD length;
        BYTE firstByte;
    };

    // Both bases derive from IUnknown, so the cast has to name one. IUnknown goes through
    // IWMReaderCallback each time, which keeps the COM rule of one identity pointer per object.
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (riid == IID_IUnknown || riid == IID_IWMStatusCallback || riid == IID_IWMReaderCallback) {
            *ppv = static_cast<IWMReaderCallback*>(this);
            return S_OK;
        }
        if (riid == IID_IWMReaderCallbackAdvanced) {
            *ppv = static_cast<IWMReaderCallbackAdvanced*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // Lifetime isn't counted: the test owns the object and must keep it until the reader is gone.
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }

    HRESULT OnStatus(WMT_STATUS status, HRESULT hr, WMT_ATTR_DATATYPE, BYTE*, void*) override {
        // The first clock step, without which a clock-driven delivery wouldn't begin. It comes
        // before the lock because Advance takes the same non-recursive mutex.
        if (status == WMT_STARTED)
            Advance();
        std::lock_guard<std::mutex> hold(m_lock);
        NoteThread();
        // Both lists grow together under the lock, so equal indexes belong together and ResultOf
        // can pair them.
        statuses.push_back(status);
        results.push_back(hr);
        m_changed.notify_all();
        return S_OK;
    }
    HRESULT OnSample(DWORD output, QWORD time, QWORD duration, DWORD, INSSBuffer* sample, void*) override {
        if (holdPictures && output == pictureOutput) { // kept unread, to be read after the reader is gone
            std::lock_guard<std::mutex> hold(m_lock);
            // The ComPtr takes its own reference, which keeps the sample after this call returns.
            // Such pictures appear neither in `samples` nor in the clock check.
            held.emplace_back(sample);
            return S_OK;
        }
        BYTE* bytes = nullptr;
        DWORD length = 0;
        // Reading the bytes may convert the picture, so it is done before the lock is taken.
        sample->GetBufferAndLength(&bytes, &length);
        std::lock_guard<std::mutex> hold(m_lock);
        NoteThread();
        // A sample is early when its time lies beyond the last clock step. The flag is never
        // reset, so one early sample is enough to fail a test.
        if (clockDriven && static_cast<int64_t>(time) > m_clock)
            aheadOfClock = true;
        samples.push_back({output, time, duration, length, length ? bytes[0] : BYTE(0)});
        if (keepLastPicture && output == pictureOutput)
            lastPicture.assign(bytes, bytes + length);
        if (keepPictures && output == pictureOutput)
            kept.emplace_back(bytes, bytes + length);
        return S_OK;
    }
    HRESULT OnStreamSample(WORD stream, QWORD time, QWORD duration, DWORD, INSSBuffer* sample,
                           void*) override {
        DWORD length = 0;
        sample->GetLength(&length);
        std::lock_guard<std::mutex> hold(m_lock);
        // Here the `output` field holds the stream number, and the first byte isn't read.
        streamSamples.push_back({stream, time, duration, length, 0});
        return S_OK;
    }
    HRESULT OnTime(QWORD, void*) override {
        {
            std::lock_guard<std::mutex> hold(m_lock);
            ++timeCalls;
            // Returning without a new time leaves the reader waiting. The default of -1 turns this
            // off. The inner scope ends before Advance, which locks again.
            if (stopClockAt >= 0 && m_clock >= stopClockAt) {
                m_changed.notify_all();
                return S_OK;
            }
        }
        Advance();
        return S_OK;
    }
    HRESULT OnStreamSelection(WORD, WORD*, WMT_STREAM_SELECTION*, void*) override { return S_OK; }
    HRESULT OnOutputPropsChanged(DWORD, WM_MEDIA_TYPE*, void*) override { return S_OK; }
    HRESULT AllocateForStream(WORD, DWORD, INSSBuffer**, void*) override { return E_NOTIMPL; }
    HRESULT AllocateForOutput(DWORD, DWORD, INSSBuffer**, void*) override { return E_NOTIMPL; }

    // Waits until `status` was recorded; false after the time-out.
    bool WaitFor(WMT_STATUS status, int ms = 20000) {
        std::unique_lock<std::mutex> hold(m_lock);
        // The condition is tested before waiting, so a status that came earlier counts. For the
        // same reason a second wait for the same status returns at once.
        return m_changed.wait_for(hold, std::chrono::milliseconds(ms), [&] {
            return std::find(statuses.begin(), statuses.end(), status) != statuses.end();
        });
    }
    // Gives the result of the first such status, or a failure code if none was recorded, so a
    // time-out doesn't look like success.
    HRESULT ResultOf(WMT_STATUS status) {
        std::lock_guard<std::mutex> hold(m_lock);
        for (size_t i = 0; i < statuses.size(); ++i) {
            if (statuses[i] == status)
                return results[i];
        }
        return E_UNEXPECTED;
    }
    int64_t Clock() {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_clock;
    }
    std::vector<Sample> SamplesOf(DWORD output) {
        std::lock_guard<std::mutex> hold(m_lock);
        std::vector<Sample> out;
        for (const Sample& s : samples) {
            if (s.output == output)
                out.push_back(s);
        }
        return out;
    }

    // A borrowed pointer without a reference of its own. While it is null, Advance does nothing.
    IWMReaderAdvanced* advanced = nullptr; // set to drive the clock in 50 ms steps
    bool clockDriven = false;
    int64_t stopClockAt = -1; // OnTime stops advancing once the clock reached this
    bool keepLastPicture = false;
    bool keepPictures = false; // every picture's bytes are kept in `kept`
    bool holdPictures = false; // pictures are kept in `held` without reading them
    DWORD pictureOutput = 0;

    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<WMT_STATUS> statuses;
    std::vector<HRESULT> results;
    std::vector<Sample> samples;
    std::vector<Sample> streamSamples;
    std::vector<BYTE> lastPicture;
    std::vector<std::vector<BYTE>> kept;
    std::vector<ComPtr<INSSBuffer>> held;
    int timeCalls = 0;
    bool aheadOfClock = false;
    std::vector<std::thread::id> threads; // every thread that called OnStatus or OnSample, once each

private:
    // The caller must hold `m_lock`.
    void NoteThread() {
        if (std::find(threads.begin(), threads.end(), std::this_thread::get_id()) == threads.end())
            threads.push_back(std::this_thread::get_id());
    }
    void Advance() {
        if (!advanced)
            return;
        int64_t now;
        {
            // The new time is copied out and the lock dropped before DeliverTime, so a callback
            // that the call sets off can take the lock. One step is 500000 units of 100 ns, and 40
            // steps reach 2 s.
            std::lock_guard<std::mutex> hold(m_lock);
            m_clock += 500000;
            now = m_clock;
        }
        advanced->DeliverTime(static_cast<QWORD>(now));
    }
    int64_t m_clock = 0;
};

} // namespace wmftest
