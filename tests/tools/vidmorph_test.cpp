// The vidmorph command, run as a program: conversions through the shipped profiles, one clear line and
// no output file for each kind of failure, Ctrl-C during a conversion.
#include "support/fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using vmtest::RunCommand;
using vmtest::ShellQuote;

namespace {

// Goes through ShellQuote into shell command lines, but unquoted into execl, where no shell parses
// it.
const std::string kCli = VM_CLI_PATH;

// Two seconds of 320x240 MJPEG at 25 pictures a second with 44100 Hz stereo PCM; the lengths and
// stream lines expected below come from these numbers. safety_test.cpp asks for the same fixture
// name with the same arguments, and whichever comes first makes the file, so change both together.
std::string ShortAvi() {
    return vmtest::FfmpegFixture(
        "cli_short_mjpeg.avi",
        "-f lavfi -i testsrc=s=320x240:r=25:d=2 -f lavfi -i sine=f=440:d=2:sample_rate=44100 "
        "-ac 2 -c:v mjpeg -q:v 3 -pix_fmt yuvj420p -c:a pcm_s16le");
}

// Runs the command with its standard error captured (standard output is dropped).
vmtest::CommandResult RunCli(const std::string& args, const std::string& env = "") {
    // The order of the redirections matters: standard error first takes over the captured pipe,
    // then standard output alone goes to /dev/null. The other way round both would be dropped. The
    // env text stands before the program, where the shell reads it as assignments for this one
    // command.
    return RunCommand(env + " " + ShellQuote(kCli) + " " + args + " 2>&1 >/dev/null");
}

// Gives -1 when ffprobe prints no duration, which lies outside every range the tests accept, so an
// unreadable file fails the length check. The 9 skips "duration=": from "duration=2.000000" atof
// reads 2.0.
double Duration(const std::string& path) {
    std::string out = vmtest::Ffprobe(path, "format=duration");
    size_t eq = out.find("duration=");
    return eq == std::string::npos ? -1.0 : std::atof(out.c_str() + eq + 9);
}

// The command inherits VIDMORPH_PREFIX from the test's main, which points it at a newly made
// folder. No import runs first, so the names must come from what the command sets up by itself.
TEST(VidmorphCli, ProfilesAreInstalledIntoANewPrefixAndListed) {
    auto r = RunCommand(ShellQuote(kCli) + " profiles");
    ASSERT_EQ(0, r.exitCode);
    for (const char* name : {"WMV 320x240", "SD-Video 320x240", "SD-Video 176x144", "HIGH", "NORMAL", "LOW"})
        EXPECT_NE(std::string::npos, r.output.find(name)) << name;
    EXPECT_EQ(std::string::npos, r.output.find("incomplete"));
}

// One conversion and the codecs it must give. The codecs text needs exactly one space, as the test
// splits it there.
struct ProfileCase {
    const char* profile;
    const char* quality;
    const char* output;
    const char* codecs; // ffprobe codec names, video then sound
};

// Converts one AVI through four profile and quality pairs, then lets ffprobe judge the result, so
// the check does not depend on the command's own report.
TEST(VidmorphCli, ConvertThroughEachShippedFormatGivesAFileFfprobeReads) {
    const ProfileCase cases[] = {
        {"WMV 320x240", "normal", "a.wmv", "wmv2 wmav2"},
        {"WMV 640x480", "low", "b.wmv", "wmv2 wmav2"},
        {"SD-Video 320x240", "high", "c.asf", "mpeg4 adpcm_g726"},
        {"SD-Video 176x144", "low", "d.asf", "mpeg4 adpcm_g726"},
    };
    const std::string input = ShortAvi();
    for (const auto& c : cases) {
        const std::string out = vmtest::ScratchDir() + "/" + c.output;
        auto r = RunCli("convert --progress none --profile " + ShellQuote(c.profile) + " --quality " +
                        c.quality + " -o " + ShellQuote(out) + " " + ShellQuote(input));
        ASSERT_EQ(0, r.exitCode) << c.profile << ": " << r.output;
        std::string probe = vmtest::Ffprobe(out, "stream=codec_type,codec_name");
        // Splits at the space: "mpeg4 adpcm_g726" gives mpeg4 for the picture and adpcm_g726 for
        // the sound.
        std::string video = std::string(c.codecs).substr(0, std::string(c.codecs).find(' '));
        std::string sound = std::string(c.codecs).substr(std::string(c.codecs).find(' ') + 1);
        // The two keys are matched as neighbouring lines, which ties the codec to its kind of
        // stream. Two separate searches would also accept the codecs on the wrong streams.
        EXPECT_NE(std::string::npos, probe.find("codec_name=" + video + "\ncodec_type=video"))
            << c.profile << "\n"
            << probe;
        EXPECT_NE(std::string::npos, probe.find("codec_name=" + sound + "\ncodec_type=audio"))
            << c.profile << "\n"
            << probe;
        EXPECT_NEAR(2.0, Duration(out), 0.2) << c.profile;
    }
}

// The pictures last 1.5 s and 2 s, given after the colon, so the show must last 3.5 s. The sound
// is only 2 s long and must not shorten it.
TEST(VidmorphCli, SlideshowLastsAsLongAsItsPictures) {
    const std::string jpg =
        vmtest::FfmpegFixture("cli_picture.jpg", "-f lavfi -i testsrc=s=320x240 -frames:v 1");
    const std::string png =
        vmtest::FfmpegFixture("cli_picture.png", "-f lavfi -i testsrc2=s=320x240 -frames:v 1");
    const std::string wav = vmtest::FfmpegFixture("cli_sound.wav", "-f lavfi -i sine=d=2 -ac 1 -ar 22050");
    const std::string out = vmtest::ScratchDir() + "/show.wmv";
    auto r =
        RunCli("slideshow --progress none -o " + ShellQuote(out) + " --picture " + ShellQuote(jpg + ":1.5") +
               " --picture " + ShellQuote(png + ":2") + " --sound " + ShellQuote(wav));
    ASSERT_EQ(0, r.exitCode) << r.output;
    EXPECT_NEAR(3.5, Duration(out), 0.2);
}

// The expected length, size and sound format are those ShortAvi asks ffmpeg for; changing that
// fixture means changing these lines too.
TEST(VidmorphCli, ProbeTellsTheEnginesVerdictLengthAndStreams) {
    auto r = RunCommand(ShellQuote(kCli) + " probe " + ShellQuote(ShortAvi()));
    ASSERT_EQ(0, r.exitCode) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("converter: accepts it; length 2.000 s")) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("video: mjpeg 320x240")) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("sound: pcm_s16le 44100 Hz 2 channel(s)")) << r.output;
}

