// vidmorph convert and vidmorph slideshow: one conversion through the engine, called as a host calls
// it (Create or CreateWithAudio, SetCallback, Start, Stop, Delete), into a temporary file that becomes
// the output only when the engine reported success.
#include "Commands.h"
#include "Messages.h"
#include "Options.h"
#include "Paths.h"
#include "ProfileChoice.h"
#include "Profiles.h"
#include "Progress.h"
#include "Signals.h"

#include "Vidmorph.h"
#include "win32/codepage.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace cli {

namespace {

// A still picture without --end lasts as long as a slideshow's picture does.
constexpr double kStillSeconds = 5.0;

// What the engine's status function reports, read by the main loop.
struct Reports {
    std::mutex lock;
    std::condition_variable ended; // signalled when `done` is set
    int lastValue = 0;
    size_t input = 0; // the input the progress refers to (a drop of the percentage starts the next one)
    bool done = false;
    bool failed = false;
    int32_t failStatus = 0;
    int32_t failValue = 0;
    bool writeFailed = false;

    static void Callback(_CNV_StatusInfo* info, void* user) {
        auto* self = static_cast<Reports*>(user);
        std::lock_guard<std::mutex> guard(self->lock);
        if (self->done)
            return;
        Record(self, info);
        if (self->done)
            self->ended.notify_all();
    }

    static void Record(Reports* self, const _CNV_StatusInfo* info) {
        switch (info->status) {
        case CNV_STATUS_PROGRESS:
        case CNV_STATUS_PROGRESS_AFTER_FAILED_WRITE:
            if (info->status == CNV_STATUS_PROGRESS_AFTER_FAILED_WRITE)
                self->writeFailed = true;
            if (info->value + 50 < self->lastValue)
                ++self->input;
            self->lastValue = info->value;
            break;
        case CNV_STATUS_FINISHED:
            self->done = true;
            break;
        default:
            self->done = true;
            self->failed = true;
            self->failStatus = info->status;
            self->failValue = info->value;
            break;
        }
    }
};

bool IsStill(const std::string& path) {
    const std::string ext = LowerExtension(path);
    for (const char* e : {"bmp", "jpg", "jpeg", "png", "tif", "tiff"}) {
        if (ext == e)
            return true;
    }
    return false;
}

void CopyPath(char (&target)[260], const std::string& windows) {
    std::memset(target, 0, sizeof(target));
    std::memcpy(target, windows.data(), std::min<size_t>(windows.size(), 259));
}

// A failure message for a run whose output folder has no room left is about the full disk.
std::string FullDiskOr(const std::string& message, const std::string& output) {
    uint64_t free = 0;
    std::string windowsFolder, ignored;
    if (ToWindowsPath(Dirname(output), &windowsFolder, &ignored) && FreeSpace(windowsFolder, &free) &&
        free < 1024 * 1024)
        return output + ": the disk is full.";
    return message;
}

// Runs a created conversion to its end; the output is put in place only when the engine reported
// success. Returns the exit status.
int RunConversion(CVidmorph& engine, const JobNames& names, TemporaryOutput& temp,
                  const std::vector<double>& weights, ProgressMode mode) {
    Reports reports;
    Progress progress(mode);
    engine.SetCallback(&Reports::Callback, &reports);
    if (engine.Start() != 0) {
        engine.Delete();
        temp.Discard();
        progress.Failed("The conversion thread for " + names.output + " could not be started.", 0xFFFFFFFFu,
                        false);
        return kExitFailure;
    }
    double total = 0;
    for (double w : weights)
        total += w;
    double shown = -1;
    bool outputGone = false;
    for (;;) {
        bool done, failed, writeFailed;
        int32_t failStatus, failValue;
        double percent;
        {
            std::lock_guard<std::mutex> guard(reports.lock);
            done = reports.done;
            failed = reports.failed;
            writeFailed = reports.writeFailed;
            failStatus = reports.failStatus;
            failValue = reports.failValue;
            double before = 0;
            for (size_t i = 0; i < reports.input && i < weights.size(); ++i)
                before += weights[i];
            double current = reports.input < weights.size() ? weights[reports.input] : 0;
            percent = total > 0 ? (before + current * reports.lastValue / 100.0) * 100.0 / total
                                : reports.lastValue;
        }
        if (done && !failed && !writeFailed) {
            engine.Delete();
            std::string message;
            if (!temp.Commit(&message)) {
                progress.Failed(message, 0xFFFFFFFFu, false);
                return kExitFailure;
            }
            // The output is whole and in place: that is success even when standard output is gone
            // and the last line cannot be shown.
            progress.Show(100);
            progress.Finished(names.output);
            return 0;
        }
        if (done) {
            engine.Delete();
            temp.Discard();
            std::string message =
                failed ? ExplainReportedFailure(failStatus, failValue, names)
                       : "Samples could not be written into " + names.output + "; the file was not kept.";
            progress.Failed(FullDiskOr(message, names.output), static_cast<uint32_t>(failValue), false);
            return kExitFailure;
        }
        const int signal = StopSignal();
        if (signal != 0 || outputGone) {
            engine.Stop();
            engine.Delete();
            temp.Discard();
            progress.Failed("Stopped; the partial file of " + names.output + " was removed.", 0, true);
            return signal != 0 ? 128 + signal : kExitBrokenPipe;
        }
        percent = std::min(99.0, std::max(0.0, percent));
        if (percent != shown) {
            outputGone = !progress.Show(percent);
            shown = percent;
        }
        // Woken at once when the job ends; otherwise on time for progress and stop signals.
        std::unique_lock<std::mutex> wait(reports.lock);
        reports.ended.wait_for(wait, std::chrono::milliseconds(50), [&] { return reports.done; });
    }
}

bool CheckSpace(const std::string& outputPosix, double seconds, const _VIDMORPH_AUDIO_PARAMS& audio,
                const _VIDMORPH_VIDEO_PARAMS& video, std::string* message) {
    std::string windowsFolder;
    if (!ToWindowsPath(Dirname(outputPosix), &windowsFolder, message))
        return false;
    uint64_t free = 0;
    if (!FreeSpace(windowsFolder, &free))
        return true; // unknown: let the conversion find out
    // Streams at their nominal rates plus a margin for the ASF framing and the index.
    const double bytes =
        (static_cast<double>(audio.bitrate) + video.bitrate) / 8.0 * seconds * 1.1 + 256 * 1024;
    if (static_cast<double>(free) < bytes) {
        char text[256];
        std::snprintf(text, sizeof(text),
                      "Not enough free disk space for %s: about %.1f MB needed, %.1f MB free.",
                      outputPosix.c_str(), bytes / 1048576.0, static_cast<double>(free) / 1048576.0);
        *message = text;
        return false;
    }
    return true;
}

} // namespace

