// Test doubles for the job: a converter that writes synthetic pictures and sound through the writer,
// with switches to fail, block or record what the job did with it.
#pragma once

#include "job/CSourceConverter.h"
#include "job/ConverterTable.h"

#include "Vidmorph.h"
#include "VidmorphTypes.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace jobtest {

// What every test converter of one test saw, shared through the converter factory's context.
struct Recorder {
    std::mutex lock;
    std::vector<int64_t> timeOffsets; // per Setup, in order
    std::vector<std::string> setupPaths;
    int runs = 0;
    int stops = 0;
    int deletes = 0;
    // Behaviour switches.
    int failRunAt = -1;        // index of the Run that fails (reports (-1, 0x1234) itself)
    int failSilentlyAt = -1;   // index of the Run that fails without a report of its own
    int blockRunAt = -1;       // index of the Run that blocks until released (ignores Stop)
    int stopAwareBlockAt = -1; // index of the Run that waits until its Stop is called
    int64_t probeLength = 0;   // length Probe writes into endTime when it is 0
    std::atomic<bool> release{false};
    std::atomic<bool> runEntered{false};
};

// Installs the factory for the lifetime of the object.
class ScopedFactory {
public:
    explicit ScopedFactory(Recorder* recorder);
    ~ScopedFactory();
};

// Status reports collected by the status function.
struct Reports {
    std::mutex lock;
    std::vector<_CNV_StatusInfo> all;
    std::atomic<bool> final{false};
    static void Callback(_CNV_StatusInfo* info, void* self);
    bool WaitFinal(int ms);
    std::vector<_CNV_StatusInfo> Snapshot();
};

// Creates the job (`count` inputs, optional registry key), starts it with `reports` as its status
// function and waits up to a minute for the final report; fails the test when a step fails (call it
// inside ASSERT_NO_FATAL_FAILURE).
void StartAndWaitFinal(CVidmorph& engine, _CNV_InputFile* inputs, unsigned long count, _CNV_OutputFile output,
                       Reports& reports, char* regKey = nullptr);

// Writes a file whose contents mean nothing (the test converter does not read it).
std::string MakeInputFile(const std::string& name);

// Output parameters: 320x240 15 fps WMV2 with WMA sound.
struct OutputParams {
    _VIDMORPH_AUDIO_PARAMS audio{};
    _VIDMORPH_VIDEO_PARAMS video{};
    _CNV_OutputFile output{};
    std::string posixPath;
    explicit OutputParams(const std::string& name, uint32_t videoCodec = 0);
    // SD-Video output at the same 320x240: MP4S pictures, G.726 sound at 32 kbit/s.
    void MakeSdVideo();
};

} // namespace jobtest
