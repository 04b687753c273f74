#include "timeline/CSlideshowConverter.h"

#include "sources/CWaveSource.h"

#include "com/com.h"
#include "dshow/dshow.h"

namespace {

const uint32_t kSlideshowOptions = 15;
const uint32_t kUncoveredSilenceMs = 1000; // a rest this short is left silent rather than repeated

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
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        IGraphBuilder* graph = nullptr;
        IMediaSeeking* seeking = nullptr;
        int64_t duration = 0;
        bool measured = MeasureWithGraph(sound.filePath, &graph, &seeking, &duration);
        if (seeking)
            seeking->Release();
        if (graph)
            graph->Release();
        CoUninitialize();
        if (!measured)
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
