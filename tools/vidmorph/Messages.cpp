/*
 * Turns the engine's numeric results into one English sentence that names the file at fault.
 * ExplainCreateResult serves codes returned by Create or CreateWithAudio, before a job runs;
 * ExplainReportedFailure serves what the status callback recorded from a running job. Both fall
 * back on one shared table of reasons, and Subject picks the file name to put in front of its
 * text. The number ranges overlap, so the order of the tests in both functions decides which
 * meaning wins. No state is kept between calls, and the disk is consulted only to tell a missing
 * input from an unreadable one.
 */
#include "Messages.h"

#include <cstdio>
#include <sys/stat.h>

namespace cli {

namespace {

// Padded to eight digits, so 1 becomes 0x00000001; that is ten characters and the terminator,
// which fits the buffer.
std::string Hex(uint32_t code) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08X", code);
    return text;
}

// The index counts from zero, the fallback text from one: index 2 with only two known inputs gives
// "input 3".
std::string InputName(const JobNames& names, uint32_t index) {
    if (index < names.inputs.size())
        return names.inputs[index];
    return "input " + std::to_string(index + 1);
}

// The names a failure about "a picture or movie clip" or "a sound file" is about: the one file, or the
// list when there are several.
std::string Which(const std::vector<std::string>& files) {
    // Callers check that the list is not empty, since an empty one would give "one of " with no
    // name after it. Two files give "one of a.png, b.png".
    if (files.size() == 1)
        return files[0];
    std::string list;
    for (const auto& f : files)
        list += (list.empty() ? "" : ", ") + f;
    return "one of " + list;
}

// The file a common code is about: inputs for the clip codes, sound files for the sound codes, else the
// output.
std::string Subject(uint32_t code, const JobNames& names) {
    // The ranges begin at 2 on purpose: 0x80020001 (no picture) and 0x80040001 (too many sound
    // tracks) concern the slideshow as a whole and not one file, so they are reported under the
    // output's name.
    if (code >= 0x80020002u && code <= 0x80020005u && !names.inputs.empty())
        return Which(names.inputs);
    if (code >= 0x80040002u && code <= 0x80040005u && !names.sounds.empty())
        return Which(names.sounds);
    return names.output;
}

// False for a folder as well as for a path that stat cannot reach; a symbolic link counts as the
// file it points to.
bool IsRegularFile(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Codes that mean the same whether Create returns them or the job reports them: the reason alone,
// the caller puts the output's name in front.
std::string ExplainCommon(uint32_t code) {
    switch (code) {
    case 0x80000001u:
        return "memory ran out.";
    case 0x80000101u:
        return "a conversion already exists in this engine object.";
    case 0x80000102u:
        return "there is no conversion to run.";
    case 0xC00D0BC4u:
        return "no video encoder is installed for the chosen video codec; use WMV1, WMV2, MP4S, M4S2 or "
               "MP43.";
    case 0xC00D0BC2u:
        return "no Windows Media Audio format matches the chosen sample rate, channels and bit rate (the "
               "profiles in 'vidmorph profiles' show combinations that work).";
    case 0x80070057u:
        return "the output settings are invalid (E_INVALIDARG).";
    case 0x80004005u:
        return "a step of the conversion failed (E_FAIL).";
    case 0x8007000Eu:
        return "memory ran out (E_OUTOFMEMORY).";
    case 0x80070070u:
    case 0x80070027u:
        return "the disk is full.";
    case 0xC00D0022u:
        return "the file could not be written (is the disk full?); nothing was kept.";
    case 0x80070005u:
        return "access was denied.";
    case 0x80070003u:
    case 0x80070002u:
        return "the folder does not exist.";
    case 0x80040001u:
        return "a slideshow can have at most two sound tracks.";
    case 0x80010001u:
        return "the output file name is empty.";
    case 0x80010002u:
        return "the frame rate must be between 1 and 30 frames per second.";
    case 0x80010003u:
        return "the sound format is not accepted: G.726 needs 8000 Hz, mono, 16 bits and 16000, 24000 or "
               "32000 "
               "bit/s; Windows Media Audio needs 8000-48000 Hz, 1 or 2 channels, 8 or 16 bits.";
    case 0x80020001u:
        return "a slideshow needs at least one picture.";
    case 0x80020002u:
        return "a picture or movie clip is of a kind that cannot be used.";
    case 0x80020003u:
        return "a picture or movie clip has no file name.";
    case 0x80020004u:
        return "a picture or movie clip's time range lies outside the clip.";
    case 0x80020005u:
        return "a picture or movie clip cannot be opened or decoded.";
    case 0x80040002u:
        return "a sound clip is of a kind that cannot be used.";
    case 0x80040003u:
        return "a sound file has no file name.";
    case 0x80040004u:
        return "a sound clip's time range lies outside the sound file.";
    case 0x80040005u:
        return "a sound file cannot be opened as a WAV file.";
    default:
        // Empty means the code is not known here; callers test for it and go on to their own
        // wording. A new case must therefore never return an empty text.
        return {};
    }
}

// The negated code is the index into the table: -5 picks "the file does not start with an ASF
// header". Entry 0 is a filler that the range test keeps out of reach. The lower bound -13 and the
// number of entries must change together, or the lookup runs past the table. Other codes give an
// empty string.
std::string ExplainSdVideo(int32_t code, const std::string& out) {
    static const char* const kText[] = {
        "",
        "the editor was already open",
        "memory ran out",
        "the header or file properties were not found",
        "the file could not be opened, mapped or a new copy created",
        "the file does not start with an ASF header",
        "the file has no video stream",
        "the video stream is not an MPEG-4 video object layer as expected",
        "the SD metadata object is already present",
        "the registry value user_data is longer than 5 bytes",
        "the file is too short or lacks its data or index object",
        "writing or copying the file failed (is the disk full?)",
        "no temporary file name could be made",
        "reading the file failed",
    };
    if (code <= -1 && code >= -13)
        return "The SD-Video finishing of " + out + " failed: " + kText[-code] + " (code " +
               std::to_string(code) + ").";
    return {};
}

} // namespace

// "clip.AVI" gives "avi". A dot before the last separator belongs to a folder, so "/a.b/clip"
// gives an empty string, as does a name ending in a dot. Only A to Z are lowered, independent of
// the locale; callers compare the result with lower-case literals.
std::string LowerExtension(const std::string& path) {
    size_t slash = path.find_last_of("/\\");
    size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return {};
    std::string ext = path.substr(dot + 1);
    for (char& c : ext) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return ext;
}

std::string ExplainCreateResult(uint32_t code, const JobNames& names) {
    // Besides the engine's own codes (0x8000xxxx of its own, the output's 0x8001xxxx, the clips' and
    // sounds' families) a failed Create hands on what an input's probe returned: that input is at fault.
    const uint32_t family = code >> 16;
    const bool engineCode = code == 0x80000001u || code == 0x80000101u || code == 0x80000102u ||
                            family == 0x8001u || family == 0x8002u || family == 0x8004u;
    // This has to precede the shared table, which would blame the output. For a plain conversion
    // 0x80070005 means that an input could not be read, not that access to the output was denied.
    // Slideshows skip this test and use the table for the same code.
    if (!names.slideshow && code >= 0x80000000u && !engineCode && !names.inputs.empty())
        return Which(names.inputs) + ": the file cannot be read or decoded (code " + Hex(code) + ").";
    std::string common = ExplainCommon(code);
    if (!common.empty())
        return Subject(code, names) + ": " + common;
    if (names.slideshow) {
        // This is a result of -1 seen as unsigned. In a plain conversion the test above has
        // already caught it as an input's failure.
        if (code == 0xFFFFFFFFu)
            return "A picture has an extension other than bmp, jpg, jpeg, png, tif or tiff, or a sound file "
                   "is not a WAV file the slideshow can read.";
        // A bare 1 must be tested before the packed form below, which it also matches as index 0
        // with reason 1; it would then be reported as a missing file.
        if (code == 1 && !names.sounds.empty())
            return Which(names.sounds) + ": the length of the sound could not be measured; is it a WAV file?";
        if (code == 1)
            return "The length of a sound file could not be measured; is it a WAV file?";
        // The upper 12 bits hold an index and the lower 20 the reason. The code does not tell
        // whether the index counts pictures or sounds, so both candidates are named: 0x00100001
        // gives the second picture "or" the second sound, as far as they exist.
        if ((code & 0xFFFFF) == 1 && code < 0x80000000u) {
            uint32_t i = code >> 20;
            std::string which = i < names.inputs.size() ? names.inputs[i] : "";
            if (i < names.sounds.size())
                which += (which.empty() ? "" : " or ") + names.sounds[i];
            return which + ": the file does not exist.";
        }
    }
    // The same packing for any other positive code: 0x00200008 is index 2 with reason 8, so the
    // third input has a time range outside the file. The bounds leave out 0 and the codes with the
    // top bit set, which are not packed.
    if (code < 0x80000000u && code >= 1) {
        const uint32_t index = code >> 20;
        const uint32_t n = code & 0xFFFFF;
        const std::string input = InputName(names, index);
        const std::string ext = LowerExtension(input);
        switch (n) {
        case 1:
            // The file was there when the converter looked: its probe could not read it.
            if (IsRegularFile(input))
                return input + ": the file cannot be read or decoded.";
            return input + ": the file does not exist.";
        case 2:
            // The engine refuses a kind it has no converter for and content its converter cannot use
            // with the same code; which kinds it converts is the engine's business, not this text's.
            if (ext == "avi" || ext == "bmp" || ext == "jpg" || ext == "jpeg" || ext == "png" ||
                ext == "tif" || ext == "tiff")
                return input +
                       ": the file's content cannot be converted (no readable picture or video stream).";
            for (const char* media : {"mpg", "mpeg", "mod", "m2p", "asf", "wmv", "dvr-ms"}) {
                if (ext == media)
                    return input + ": this version cannot convert this " + ext +
                           " file (no converter for its kind, or content the converter cannot read).";
            }
            // The known extensions have returned by now, so what remains is a name without an
            // extension or with one not listed above.
            if (ext.empty())
                return input + ": files without an extension cannot be converted.";
            return input + ": files with the extension '" + ext + "' cannot be converted.";
        case 8:
            return input + ": the chosen time range lies outside the file.";
        case 9:
            return input + ": the file cannot be opened for reading.";
        case 10:
            return input + ": the file does not start with an MPEG pack header.";
        case 11:
            return input + ": its sound format is not supported (only PCM, A-law and mu-law sound is read).";
        default:
            // The bare reason number is kept in the text, so that a result without a case here can
            // still be looked up.
            return input + ": the converter refused the file (probe result " + std::to_string(n) + ").";
        }
    }
    // The last resort shows the raw code, for example for 0x80010004, which belongs to the
    // engine's output family but has no entry in the table.
    return "The conversion into " + names.output + " could not be created (code " + Hex(code) + ").";
}

// Any status other than -1 is itself the report about an input, and value is then ignored; with -1
// the reason is in value. RunConversion may replace the returned text with a disk-full message
// when the output folder has almost no space left.
std::string ExplainReportedFailure(int32_t status, int32_t value, const JobNames& names) {
    const std::string out = names.output;
    if (status != -1)
        return "The input behind report " + Hex(static_cast<uint32_t>(status)) +
               " changed after the conversion was created and can no longer be converted.";
    if (value == 100)
        return "The SD-Video metadata from the registry could not be added to " + out + ".";
    std::string sd = ExplainSdVideo(value, out);
    // -1 has two meanings: the SD-Video table has an entry for it, but here it is the general
    // media failure handled next. The codes -2 to -13 are taken from the table.
    if (!sd.empty() && value != -1)
        return sd;
    if (value == -1)
        return "The conversion into " + out + " failed while reading or writing media (code -1).";
    // Codes with the top bit set arrive as negative numbers, and the cast restores the form the
    // table uses: -2147024784 becomes 0x80070070, the full disk.
    std::string common = ExplainCommon(static_cast<uint32_t>(value));
    if (!common.empty())
        return Subject(static_cast<uint32_t>(value), names) + ": " + common;
    return "The conversion into " + out + " failed (code " + Hex(static_cast<uint32_t>(value)) + ").";
}

} // namespace cli