// A WMV input: probe accepts it and convert makes the file; one whose sound is MPEG audio is refused.
TEST(VidmorphCli, AsfInputsAreProbedAndConverted) {
    const std::string wmv = vmtest::FfmpegFixture(
        "cli_input.wmv", "-f lavfi -i testsrc=s=160x120:r=15:d=2 -f lavfi -i sine=d=2 -c:v wmv2 -c:a wmav2");
    const std::string mp2 = vmtest::FfmpegFixture(
        "cli_input_mp2.asf",
        "-f lavfi -i testsrc=s=160x120:r=15:d=1 -f lavfi -i sine=d=1 -c:v wmv2 -c:a mp2");
    auto r = RunCommand(ShellQuote(kCli) + " probe " + ShellQuote(wmv));
    ASSERT_EQ(0, r.exitCode) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("kind: ASF/WMV file")) << r.output;
    // The decimals are left open: unlike the AVI's 2.000 s, the length here needs only to start
    // with 2.
    EXPECT_NE(std::string::npos, r.output.find("converter: accepts it; length 2.")) << r.output;
    // RunCli this time, because the reason for the refusal is looked for on standard error, while
    // the accepted file's report above came on standard output.
    r = RunCli("probe " + ShellQuote(mp2));
    EXPECT_EQ(1, r.exitCode) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("cannot convert this asf file")) << r.output;

    const std::string out = vmtest::ScratchDir() + "/from_wmv.asf";
    r = RunCli("convert --progress none --profile 'SD-Video 176x144' -o " + ShellQuote(out) + " " +
               ShellQuote(wmv));
    ASSERT_EQ(0, r.exitCode) << r.output;
    EXPECT_NEAR(2.0, Duration(out), 0.2);
}

