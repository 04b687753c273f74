// The installed tree and the Debian package, used from outside the project: programs built with
// pkg-config and with find_package(Vidmorph) convert a clip through the installed engine; the .deb
// holds the files and their dependencies, and the vidmorph command unpacked from it works.
#include "support/fixtures.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace fs = std::filesystem;
using vmtest::RunCommand;
using vmtest::ShellQuote;

namespace {

// These come from the build as macros. kLib is a relative library folder, so it can be joined both
// to a test root and to "/usr/".
const std::string kBuild = VM_BUILD_DIR;
const std::string kOutside = VM_OUTSIDE_DIR;
const std::string kFlags = VM_OUTSIDE_FLAGS;
const std::string kLib = VM_LIBDIR;

// Runs a command line with standard error joined to standard output.
vmtest::CommandResult Shell(const std::string& commandLine) {
    // The parentheses make the redirection cover the whole command line; without them it would
    // apply only to the last command of an "&&" chain.
    return RunCommand("(" + commandLine + ") 2>&1");
}

std::string SmallAvi() {
    return vmtest::FfmpegFixture("install_clip.avi", "-f lavfi -i testsrc=s=160x120:r=15:d=1 -f lavfi -i "
                                                     "sine=d=1 -c:v mjpeg -c:a pcm_s16le");
}

// Checks the codecs of both streams, so a file that lost its sound or merely has the right
// extension doesn't pass.
void ExpectWindowsMedia(const std::string& path) {
    const std::string streams = vmtest::Ffprobe(path, "stream=codec_name");
    EXPECT_NE(std::string::npos, streams.find("codec_name=wmv2")) << path << "\n" << streams;
    EXPECT_NE(std::string::npos, streams.find("codec_name=wmav2")) << path << "\n" << streams;
}

// Installs into a scratch folder and uses only that tree: first its layout, then its command, then
// a program built with pkg-config and the same one built with CMake. Later steps need the earlier
// ones, so build and conversion failures end the test.
TEST(Install, TreeIsUsedFromOutsideThroughPkgConfigAndCMake) {
    const std::string scratch = vmtest::ScratchDir();
    const std::string root = scratch + "/root";
    auto r = Shell("cmake --install " + ShellQuote(kBuild) + " --prefix " + ShellQuote(root));
    ASSERT_EQ(0, r.exitCode) << r.output;

    // Public libraries with SONAME versions; the platform and host libraries in the private folder.
    for (const char* lib : {"vidmorph", "shrinkpad", "linkpane"}) {
        const std::string file = root + "/" + kLib + "/lib" + lib + ".so";
        // readelf prints the SONAME in square brackets. The name with ".so.0" is what programs
        // record when they link, so it must not change while the interface stays compatible.
        auto d = Shell("readelf -d " + ShellQuote(file));
        EXPECT_NE(std::string::npos, d.output.find(std::string("[lib") + lib + ".so.0]")) << d.output;
        EXPECT_TRUE(fs::exists(root + "/" + kLib + "/pkgconfig/" + lib + ".pc")) << lib;
    }
    for (const char* lib : {"platform_win32", "platform_wmf", "contman"}) {
        EXPECT_TRUE(fs::exists(root + "/" + kLib + "/vidmorph/lib" + lib + ".so")) << lib;
        // A private library in the public folder would be found by other programs' linkers, so its
        // absence there is checked too.
        EXPECT_FALSE(fs::exists(root + "/" + kLib + "/lib" + lib + ".so")) << lib;
    }
    for (const char* file :
         {"bin/vidmorph", "bin/vidmorph-catalogue", "bin/linkpane-demo", "share/vidmorph/profiles.reg",
          "share/man/man1/vidmorph.1", "share/bash-completion/completions/vidmorph",
          "include/vidmorph/Vidmorph.h", "include/vidmorph/shrinkpad/ShrinkpadProfiles.h"})
        EXPECT_TRUE(fs::exists(root + "/" + file)) << file;

    // The installed command runs with the installed engine (found through its RPATH).
    r = Shell(ShellQuote(root + "/bin/vidmorph") + " --version");
    EXPECT_EQ(0, r.exitCode) << r.output;
    // The path is made canonical because the command reports a resolved one, which differs from
    // the scratch path if that contains a symbolic link.
    EXPECT_NE(std::string::npos, r.output.find("engine library: " + fs::canonical(root).string() + "/"))
        << r.output;

    const std::string input = SmallAvi();
    // Needed twice in the compile commands: a variable set in front of g++ isn't passed to the
    // pkg-config inside "$( )", so it is repeated there.
    const std::string pc = "PKG_CONFIG_PATH=" + ShellQuote(root + "/" + kLib + "/pkgconfig");
    const std::string pcExe = scratch + "/convert-pc";
    r = Shell(pc + " g++ -std=c++20 " + kFlags + " -o " + ShellQuote(pcExe) + " " +
              ShellQuote(kOutside + "/convert.cpp") + " $(" + pc + " pkg-config --cflags --libs vidmorph)");
    ASSERT_EQ(0, r.exitCode) << r.output;
    // The scratch root isn't in the loader's search path, so the program built by hand needs this
    // variable to find the libraries. The CMake build below runs without it, since CMake writes
    // the library folder into what it builds.
    r = Shell("LD_LIBRARY_PATH=" + ShellQuote(root + "/" + kLib) + " " + ShellQuote(pcExe) + " " +
              ShellQuote(input) + " " + ShellQuote(scratch + "/pc.wmv"));
    ASSERT_EQ(0, r.exitCode) << r.output;
    ExpectWindowsMedia(scratch + "/pc.wmv");

    // The other libraries' headers and pkg-config files work together.
    const std::string probe = scratch + "/others.cpp";
    // This program is compiled and linked but not run. The call to ListProfiles makes the linker
    // resolve a real symbol, not just accept the headers.
    const char program[] = "#include <Linkpane.h>\n#include <ShrinkpadProfiles.h>\n"
                           "int main() { return shrinkpad::ListProfiles().size() > 1000; }\n";
    // The size leaves out the terminating zero, which doesn't belong in a source file.
    vmtest::WriteWholeFile(probe, program, sizeof program - 1);
    r = Shell(pc + " g++ -std=c++20 " + kFlags + " -o " + ShellQuote(scratch + "/others") + " " +
              ShellQuote(probe) + " $(" + pc + " pkg-config --cflags --libs shrinkpad linkpane)");
    EXPECT_EQ(0, r.exitCode) << r.output;

    const std::string cm = scratch + "/cmake-build";
    // The prefix path is what lets find_package locate the installed package. Configuring and
    // building are joined with "&&", so a failed configuration isn't hidden by the build step.
    r = Shell("cmake -S " + ShellQuote(kOutside) + " -B " + ShellQuote(cm) +
              " -DCMAKE_PREFIX_PATH=" + ShellQuote(root) + " -DCMAKE_CXX_FLAGS=" + ShellQuote(kFlags) +
              " && cmake --build " + ShellQuote(cm));
    ASSERT_EQ(0, r.exitCode) << r.output;
    r = Shell(ShellQuote(cm + "/convert") + " " + ShellQuote(input) + " " +
              ShellQuote(scratch + "/cmake.wmv"));
    ASSERT_EQ(0, r.exitCode) << r.output;
    ExpectWindowsMedia(scratch + "/cmake.wmv");
}

TEST(Install, DebianPackageHoldsTheFilesAndItsCommandRuns) {
    const std::string scratch = vmtest::ScratchDir();
    // Packages the existing build tree, with the result placed in the scratch folder instead of
    // the working directory.
    auto r = Shell("cpack -G DEB --config " + ShellQuote(kBuild + "/CPackConfig.cmake") + " -B " +
                   ShellQuote(scratch + "/pkg"));
    ASSERT_EQ(0, r.exitCode) << r.output;
    std::string deb;
    for (const auto& entry : fs::directory_iterator(scratch + "/pkg")) {
        // The package name includes parts the test doesn't know, such as version and architecture,
        // so it is found by its extension among whatever else cpack leaves there.
        if (entry.path().extension() == ".deb")
            deb = entry.path().string();
    }
    ASSERT_FALSE(deb.empty()) << r.output;

    r = Shell("dpkg-deb --info " + ShellQuote(deb));
    ASSERT_EQ(0, r.exitCode) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("Package: vidmorph")) << r.output;
    // Matched as parts of the text, because package names such as libavcodec carry a version
    // number that differs between distributions.
    for (const char* dependency :
         {"libavcodec", "libavformat", "libswscale", "libswresample", "libsqlite3-0"})
        EXPECT_NE(std::string::npos, r.output.find(dependency)) << dependency << "\n" << r.output;

