#include "timeline/CSlideshowConverter.h"

#include "sources/CWaveSource.h"

#include "com/com.h"
#include "dshow/dshow.h"
#include "win32/files.h"

#include <cstring>
#include <deque>
#include <mutex>
#include <string>

namespace {

const uint32_t kSlideshowOptions = 15;
const uint32_t kUncoveredSilenceMs = 1000; // a rest this short is left silent rather than repeated

// The lengths of the last sound files measured, each for the file as it stood (its size and last
// write time): a conversion's setup measures again the files the job measured when it was created,
// a moment before, and a graph is slow to build.
struct MeasuredSound {
    std::string path;
    uint64_t size = 0, written = 0;
    int64_t duration = 0;
};
std::mutex g_measuredLock;
std::deque<MeasuredSound> g_measured;
constexpr size_t kMeasuredKept = 8;

bool FileStamp(const char* path, uint64_t* size, uint64_t* written) {
    if (std::strpbrk(path, "*?")) // a pattern, not one file
        return false;
    WIN32_FIND_DATAA data;
    HANDLE found = FindFirstFileA(path, &data);
    if (found == INVALID_HANDLE_VALUE)
        return false;
    FindClose(found);
    *size = (uint64_t(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    *written = (uint64_t(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime;
    return true;
}

// The sound file's length through a graph, or as measured before when the file has not changed.
bool MeasureSound(const char* path, int64_t* duration) {
    uint64_t size = 0, written = 0;
    const bool stamped = FileStamp(path, &size, &written);
    if (stamped) {
        std::lock_guard<std::mutex> hold(g_measuredLock);
        for (const MeasuredSound& m : g_measured) {
            if (m.path == path && m.size == size && m.written == written) {
                *duration = m.duration;
                return true;
            }
        }
    }
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    IGraphBuilder* graph = nullptr;
    IMediaSeeking* seeking = nullptr;
    bool measured = MeasureWithGraph(path, &graph, &seeking, duration);
    if (seeking)
        seeking->Release();
    if (graph)
        graph->Release();
    if (SUCCEEDED(com)) // an apartment of another kind already set up on this thread stays as it is
        CoUninitialize();
    if (measured && stamped) {
        try {
            std::lock_guard<std::mutex> hold(g_measuredLock);
            g_measured.push_back({path, size, written, *duration});
            if (g_measured.size() > kMeasuredKept)
                g_measured.pop_front();
        } catch (const std::bad_alloc&) {
            // not remembered: measured again next time
        }
    }
    return measured;
}

} // namespace

CSlideshowConverter::CSlideshowConverter() = default;
CSlideshowConverter::~CSlideshowConverter() = default;

LONG CSlideshowConverter::Setup(_CNV_InputFile*, _CNV_OutputFile*, IWMWriter*, IWMWriterAdvanced*) {
    return -1;
}

LONG CSlideshowConverter::SetupSlideshow(_CNV_InputFile* pictures, uint32_t pictureCount,
                                         _CNV_InputAudioFile* sounds, uint32_t soundCount,
                                         _CNV_OutputFile* out, IWMWriter* writer,
                                         IWMWriterAdvanced* writerAdvanced) {
    TakeWriter(out, writer, writerAdvanced);
    if (pictureCount == 0 || !pictures)
        return SLIDESHOW_E_NO_PICTURES;

    // Measure and check every sound file.
    for (uint32_t j = 0; j < soundCount; ++j) {
        _CNV_InputAudioFile& sound = sounds[j];
        int64_t duration = 0;
        if (!MeasureSound(sound.filePath, &duration))
            return 1;
        if (sound.endTime == 0)
            sound.endTime = duration;
        else if (sound.endTime > duration)
            return -1;
        CWaveSource wave;
        int32_t opened = wave.Open(&sound);
        wave.Close();
        if (opened < 0)
            return opened;
    }

    uint32_t totalMs = 0;
    for (uint32_t i = 0; i < pictureCount; ++i)
        totalMs += static_cast<uint32_t>((pictures[i].endTime - pictures[i].startTime) / 10000);
    TimelineDesc desc;
    FillSettings(desc.settings, out, totalMs);

    // Pictures end to end.
    uint32_t position = 0;
    for (uint32_t i = 0; i < pictureCount; ++i) {
        uint32_t kind = ClipKindOfExtension(LowerCaseExtension(pictures[i].filePath), false);
        if (kind == 0)
            return -1;
        PictureClip clip;
        clip.kind = kind;
        clip.record = &pictures[i];
        clip.position = position;
        clip.start = static_cast<uint32_t>(pictures[i].startTime / 10000);
        clip.end = static_cast<uint32_t>(pictures[i].endTime / 10000);
        position += clip.end - clip.start;
        desc.pictureTrack.push_back(std::move(clip));
    }
    const uint32_t pictureLength = position;

    // Sound files one after the other, the list repeated while more than a second stays uncovered. No
    // sound files: no sound track, the output's sound is silence.
    desc.soundTrackCount = soundCount > 0 ? 1 : 0;
    uint32_t soundPosition = 0;
    bool addedThisPass = false;
    for (uint32_t i = 0; i < soundCount;) {
        const uint32_t start = static_cast<uint32_t>(sounds[i].startTime / 10000);
        uint32_t end = static_cast<uint32_t>(sounds[i].endTime / 10000);
        uint32_t length = end - start;
        if (soundPosition + length > pictureLength) {
            length = pictureLength - soundPosition;
            end = start + length;
        }
        SoundClip clip;
        clip.kind = CLIPKIND_WAVE;
        clip.record = &sounds[i];
        clip.position = soundPosition;
        clip.start = start;
        clip.end = end;
        desc.soundTrack[0].push_back(std::move(clip));
        soundPosition += length;
        addedThisPass = addedThisPass || length > 0;
        if (soundPosition >= pictureLength)
            break;
        if (i + 1 == soundCount && pictureLength - soundPosition > kUncoveredSilenceMs) {
            // A whole pass of empty clips would repeat forever: stop when nothing was added.
            if (!addedThisPass)
                break;
            addedThisPass = false;
            i = 0;
        } else {
            ++i;
        }
    }

    desc.settings.options = kSlideshowOptions;
    return PrepareTimeline(desc);
}