// Reads the events from standard output, so RunCli, which drops it, does not fit here.
TEST(VidmorphCli, JsonProgressEndsWithTheFinishedEvent) {
    const std::string out = vmtest::ScratchDir() + "/json.wmv";
    auto r = RunCommand(ShellQuote(kCli) + " convert --progress json -o " + ShellQuote(out) + " " +
                        ShellQuote(ShortAvi()) + " 2>/dev/null");
    ASSERT_EQ(0, r.exitCode) << r.output;
    // Position 0 means that nothing, not even a blank line, comes before the first event; a
    // program reading the stream can parse from the first byte.
    EXPECT_EQ(0u, r.output.find("{\"event\":\"progress\",\"percent\":")) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("{\"event\":\"progress\",\"percent\":100,")) << r.output;
    // The path is compared as it stands, which works as long as it holds no character that JSON
    // must escape.
    EXPECT_NE(std::string::npos, r.output.find("{\"event\":\"finished\",\"output\":\"" + out + "\""))
        << r.output;
}

// One failing command line, the text its error must hold and the path that must stay empty.
struct FailureCase {
    const char* what;
    // All that follows the program's name, with paths already quoted for the shell.
    std::string args;
    // Shell assignments set before the program; empty adds none.
    std::string env;
    std::string expected; // part of the one line
    std::string output;   // must not exist afterwards
};