    r = Shell("dpkg-deb --contents " + ShellQuote(deb));
    ASSERT_EQ(0, r.exitCode) << r.output;
    // dpkg-deb lists paths relative to the root, as in "./usr/bin/vidmorph", so a dot is put in
    // front of each name before the search.
    for (const std::string& file :
         {std::string("/usr/bin/vidmorph"), "/usr/" + kLib + "/libvidmorph.so.0",
          "/usr/" + kLib + "/vidmorph/libplatform_win32.so", "/usr/" + kLib + "/pkgconfig/vidmorph.pc",
          "/usr/" + kLib + "/cmake/Vidmorph/VidmorphConfig.cmake",
          std::string("/usr/share/man/man1/vidmorph.1"), std::string("/usr/share/vidmorph/profiles.reg")})
        EXPECT_NE(std::string::npos, r.output.find("." + file)) << file;

    // Unpacked into a root of its own, the command finds its libraries and profiles there.
    const std::string root = scratch + "/unpacked";
    // Extracts the files only: nothing is registered with the package system, and no root rights
    // are needed.
    r = Shell("dpkg-deb -x " + ShellQuote(deb) + " " + ShellQuote(root));
    ASSERT_EQ(0, r.exitCode) << r.output;
    const std::string cli = ShellQuote(root + "/usr/bin/vidmorph");
    r = Shell(cli + " probe " + ShellQuote(SmallAvi()));
    EXPECT_EQ(0, r.exitCode) << r.output;
    // The clip is generated with a duration of one second, which gives the 1.000 here.
    EXPECT_NE(std::string::npos, r.output.find("converter: accepts it; length 1.000 s")) << r.output;
    // Both outputs land in one string, and the exit code is 0 only if both commands succeed.
    r = Shell(cli + " profiles --names && " + cli + " --version");
    EXPECT_EQ(0, r.exitCode) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("WMV 320x240")) << r.output;
    EXPECT_NE(std::string::npos,
              r.output.find(fs::canonical(root).string() + "/usr/" + kLib + "/libvidmorph.so"))
        << r.output;
    std::string pcText;
    for (unsigned char c : vmtest::ReadWholeFile(root + "/usr/" + kLib + "/pkgconfig/vidmorph.pc"))
        pcText += static_cast<char>(c);
    // Position 0 means the file starts with this line. The prefix is the final install location,
    // not the folder the package was unpacked into for this test.
    EXPECT_EQ(0u, pcText.find("prefix=/usr\n")) << pcText;
}

} // namespace