int CommandConvert(int argc, char** argv, bool slideshow) {
    Options o;
    std::string message;
    if (!ParseOptions(argc, argv, slideshow, &o, &message)) {
        Fail(message + (slideshow ? " ('vidmorph slideshow --help' lists the options.)"
                                  : " ('vidmorph convert --help' lists the options.)"));
        return kExitUsage;
    }
    // Failures before the run: one line on standard error, and an event for programs reading JSON.
    auto fail = [&o](const std::string& line) {
        if (o.progress == ProgressMode::Json) {
            std::printf("{\"event\":\"failed\",\"message\":%s}\n", JsonString(line).c_str());
            std::fflush(stdout);
        }
        Fail(line);
    };
    if (!CheckOutputName(o.output, &message)) {
        fail(message);
        return kExitUsage;
    }
    if (!RegistryReadable(&message)) {
        fail(message);
        return kExitFailure;
    }
    _VIDMORPH_AUDIO_PARAMS audio{};
    _VIDMORPH_VIDEO_PARAMS video{};
    int exitCode = kExitFailure;
    if (!ChooseSettings(&o, &audio, &video, &message, &exitCode)) {
        fail(message);
        return exitCode;
    }

    JobNames names;
    names.output = o.output;
    names.slideshow = slideshow;
    std::vector<std::string> inputPaths;
    if (slideshow) {
        for (const auto& [path, seconds] : o.pictures)
            inputPaths.push_back(path);
        names.sounds = o.sounds;
    } else {
        inputPaths = o.inputs;
    }
    names.inputs = inputPaths;

    // Inputs: they must exist and have names the converter can be given.
    std::vector<_CNV_InputFile> inputs(inputPaths.size());
    for (size_t i = 0; i < inputPaths.size(); ++i) {
        if (!FileExists(inputPaths[i])) {
            fail(inputPaths[i] + ": the file does not exist.");
            return kExitFailure;
        }
        std::string windows;
        if (!ToWindowsPath(inputPaths[i], &windows, &message)) {
            fail(message);
            return kExitFailure;
        }
        CopyPath(inputs[i].filePath, windows);
        inputs[i].audioChannelMode = CNV_CHANNEL_BOTH_ALT;
        if (slideshow) {
            inputs[i].startTime = 0;
            inputs[i].endTime = static_cast<int64_t>(o.pictures[i].second * 10000000.0);
        } else {
            inputs[i].startTime = static_cast<int64_t>(o.start * 10000000.0);
            double end = o.end;
            if (end == 0 && IsStill(inputPaths[i]))
                end = o.start + kStillSeconds;
            inputs[i].endTime = static_cast<int64_t>(end * 10000000.0);
        }
    }
    std::vector<_CNV_InputAudioFile> sounds(o.sounds.size());
    for (size_t j = 0; j < o.sounds.size(); ++j) {
        if (!FileExists(o.sounds[j])) {
            fail(o.sounds[j] + ": the file does not exist.");
            return kExitFailure;
        }
        std::string windows;
        if (!ToWindowsPath(o.sounds[j], &windows, &message)) {
            fail(message);
            return kExitFailure;
        }
        CopyPath(sounds[j].filePath, windows);
    }

    std::string outputWindows;
    if (!ToWindowsPath(o.output, &outputWindows, &message) || !FolderExists(Dirname(o.output), &message)) {
        fail(message);
        return kExitFailure;
    }
    for (const auto& in : inputPaths) {
        std::error_code ec;
        if (in == o.output || std::filesystem::equivalent(in, o.output, ec)) {
            fail(o.output + ": the output would overwrite an input.");
            return kExitFailure;
        }
    }
    // The engine writes a new file beside the output; the output itself is replaced only at the end.
    TemporaryOutput temp;
    std::string tempWindows;
    if (!temp.Create(o.output, &message)) {
        fail(message);
        return kExitFailure;
    }
    if (!ToWindowsPath(temp.Path(), &tempWindows, &message)) {
        fail(o.output + ": the path is too long for the engine's temporary file beside it.");
        return kExitFailure;
    }

    _CNV_OutputFile output{};
    CopyPath(output.filePath, tempWindows);
    output.audioParams = &audio;
    output.videoParams = &video;
    output.maxPacketSize = 0;
    std::string regKey = win32::Utf8ToAnsi(SdProfileObjectKey());
    std::vector<char> regKeyBuffer(regKey.begin(), regKey.end());
    regKeyBuffer.push_back(0);

    CVidmorph engine;
    int32_t created =
        slideshow
            ? engine.CreateWithAudio(inputs.data(), static_cast<unsigned long>(inputs.size()),
                                     sounds.empty() ? nullptr : sounds.data(),
                                     static_cast<unsigned long>(sounds.size()), output, regKeyBuffer.data())
            : engine.Create(inputs.data(), output, regKeyBuffer.data(),
                            static_cast<unsigned long>(inputs.size()));
    if (created != 0) {
        engine.Delete();
        fail(ExplainCreateResult(static_cast<uint32_t>(created), names));
        return kExitFailure;
    }

    // Lengths after Create (it fills open ends) weigh the inputs' progress and size the output.
    std::vector<double> weights;
    double seconds = 0;
    if (slideshow) {
        for (const auto& picture : o.pictures)
            seconds += picture.second;
        weights.push_back(seconds);
    } else {
        for (const auto& in : inputs) {
            double length = static_cast<double>(in.endTime - in.startTime) / 1e7;
            weights.push_back(std::max(0.001, length));
            seconds += std::max(0.0, length);
        }
    }
    if (!CheckSpace(o.output, seconds, audio, video, &message)) {
        engine.Delete();
        fail(message);
        return kExitFailure;
    }
    return RunConversion(engine, names, temp, weights, o.progress);
}

} // namespace cli