// Prepares the broken inputs, lists the cases, then runs them one after another. Many cases share
// out.wmv, so it must not exist when the test starts: DoubleDashEndsTheOptions makes a file of
// that name in the same folder and has to run later.
TEST(VidmorphCli, EachFailureGivesOneClearLineAndLeavesNoFile) {
    const std::string dir = vmtest::ScratchDir();
    const std::string avi = ShortAvi();
    // A good AVI under an unknown extension, so the refusal can only be about the name.
    const std::string odd = dir + "/clip.xyz";
    fs::copy_file(avi, odd, fs::copy_options::overwrite_existing);
    const std::string bad = dir + "/bad.jpg";
    const std::string junk = dir + "/junk.avi";
    const std::string junkWav = dir + "/junk.wav";
    const std::string soundOnly =
        vmtest::FfmpegFixture("cli_sound_only.asf", "-f lavfi -i sine=d=1 -c:a wmav2");
    // An ASF file cut inside its first data packet: the header reads, no picture decodes.
    const std::string cut = dir + "/cut.asf";
    {
        const std::string whole = vmtest::FfmpegFixture(
            "cli_short.asf",
            "-f lavfi -i testsrc=s=160x120:r=10:d=1 -f lavfi -i sine=d=1 -c:v wmv2 -c:a wmav2");
        const auto bytes = vmtest::ReadWholeFile(whole);
        const std::string text(bytes.begin(), bytes.end());
        const size_t data = text.find(std::string("\x36\x26\xB2\x75\x8E\x66\xCF\x11", 8));
        // Stops here when the marker is missing: npos + 750 would wrap round to 749 and the test
        // would go on with a wrongly cut file.
        ASSERT_NE(std::string::npos, data);
        // Keeps everything before the marker and 750 bytes from it on; with the marker at 5000 the
        // file ends at 5750.
        vmtest::WriteWholeFile(cut, text.data(), data + 50 + 700);
    }
    // Gets the AVI's bytes under an .mpg name. The expected message still says mpg, so it follows
    // the extension and not the contents.
    const std::string mpg = dir + "/clip.mpg";
    const std::string mp2 = vmtest::FfmpegFixture(
        "cli_mp2_sound.avi",
        "-f lavfi -i testsrc=s=64x48:r=25:d=1 -f lavfi -i sine=r=44100:d=1 -c:v mjpeg -c:a mp2");
    fs::copy_file(avi, mpg, fs::copy_options::overwrite_existing);
    // A folder no new file can be made in: read-only for ordinary users; as root, /proc.
    std::string locked = dir + "/locked";
    fs::create_directories(locked);
    // Mode 0555 allows listing and entering but not creating. It does not hold root back, hence
    // the other folder for that user.
    chmod(locked.c_str(), 0555);
    if (geteuid() == 0)
        locked = "/proc";
    const std::string out = dir + "/out.wmv";
    // Starts and ends with a space, so it fits between a command and its input: "convert" + q +
    // "'x.avi'".
    const std::string q = " --progress none -o " + ShellQuote(out) + " ";
    // Only paths are put in here; the damaged files themselves are written below, before the first
    // run. Two cases need care: a line break in a name must be shown as a backslash and n, or the
    // message would take two lines, and the folder case checks that no file appears under the
    // folder's name with .wmv added.
    const FailureCase cases[] = {
        {"missing input", "convert" + q + ShellQuote(dir + "/none.avi"), "",
         "none.avi: the file does not exist", out},
        {"unsupported extension", "convert" + q + ShellQuote(odd), "", "extension 'xyz' cannot be converted",
         out},
        {"kind the engine refuses", "convert" + q + ShellQuote(mpg), "", "cannot convert this mpg file", out},
        {"unknown profile", "convert --profile Nonesuch" + q + ShellQuote(avi), "",
         "Unknown profile 'Nonesuch'", out},
        {"unwritable folder",
         "convert --progress none -o " + ShellQuote(locked + "/out.wmv") + " " + ShellQuote(avi), "",
         "cannot be written to", locked + "/out.wmv"},
        {"full disk", "convert" + q + ShellQuote(avi), "VIDMORPH_CLI_FREE_SPACE=100000",
         "Not enough free disk space", out},
        {"time range outside the file", "convert --start 5" + q + ShellQuote(avi), "",
         "time range lies outside the file", out},
        {"codec without encoder", "convert --vcodec XVID" + q + ShellQuote(avi), "", "no video encoder", out},
        {"name outside the code page", "convert" + q + ShellQuote(dir + "/caf\xC3\xA9.avi"), "",
         "cannot be written in the active code page 932", out},
        {"undecodable picture names the input", "convert" + q + ShellQuote(bad), "",
         "bad.jpg: a picture or movie clip cannot be opened or decoded", out},
        {"forbidden character in the output",
         "convert --progress none -o " + ShellQuote(dir + "/a?b.wmv") + " " + ShellQuote(avi), "",
         "may not contain", dir + "/a?b.wmv"},
        {"a folder as the output", "convert --progress none -o " + ShellQuote(dir) + " " + ShellQuote(avi),
         "", "is a folder", dir + ".wmv"},
        {"unreadable movie names the input", "convert" + q + ShellQuote(junk), "",
         "junk.avi: the file cannot be read or decoded", out},
        {"movie with compressed sound", "convert" + q + ShellQuote(mp2), "",
         "mp2_sound.avi: its sound format is not supported", out},
        {"movie without pictures names the input", "convert" + q + ShellQuote(soundOnly), "",
         "cli_sound_only.asf: the file cannot be read or decoded", out},
        {"unreadable slideshow sound names the sound",
         "slideshow --progress none -o " + ShellQuote(out) + " --picture " +
             ShellQuote(
                 vmtest::FfmpegFixture("cli_picture.jpg", "-f lavfi -i testsrc=s=320x240 -frames:v 1") +
                 ":1") +
             " --sound " + ShellQuote(junkWav),
         "", "junk.wav: the length of the sound could not be measured", out},
        {"movie cut in its first packet fails and names the input", "convert" + q + ShellQuote(cut), "",
         "cut.asf: a picture or movie clip cannot be opened or decoded", out},
        {"option value outside its range", "convert --fps 31" + q + ShellQuote(avi), "",
         "--fps needs a whole number from 1 to 30", out},
        {"newline in a name", "convert" + q + ShellQuote(dir + "/new\nline.avi"), "",
         "new\\nline.avi: the file does not exist", out},
        {"extension no profile writes",
         "convert --progress none -o " + ShellQuote(dir + "/out.mp4") + " " + ShellQuote(avi), "",
         "out.mp4: no compression profile writes .mp4 files; name the output .wmv or .asf", dir + "/out.mp4"},
        {"extension the named profile does not write",
         "convert --progress none --profile 'WMV 320x240' -o " + ShellQuote(dir + "/out.mpg") + " " +
             ShellQuote(avi),
         "", "the profile 'WMV 320x240' writes .wmv or .asf files, not .mpg", dir + "/out.mpg"},
    };
    vmtest::WriteWholeFile(bad, "\xFF\xD8 not a picture", 17);
    // The sizes are written out because the texts hold zero bytes, where a strlen would stop after
    // 5. Here it is 4 for RIFF, 4 for the length and 12 for the rest, 20 in all.
    vmtest::WriteWholeFile(junkWav, "RIFF\x10\0\0\0WAVEfmt junk", 20);
    vmtest::WriteWholeFile(junk, "RIFF\x10\0\0\0AVI LIST", 16);
    // The file must exist under this name; otherwise the case could fail for a missing file and
    // not for a letter the code page lacks.
    fs::copy_file(avi, dir + "/caf\xC3\xA9.avi", fs::copy_options::overwrite_existing);
    for (const auto& c : cases) {
        auto r = RunCli(c.args, c.env);
        // Only asks for a nonzero status: the tests below expect 2 for an unknown option but 1 for
        // a refused file, and this table holds both option mistakes and bad files.
        EXPECT_NE(0, r.exitCode) << c.what;
        // Counting line ends also catches a message without a final line break, which would count
        // 0.
        EXPECT_EQ(1, std::count(r.output.begin(), r.output.end(), '\n')) << c.what << ": " << r.output;
        EXPECT_NE(std::string::npos, r.output.find(c.expected)) << c.what << ": " << r.output;
        EXPECT_FALSE(fs::exists(c.output)) << c.what;
    }
    // The path is built again because locked names /proc by now when root runs the test. The
    // folder becomes writable for its owner again.
    chmod((dir + "/locked").c_str(), 0755);
}

// The whole contents of a text file.
std::string ReadText(const std::string& path) {
    auto bytes = vmtest::ReadWholeFile(path);
    return std::string(bytes.begin(), bytes.end());
}

// Tries both spellings of the help option with five commands, then the version text.
TEST(VidmorphCli, EveryCommandAnswersHelpOnStandardOutput) {
    for (const char* command : {"convert", "slideshow", "profiles", "probe", "reg"}) {
        for (const char* help : {"--help", "-h"}) {
            SCOPED_TRACE(std::string(command) + " " + help);
            // Help wins wherever it stands before "--", even after other arguments.
            auto r = RunCommand(ShellQuote(kCli) + " " + command + " -o x.wmv " + help + " 2>&1");
            EXPECT_EQ(0, r.exitCode) << r.output;
            // Found at 0, so the usage line must open the output with no error or warning before
            // it.
            EXPECT_EQ(0u, r.output.find(std::string("usage: vidmorph ") + command)) << r.output;
            EXPECT_NE(std::string::npos, r.output.find("-h, --help")) << r.output;
            EXPECT_NE(std::string::npos, r.output.find("exit status:")) << r.output;
        }
    }
    auto r = RunCommand(ShellQuote(kCli) + " --version");
    EXPECT_EQ(0, r.exitCode);
    EXPECT_EQ(0u, r.output.find("vidmorph ")) << r.output;
    // The slash asks for an absolute path, which tells a user exactly which library was loaded.
    EXPECT_NE(std::string::npos, r.output.find("engine library: /")) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("libavcodec ")) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("libavformat ")) << r.output;
}

// Joins the help of five commands, takes the first option named on each option line and looks for
// it in the manual page. An option missing from the page fails by name.
TEST(VidmorphCli, ManualPageHoldsEveryOptionOfTheHelp) {
    auto man = RunCommand(ShellQuote(kCli) + " --help-man");
    ASSERT_EQ(0, man.exitCode);
    EXPECT_EQ(0u, man.output.find(".TH VIDMORPH 1")) << man.output.substr(0, 200);
    std::string help;
    for (const char* command : {"convert", "slideshow", "profiles", "probe", "reg"})
        help += RunCommand(ShellQuote(kCli) + " " + command + " --help").output;
    size_t options = 0;
    // An option line starts with four spaces and a dash. The position moves on to the dash, and
    // the next search starts behind it, so no line is taken twice. From "    -h, --help" the loop
    // takes "-h", as the name ends at a space, comma or line break.
    for (size_t at = help.find("    -"); at != std::string::npos; at = help.find("\n    -", at + 1)) {
        at = help.find('-', at);
        size_t end = help.find_first_of(" ,\n", at);
        std::string option = help.substr(at, end - at), roff;
        // Manual pages write a dash as backslash and dash, so --fps is looked up as \-\-fps.
        for (char c : option)
            roff += c == '-' ? std::string("\\-") : std::string(1, c);
        EXPECT_NE(std::string::npos, man.output.find(".B " + roff)) << option;
        ++options;
    }
    // Guards the loop itself: if the help's layout changed and nothing matched, the test would
    // otherwise pass without checking anything. An option listed by several commands counts once
    // for each.
    EXPECT_GT(options, 20u);
}

// Runs the same file name without and with "--" before it: first it is taken for an option, then
// for a file.
TEST(VidmorphCli, DoubleDashEndsTheOptions) {
    const std::string dir = vmtest::ScratchDir();
    fs::copy_file(ShortAvi(), dir + "/-x.avi", fs::copy_options::overwrite_existing);
    // The name must start with a dash, which a full path never does, so the command runs inside
    // the folder. This needs VM_CLI_PATH to be absolute, or the program would not be found after
    // the cd.
    const std::string cd = "cd " + ShellQuote(dir) + " && " + ShellQuote(kCli);
    auto r = RunCommand(cd + " convert --progress none -o out.wmv -x.avi 2>&1");
    // Status 2 marks a mistake in the command line, unlike the 1 expected for files that cannot be
    // converted.
    EXPECT_EQ(2, r.exitCode) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("unknown option -x.avi")) << r.output;
    r = RunCommand(cd + " convert --progress none -o out.wmv -- -x.avi 2>&1");
    EXPECT_EQ(0, r.exitCode) << r.output;
    EXPECT_NEAR(2.0, Duration(dir + "/out.wmv"), 0.2);
    r = RunCommand(cd + " probe -- -x.avi 2>&1");
    EXPECT_EQ(0, r.exitCode) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("converter: accepts it")) << r.output;
}

// Probes a refused and a good file in one run and checks the two output streams apart from each
// other.
TEST(VidmorphCli, ProbeKeepsTheReportOnStandardOutputAndOneErrorLinePerRefusedFile) {
    const std::string dir = vmtest::ScratchDir();
    const std::string junk = dir + "/junk.avi", err = dir + "/probe.err";
    vmtest::WriteWholeFile(junk, "RIFF\x10\0\0\0AVI LIST", 16);
    // Standard error goes to a file so that RunCommand captures standard output alone; joined
    // together, the count of error lines would mean nothing.
    auto r = RunCommand(ShellQuote(kCli) + " probe " + ShellQuote(junk) + " " + ShellQuote(ShortAvi()) +
                        " 2>" + ShellQuote(err));
    // One refused file is enough for status 1, though the good one after it is still probed and
    // reported.
    EXPECT_EQ(1, r.exitCode);
    // Both reports, the refused file's reason included, on standard output.
    EXPECT_EQ(0u, r.output.find(junk + "\n  kind: AVI movie\n  converter: " + junk + ": ")) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("converter: accepts it; length 2.000 s")) << r.output;
    const std::string errors = ReadText(err);
    // Exactly one line for two files, so the accepted file must add nothing to standard error.
    EXPECT_EQ(1, std::count(errors.begin(), errors.end(), '\n')) << errors;
    EXPECT_EQ(0u, errors.find("vidmorph: " + junk + ": ")) << errors;
}

// Calls the completion function directly, with the variables that bash would set at a press of
// Tab, and reads the offers one per line.
TEST(VidmorphCli, BashCompletionOffersCommandsOptionsAndProfileNames) {
    struct Case {
        // Starts with a space to part it from the program. A space at the end means that a new
        // word is being completed.
        const char* line; // after the program's name
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {" ", {"convert", "slideshow", "profiles", "probe", "reg", "--version"}},
        {" convert --profile ", {"WMV\\ 320x240", "SD-Video\\ 176x144"}},
        {" convert --qu", {"--quality", "--quality-value"}},
        {" slideshow --p", {"--picture", "--profile", "--progress"}},
        {" reg ", {"import", "export"}},
    };
    for (const Case& c : cases) {
        const std::string line = kCli + c.line;
        // read drops a space at the end, so an empty word is added for it: " convert --profile "
        // gives four words and COMP_CWORD 3, the empty one. " convert --qu" gives three words and
        // COMP_CWORD 2, the unfinished option.
        const std::string script = "source /usr/share/bash-completion/bash_completion; source " +
                                   ShellQuote(VM_COMPLETION) + "; COMP_LINE=" + ShellQuote(line) +
                                   "; COMP_POINT=${#COMP_LINE}; read -ra COMP_WORDS <<< \"$COMP_LINE\"; "
                                   "[[ $COMP_LINE == *' ' ]] && COMP_WORDS+=(''); "
                                   "COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _vidmorph; printf '%s\\n' "
                                   "\"${COMPREPLY[@]}\"";
        // popen starts sh, while the script uses arrays and <<<, so bash is called by name and
        // gets the script as one quoted argument.
        auto r = RunCommand("bash -c " + ShellQuote(script));
        // The line breaks on both sides make this a match of whole lines; without them
        // "--quality-value" alone would also satisfy "--quality". Further offers are allowed.
        for (const std::string& word : c.expected)
            EXPECT_NE(std::string::npos, ("\n" + r.output).find("\n" + word + "\n"))
                << c.line << ": " << r.output;
    }
}

// A picture has no length of its own and no end is given, so the 5 seconds are the command's
// default.
TEST(VidmorphCli, AStillWithoutAnEndLastsFiveSeconds) {
    const std::string jpg =
        vmtest::FfmpegFixture("cli_picture.jpg", "-f lavfi -i testsrc=s=320x240 -frames:v 1");
    const std::string out = vmtest::ScratchDir() + "/still.wmv";
    auto r = RunCli("convert --progress none -o " + ShellQuote(out) + " " + ShellQuote(jpg));
    ASSERT_EQ(0, r.exitCode) << r.output;
    EXPECT_NEAR(5.0, Duration(out), 0.2);
}

// Uses fork and execl and not RunCommand, because the signal must reach the command itself while
// it runs, and popen gives no process number. The 30-second input leaves time to interrupt it.
TEST(VidmorphCli, CtrlCStopsTheConversionRemovesThePartialFileAndExits130) {
    const std::string input = vmtest::FfmpegFixture(
        "cli_long_mjpeg.avi",
        "-f lavfi -i testsrc=s=640x480:r=25:d=30 -f lavfi -i sine=f=440:d=30:sample_rate=44100 "
        "-ac 2 -c:v mjpeg -q:v 3 -pix_fmt yuvj420p -c:a pcm_s16le");
    const std::string out = vmtest::ScratchDir() + "/long.wmv";
    int err[2];
    ASSERT_EQ(0, pipe(err));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(err[1], STDERR_FILENO);
        close(err[0]);
        close(err[1]);
        execl(kCli.c_str(), kCli.c_str(), "convert", "--progress", "lines", "--profile", "WMV 640x480",
              "--quality", "high", "-o", out.c_str(), input.c_str(), static_cast<char*>(nullptr));
        // Reached only when execl fails. _exit leaves the child at once, without the exit handlers
        // and buffered output it copied from the test process.
        _exit(127);
    }
    // The parent must give up its own write end: while it stays open, the pipe never reports its
    // end and the reading loops would wait for ever.
    close(err[1]);
    // Interrupt once the conversion reports progress, as a person pressing Ctrl-C would.
    FILE* lines = fdopen(err[0], "r");
    char line[512];
    bool progressed = false;
    std::string seen;
    // Ends at the first line with a percent sign, or at the end of the pipe when the command quits
    // early; progressed tells the two apart.
    while (fgets(line, sizeof(line), lines)) {
        seen += line;
        if (std::string(line).find("%") != std::string::npos) {
            progressed = true;
            break;
        }
    }
    ASSERT_TRUE(progressed) << seen;
    // The conversion writes a temporary file beside the output; the output appears only at the end.
    EXPECT_FALSE(fs::exists(out));
    kill(child, SIGINT);
    // Reads to the end before waiting for the child: this collects its last messages, and the
    // child cannot block on a full pipe.
    while (fgets(line, sizeof(line), lines))
        seen += line;
    fclose(lines);
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    // The command has to catch the signal and exit by itself; a process that SIGINT simply ended
    // would fail here.
    ASSERT_TRUE(WIFEXITED(status));
    // 130 is 128 plus 2, the number of SIGINT, as shells report it.
    EXPECT_EQ(130, WEXITSTATUS(status)) << seen;
    EXPECT_FALSE(fs::exists(out));
    EXPECT_NE(std::string::npos, seen.find("partial file")) << seen;
}

} // namespace
