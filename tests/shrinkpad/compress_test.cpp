// The compression dialog as a user meets it: set-up from the catalogue's selection, the format list
// and quality levels, the estimate, progress and remaining time, OK with its failures and successes,
// Cancel during a conversion, and the result registered in the catalogue.
#include "compress_support.h"

#include "mfc/backend.h"
#include "mfc/gdibitmap.h"
#include "utilex/CcustomReg.h"
#include "utilex/CreateDIB.h"
#include "win32/files.h"
#include "win32/paths.h"
#include "win32/sync.h"
#include "win32/system.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

using namespace shrinktest;
namespace fs = std::filesystem;

// Written into .reg key headers as it stands, so once the C++ escapes are resolved the text holds
// single backslashes. Profile() appends the profile's own key and its level keys below it.
const std::string kRoot = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvane\\Lumacore\\Encod\\Mp4Cnv";

// Eight lower-case digits with leading zeros, the form a dword: value takes in .reg text: 384000
// becomes 0005dc00. The buffer needs nine bytes with the terminator.
std::string Hex(DWORD v) {
    char b[16];
    std::snprintf(b, sizeof(b), "%08x", v);
    return b;
}

// Initialised by position, so the order of the fields matters: {384000, 32000, 15, 320, 240} is
// video rate, audio rate, frames per second, width, height. Both rates are in bits per second; a
// level that gives only its rates gets 15 fps at 320 x 240.
struct LevelValues {
    DWORD video = 0, audio = 0, fps = 15, width = 320, height = 240;
};

// A profile with three levels; a level whose video rate is 0 has no VIDEO key.
std::string Profile(const std::string& key, const std::string& name, const std::string& format,
                    const LevelValues (&levels)[3]) {
    // The key name and the shown name are separate: the dialog's list is expected to show NAME
    // ("P0"), never the key ("K0").
    std::string k = kRoot + "\\" + key;
    std::string s = "[" + k + "]\r\n\"NAME\"=\"" + name + "\"\r\n\"FORMAT\"=\"" + format +
                    "\"\r\n\"EXTENSION\"=\"asf\"\r\n\"MULTICPU\"=dword:00000001\r\n\r\n";
    // The index into levels picks the key name, so levels[1] is the NORMAL level;
    // ImportViewProfiles relies on that to break just this one.
    const char* names[3] = {"HIGH", "NORMAL", "LOW"};
    for (int i = 0; i < 3; ++i) {
        const LevelValues& l = levels[i];
        // The AUDIO key is written for each level, even one without video, so such a level is
        // incomplete rather than absent. The fixed dwords are hexadecimal: BITNUM 10 is 16 bits
        // and SAMPLERATE 1f40 is 8000 Hz.
        s +=
            "[" + k + "\\" + names[i] +
            "\\AUDIO]\r\n\"CODEC\"=dword:00000045\r\n\"BITRATE\"=dword:" + Hex(l.audio) +
            "\r\n\"BITNUM\"=dword:00000010\r\n\"CHANNEL\"=dword:00000001\r\n\"SAMPLERATE\"=dword:00001f40\r\n"
            "\"OPTION\"=dword:00000000\r\n\r\n";
        // The test is on the rate alone; a level with a size and frame rate but rate 0 still gets
        // no VIDEO key. QUALITY 4b is 75.
        if (l.video)
            s += "[" + k + "\\" + names[i] +
                 "\\VIDEO]\r\n\"CODEC\"=\"MP4S\"\r\n\"BITRATE\"=dword:" + Hex(l.video) +
                 "\r\n\"FPS\"=dword:" + Hex(l.fps) + "\r\n\"HEIGHT\"=dword:" + Hex(l.height) +
                 "\r\n\"WIDTH\"=dword:" + Hex(l.width) +
                 "\r\n\"QUALITY\"=dword:0000004b\r\n\"SECPERKEY\"=dword:00000003\r\n\"OPTION\"=dword:"
                 "00000000\r\n\r\n";
    }
    return s;
}

// Five SD-Video profiles "P0".."P4"; P0's NORMAL level lacks its VIDEO key.
void ImportViewProfiles() {
    // Each profile's text ends with a blank line, so the five can be joined and imported as one
    // file; ImportReg puts the header in front.
    std::string body;
    for (int i = 0; i < 5; ++i) {
        // The three levels differ in every value the dialog displays, so a test can tell from the
        // shown rate which level is in force: 384, 256 or 128.
        LevelValues full[3] = {
            {384000, 32000, 15, 320, 240}, {256000, 24000, 10, 176, 144}, {128000, 16000, 5, 176, 144}};
        // The array is rebuilt on each pass, so the zero stays with P0 and the others keep a
        // complete NORMAL level.
        if (i == 0)
            full[1].video = 0;
        body += Profile("K" + std::to_string(i), "P" + std::to_string(i), "SD-VIDEO", full);
    }
    ImportReg(body);
}

// Builds the expected play time from the host's own unit texts, so the tests hold whatever
// language these are in. Parts that are zero are left out: 1 h 31 min 0 s shows hours and minutes
// only, and 0, 0, 0 gives an empty string.
std::string PlayTimeText(int h, int m, int s) {
    std::string t;
    if (h)
        t += std::to_string(h) + HostText(2018);
    if (m)
        t += std::to_string(m) + HostText(2019);
    if (s)
        t += std::to_string(s) + HostText(2020);
    return t;
}

// Each case opens a fresh dialog on its own selection. The second adds up 3600000 + 1815000 +
// 45000 = 5460000 ms, which is 1 h 31 min. Remembered entries are pairs of source group and list
// index: only an entry of group 1 counts for this source kind, so {33, 2} leaves entry 0 selected
// while {1, 3} selects entry 3. An empty estimate means the level's values are not checked.
TEST(CompressDialog, SetUpShowsTheSelectionItsTimeAndTheEstimate) {
    ImportViewProfiles();
    struct Case {
        std::vector<uint64_t> playMs;
        std::list<_UserConvParam> remembered;
        int selection;
        std::string totalTime;
        std::string estimate;
    } cases[] = {
        // (384000 x 1.03 + 32000) x 60000 x 1.25e-7 = 3206.4
        {{60000}, {}, 0, PlayTimeText(0, 1, 0), "3206 " + HostText(18648)},
        {{3600000, 1815000, 45000}, {{33, 2}}, 0, PlayTimeText(1, 31, 0), ""},
        {{59000}, {{1, 7}}, 0, PlayTimeText(0, 0, 59), ""}, // remembered index beyond the list
        {{3600000}, {{33, 1}, {1, 3}}, 3, PlayTimeText(1, 0, 0), ""},
    };
    for (const Case& c : cases) {
        CContentsManager manager;
        for (uint64_t ms : c.playMs)
            manager.GetSelectContents()->push_back(Content("C:\\clips\\movie.avi", DFT_AVI_DV, ms, 1234));
        // A copy, because RunDialog takes the list by non-const reference and the case's own list
        // is needed afterwards for comparison.
        std::list<_UserConvParam> remembered = c.remembered;
        int result = RunDialog(manager, remembered, [&](HWND dlg) {
            // 1008 is the format list, in the order the profiles were imported.
            mfc::WindowState list = State(dlg, 1008);
            EXPECT_EQ(list.items, (std::vector<std::string>{"P0", "P1", "P2", "P3", "P4"}));
            EXPECT_EQ(list.selection, c.selection);
            EXPECT_EQ(Text(dlg, 6012), "movie.avi");
            EXPECT_EQ(Text(dlg, 1015), c.totalTime);
            // The size shown is 1234 in every case, also with three contents of 1234 each; the sum
            // of 3702 is not expected here.
            EXPECT_EQ(Text(dlg, 1018), "1234 " + HostText(18648));
            if (!c.estimate.empty()) {
                // The factor 1.25e-7 in the expected estimate is 1 / (8 x 1000 x 1000): bits to
                // bytes, milliseconds to seconds, bytes to thousands of bytes. The fraction is cut
                // off, so 3206.4 shows as 3206.
                EXPECT_EQ(Text(dlg, 1020), c.estimate);
                EXPECT_EQ(Text(dlg, 1050), "384 " + HostText(18671));
                EXPECT_EQ(Text(dlg, 1054), "15 " + HostText(18672));
                EXPECT_EQ(Text(dlg, 1052), "320 X 240");
            }
            // 1010 is the button of the HIGH level, chosen when the dialog opens.
            EXPECT_EQ(State(dlg, 1010).check, 1);
            // The callback has to end the dialog itself; without this click DoModal would not
            // return and the test would hang.
            EXPECT_TRUE(Click(dlg, IDCANCEL));
        });
        EXPECT_EQ(result, IDCANCEL);
        EXPECT_EQ(remembered.size(), c.remembered.size()); // Cancel remembers nothing
    }
}

// Starts on a complete profile with NORMAL chosen and then moves to P0, which lacks that level.
// The order matters: the choice has to exist before the switch for the fallback to HIGH to be
// seen.
TEST(CompressDialog, MissingNormalLevelIsDisabledAndFallsBackToHigh) {
    ImportViewProfiles();
    CContentsManager manager;
    manager.GetSelectContents()->push_back(Content("C:\\a.avi", DFT_AVI, 60000));
    std::list<_UserConvParam> remembered{{1, 1}}; // P1, complete
    RunDialog(manager, remembered, [](HWND dlg) {
        EXPECT_TRUE(State(dlg, 1012).enabled);
        ASSERT_TRUE(Click(dlg, 1012));
        // 256000 bit/s is the NORMAL rate, which proves that the click took effect before the
        // profile is changed.
        EXPECT_EQ(Text(dlg, 1050), "256 " + HostText(18671));
        ASSERT_TRUE(mfc::automation::SelectItem(mfc::automation::FindControl(dlg, 1008), 0));
        EXPECT_FALSE(State(dlg, 1012).enabled);
        EXPECT_EQ(State(dlg, 1012).check, 0);
        EXPECT_EQ(State(dlg, 1010).check, 1);
        EXPECT_EQ(Text(dlg, 1050), "384 " + HostText(18671)); // the HIGH level's values
        EXPECT_FALSE(Click(dlg, 1012));                       // a disabled level cannot be chosen
        EXPECT_TRUE(Click(dlg, IDCANCEL));
    });
}

// With both target formats switched off for MPEG-1 sources, none of the five imported profiles may
// be offered. The switches are set before the dialog is made, since the list is filled while it
// opens.
TEST(CompressDialog, SourceKindWithoutPermittedFormatsOffersNothing) {
    ImportViewProfiles();
    ASSERT_TRUE(CcustomReg::SetSwitch("Mpeg1ToAsf", FALSE));
    ASSERT_TRUE(CcustomReg::SetSwitch("Mpeg1ToWmv", FALSE));
    CContentsManager manager;
    manager.GetSelectContents()->push_back(Content("C:\\clip.mpg", DFT_MPEG1, 1000));
    std::list<_UserConvParam> remembered;
    int result = RunDialog(manager, remembered, [&](HWND dlg) {
        EXPECT_TRUE(State(dlg, 1008).items.empty());
        EXPECT_EQ(Text(dlg, 6012), "clip.mpg"); // what was filled before the set-up stopped
        // OK has nothing to convert.
        EXPECT_TRUE(Click(dlg, IDOK));
        // The click on OK returns after its handler has run, so the recorder already holds all
        // that OK showed. RunDialog emptied it at the start, so exactly one text is expected.
        std::vector<std::string> shown = Messages().Take();
        EXPECT_EQ(shown, std::vector<std::string>{HostText(2005)});
        EXPECT_TRUE(Click(dlg, IDCANCEL));
    });
    EXPECT_EQ(result, IDCANCEL);
}

// Whether a name fits is judged by measured width, and the cut must never separate the two bytes
// of a double-byte character. Many lengths are tried because a wrong cut shows only when the limit
// falls inside a character.
TEST(CompressDialog, LongNamesAreShortenedByWholeCharacters) {
    ImportViewProfiles();
    // Double-byte names of every length around the control's width, and a single-byte one.
    std::vector<std::string> names;
    std::string kanji;
    for (int i = 0; i < 40; ++i) {
        // Two characters are added each time, four bytes once converted, so the names run from 2
        // to 80 characters before the extension.
        kanji += "動画";
        names.push_back(win32::Utf8ToAnsi(kanji + ".avi"));
    }
    // 204 single-byte characters, where every byte position is a permitted cut.
    names.push_back(std::string(200, 'x') + ".avi");
    for (const std::string& name : names) {
        CContentsManager manager;
        manager.GetSelectContents()->push_back(Content("C:\\" + name, DFT_AVI, 1000));
        std::list<_UserConvParam> remembered;
        RunDialog(manager, remembered, [&](HWND dlg) {
            mfc::WindowState label = State(dlg, 6012);
            const std::string shown = label.text;
            // Measured with the label's own face and size; any other font would make the
            // comparison with the label's width meaningless.
            SIZE extent = mfc::ActiveBackend().TextExtent(label.faceName, label.pointSize, shown);
            EXPECT_LE(extent.cx, label.pixelRect.right - label.pixelRect.left) << shown;
            // A name that fits is shown unchanged and has no dots to check.
            if (shown != name) {
                // Guards the subtraction below: with fewer than three bytes, size() - 3 would wrap
                // round and substr would throw on this thread. If it fails, RunDialog cancels the
                // dialog.
                ASSERT_GE(shown.size(), 3u);
                EXPECT_EQ(shown.substr(shown.size() - 3), "...");
                std::string prefix = shown.substr(0, shown.size() - 3);
                EXPECT_EQ(name.compare(0, prefix.size(), prefix), 0);
                // The prefix ends on a character boundary of the name.
                size_t i = 0;
                // Walks the name by whole characters. If the cut fell between a lead byte and its
                // trail byte, the last step of 2 would end at prefix.size() + 1 and the comparison
                // below would fail.
                while (i < prefix.size())
                    i += IsDBCSLeadByte(BYTE(name[i])) ? 2 : 1;
                EXPECT_EQ(i, prefix.size()) << "cut inside a character";
            }
            EXPECT_TRUE(Click(dlg, IDCANCEL));
        });
    }
}

// A tiny picture with four different corner colours shows scaling, position and orientation at
// once: a flipped or mirrored image would put the wrong colour in a corner.
TEST(CompressDialog, ThumbnailIsPaintedIntoItsRectangle) {
    ImportViewProfiles();
    // 2 x 2 bottom-up 24-bit picture: bottom row blue, green; top row red, white.
    std::vector<BYTE> dib(sizeof(BITMAPINFOHEADER) + 2 * 8, 0);
    BITMAPINFOHEADER h{};
    h.biSize = sizeof(h);
    h.biWidth = 2;
    h.biHeight = 2;
    h.biPlanes = 1;
    h.biBitCount = 24;
    std::memcpy(dib.data(), &h, sizeof(h));
    // Pixels are stored as blue, green, red. A row of two takes 6 bytes and is padded to 8, as DIB
    // rows end on a multiple of four; the first 8 bytes are the bottom row.
    const BYTE rows[16] = {255, 0, 0, 0, 255, 0, 0, 0, 0, 0, 255, 255, 255, 255, 0, 0};
    std::memcpy(dib.data() + sizeof(h), rows, sizeof(rows));
    CContentsManager manager;
    CContentsData* c = Content("C:\\a.avi", DFT_AVI, 1000);
    c->SetThumbNail(dib);
    manager.GetSelectContents()->push_back(c);
    std::list<_UserConvParam> remembered;
    RunDialog(manager, remembered, [](HWND dlg) {
        // SendMessage returns once the dialog has painted, so the pixels can be read straight
        // away.
        SendMessageA(dlg, WM_PAINT, 0, 0);
        // The pixels are read back by passing the window handle itself as the device context.
        HDC dc = reinterpret_cast<HDC>(dlg);
        // The first four probes are the corners of the rectangle, x 14 to 173 and y 12 to 131,
        // that is 160 x 120 pixels. The last two lie one pixel outside, next to the red and the
        // green corner, and must still be background white.
        struct Probe {
            int x, y;
            COLORREF colour;
        } probes[] = {
            {14, 12, RGB(255, 0, 0)},   {173, 12, RGB(255, 255, 255)}, {14, 131, RGB(0, 0, 255)},
            {173, 131, RGB(0, 255, 0)}, {13, 12, RGB(255, 255, 255)},  {174, 131, RGB(255, 255, 255)},
        };
        for (const Probe& p : probes)
            EXPECT_EQ(GetPixel(dc, p.x, p.y), p.colour) << p.x << "," << p.y;
        EXPECT_TRUE(Click(dlg, IDCANCEL));
    });
}

// The same picture goes in three ways and must read back alike, so row order, padding and colour
// table are each interpreted correctly.
TEST(CompressDialog, CreateDibTakesThePackedFormsOfThumbnails) {
    // 2 x 2 pictures whose top row is red, green and bottom row blue, white, in three packed forms.
    auto pack = [](int bits, int height, std::vector<BYTE> colours, std::vector<BYTE> rows) {
        // Lays header, colour table and pixel rows directly behind one another, as a packed DIB
        // requires. A negative height marks the rows as top-down.
        BITMAPINFOHEADER h{};
        h.biSize = sizeof(h);
        h.biWidth = 2;
        h.biHeight = height;
        h.biPlanes = 1;
        h.biBitCount = WORD(bits);
        // A colour table entry takes four bytes, so the 16 bytes of the 8-bit form give 4 colours;
        // the other forms pass none and get 0.
        h.biClrUsed = DWORD(colours.size() / 4);
        std::vector<BYTE> dib(sizeof(h));
        std::memcpy(dib.data(), &h, sizeof(h));
        dib.insert(dib.end(), colours.begin(), colours.end());
        dib.insert(dib.end(), rows.begin(), rows.end());
        return dib;
    };
    // Rows are padded to four bytes: the 24-bit ones from 6 to 8, the 8-bit ones from 2 to 4,
    // while 32-bit rows need nothing. In the 8-bit form the bytes are indices, so its first row 2,
    // 3 is blue, white, the bottom one.
    const std::vector<BYTE> forms[] = {
        pack(24, 2, {}, {255, 0, 0, 255, 255, 255, 0, 0, 0, 0, 255, 0, 255, 0, 0, 0}),  // bottom-up
        pack(32, -2, {}, {0, 0, 255, 0, 0, 255, 0, 0, 255, 0, 0, 0, 255, 255, 255, 0}), // top-down
        pack(8, 2, {0, 0, 255, 0, 0, 255, 0, 0, 255, 0, 0, 0, 255, 255, 255, 0}, {2, 3, 0, 0, 0, 1, 0, 0}),
    };
    for (const std::vector<BYTE>& dib : forms) {
        HBITMAP bitmap = CreateDIB(nullptr, reinterpret_cast<const BITMAPINFO*>(dib.data()));
        ASSERT_NE(bitmap, nullptr);
        HDC dc = CreateCompatibleDC(nullptr);
        SelectObject(dc, reinterpret_cast<HGDIOBJ>(bitmap));
        EXPECT_EQ(GetPixel(dc, 0, 0), RGB(255, 0, 0));
        EXPECT_EQ(GetPixel(dc, 1, 0), RGB(0, 255, 0));
        EXPECT_EQ(GetPixel(dc, 0, 1), RGB(0, 0, 255));
        EXPECT_EQ(GetPixel(dc, 1, 1), RGB(255, 255, 255));
        // The context goes first: GDI does not delete a bitmap that is still selected into one.
        DeleteDC(dc);
        EXPECT_TRUE(DeleteObject(reinterpret_cast<HGDIOBJ>(bitmap)));
    }
    // Null input gives a null bitmap, not a crash.
    EXPECT_EQ(CreateDIB(nullptr, nullptr), nullptr);
}

// No conversion runs here; the test sends the progress messages itself and so controls both the
// percentages and the time between them.
TEST(CompressDialog, ProgressShowsTheRemainingTimeFromTheFirstReports) {
    ImportViewProfiles();
    CContentsManager manager;
    manager.GetSelectContents()->push_back(Content("C:\\a.avi", DFT_AVI, 1000));
    std::list<_UserConvParam> remembered;
    RunDialog(manager, remembered, [](HWND dlg) {
        // Sent, not posted: the dialog has handled the report when the call returns, so its
        // controls can be checked on the next line.
        auto report = [&](int percent) { SendMessageA(dlg, WM_CONVERT_PROGRESS, WPARAM(percent), 0); };
        report(0);
        report(10); // the clock starts again here; nothing to show yet
        EXPECT_EQ(State(dlg, 1040).position, 10);
        EXPECT_EQ(Text(dlg, 1041), "");
        // This pause is the elapsed time from which the remaining time is worked out.
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        report(10); // repeated: no change
        EXPECT_EQ(Text(dlg, 1041), "");
        report(20); // about 1 s for 10 %: 1000 / 20 x 80 ms = 4 s left
        EXPECT_EQ(State(dlg, 1040).position, 20);
        const std::string prefix = HostText(2017);
        const std::string shown = Text(dlg, 1041);
        // Five seconds are accepted too because a loaded machine may take longer than the pause:
        // 1250 ms elapsed would give 1250 / 20 x 80 = 5000 ms.
        EXPECT_TRUE(shown == prefix + PlayTimeText(0, 0, 4) || shown == prefix + PlayTimeText(0, 0, 5))
            << shown;
        report(100);
        EXPECT_EQ(State(dlg, 1040).position, 100);
        EXPECT_EQ(Text(dlg, 1041), shown); // no remaining time at the end
        // An error report sets the bar back to the start.
        SendMessageA(dlg, WM_CONVERT_ERROR, 0, 0);
        EXPECT_EQ(State(dlg, 1040).position, 0);
        EXPECT_TRUE(Click(dlg, IDCANCEL));
    });
}

// Calls the check directly on a dialog that is never shown. The largest 32-bit size, one below
// 0x100000000, must pass on a drive with at least that much free; a missing drive gives -1 even
// when nothing is to be written.
TEST(CompressDialog, SpaceCheckPassesWithFourGibibytesFree) {
    CContentsManager manager;
    std::list<_UserConvParam> remembered;
    CCompressGUI dialog(&manager, &remembered, nullptr, nullptr);
    ULARGE_INTEGER free{};
    ASSERT_TRUE(GetDiskFreeSpaceExA("Z:\\", &free, nullptr, nullptr));
    // Without this much space the first check below would fail for a reason outside the code, so
    // the test stops here and says why.
    ASSERT_GE(free.QuadPart, 0x100000000ull) << "the test needs 4 GiB free";
    EXPECT_EQ(dialog.CheckWritableSpaceBySize(0xFFFFFFFFu, "Z:"), 0);
    EXPECT_EQ(dialog.CheckWritableSpaceBySize(0, "Z:"), 0);
    EXPECT_EQ(dialog.CheckWritableSpaceBySize(0, "Q:"), -1); // no such drive
}

// Only the last dot separates the extension: clip.tar.gz gives clip.tar. A dot that begins the
// name separates nothing, so .avi stays whole. A backslash at the very start does not count as the
// end of a folder, which leaves it as part of the name in the third case.
TEST(CompressDialog, PathPieces) {
    struct Case {
        const char* path;
        const char* drive;
        const char* folder;
        const char* nameExt;
        const char* name;
    } cases[] = {
        {"C:\\dir\\clip.avi", "C:", "C:\\dir", "clip.avi", "clip"},
        {"clip.tar.gz", "", "", "clip.tar.gz", "clip.tar"},
        {"\\.hidden", "", "", "\\.hidden", "\\"},
        {"C:\\dir\\.avi", "C:", "C:\\dir", ".avi", ".avi"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CCompressGUI::GetDrivePath(c.path), c.drive) << c.path;
        EXPECT_EQ(CCompressGUI::GetFilePath(c.path), c.folder) << c.path;
        EXPECT_EQ(CCompressGUI::GetFileNameExt(c.path), c.nameExt) << c.path;
        EXPECT_EQ(CCompressGUI::GetFileName(c.path), c.name) << c.path;
    }
}

// ---- OK: conversions that fail before or after the engine ----

struct Outcome {
    // What DoModal returned: IDCANCEL whenever PressOk had to close the dialog itself.
    int result = 0;
    std::string message; // line 1041 after OK
    // Read only when the dialog stayed open; after a success it keeps this initial value and says
    // nothing.
    bool okEnabled = true;
    std::vector<std::string> messages; // every text line 1041 showed
};

// Presses OK, notes what the user sees, then Cancel (when the dialog is still open).
Outcome PressOk(CContentsManager& manager, std::list<_UserConvParam>& remembered, int listIndex = 0,
                int quality = 1010) {
    // Filled on the player thread; RunDialog joins that thread before it returns, so the values
    // are complete when they are returned.
    Outcome out;
    out.result = RunDialog(manager, remembered, [&](HWND dlg) {
        // The profile is chosen before the quality, because changing the profile can disable a
        // level and move the choice to HIGH.
        if (listIndex != State(dlg, 1008).selection) {
            EXPECT_TRUE(mfc::automation::SelectItem(mfc::automation::FindControl(dlg, 1008), listIndex));
        }
        EXPECT_TRUE(Click(dlg, quality));
        EXPECT_TRUE(Click(dlg, IDOK));
        // The click on OK lasts as long as the conversion, so all its messages have been recorded
        // by now.
        std::vector<std::string> shown = Messages().Take();
        out.message = shown.empty() ? std::string() : shown.back();
        if (out.message == HostText(2001))
            return; // registered: the dialog ends by itself
        // Has to be read before Cancel closes the dialog and its controls are gone.
        out.okEnabled = State(dlg, IDOK).enabled;
        Click(dlg, IDCANCEL);
    });
    return out;
}

// Three ways to fail, each with its own cause: where the source lies, what kind it is, and a
// second input that does not exist although the first is fine. In each the dialog must stay open
// with OK disabled, and neither a file nor the running marker may remain.
TEST(CompressDialog, FailuresBeforeTheConversionLeaveNoFile) {
    ImportShippedProfiles();
    const std::string dir = vmtest::ScratchDir() + "/src";
    MakeClip(dir + "/clip.avi");
    // The same bytes under another extension, so a refusal comes from the name and not from
    // damaged content.
    fs::copy_file(dir + "/clip.avi", dir + "/clip.xyz");
    // A folder that the mount table calls a CD-ROM, mapped as drive D:.
    const std::string cd = vmtest::ScratchDir() + "/cd";
    MakeClip(cd + "/clip.avi");
    // A drive letter is a link in the prefix's drives folder, here d for D:.
    fs::create_symlink(cd, vmtest::PrefixDir() + "/drives/d");
    const std::string mounts = vmtest::ScratchDir() + "/mounts";
    std::ofstream(mounts) << "/dev/sr0 " << cd << " iso9660 ro 0 0\n";
    // The stream above was a temporary, closed at the end of its statement, so the table is fully
    // written before it is put to use. This way the test needs no real disc.
    win32::SetMountTableFile(mounts);

    const std::string clip = vmtest::WindowsPath(dir + "/clip.avi");
    struct Case {
        const char* what;
        std::vector<std::string> paths;
        int message;
    } cases[] = {
        {"CD-ROM source", {"D:\\clip.avi"}, 2005},
        {"kind the engine refuses (code 2)", {vmtest::WindowsPath(dir + "/clip.xyz")}, 2049},
        {"second input missing", {clip, vmtest::WindowsPath(dir) + "\\gone.avi"}, 2005},
    };
    for (const Case& c : cases) {
        CContentsManager manager;
        for (const std::string& p : c.paths)
            manager.GetSelectContents()->push_back(Content(p, DFT_AVI, 1000));
        std::list<_UserConvParam> remembered;
        Outcome o = PressOk(manager, remembered);
        EXPECT_EQ(o.result, IDCANCEL) << c.what;
        EXPECT_EQ(o.message, HostText(c.message)) << c.what;
        EXPECT_FALSE(o.okEnabled) << c.what;
        EXPECT_TRUE(remembered.empty()) << c.what;
    }
    EXPECT_EQ(FilesIn(dir), (std::vector<std::string>{"clip.avi", "clip.xyz"}));
    EXPECT_EQ(FilesIn(cd), (std::vector<std::string>{"clip.avi"}));
    // A null handle means that no event of this name exists any more; one left behind would look
    // like a conversion still running.
    EXPECT_EQ(OpenEventA(SYNCHRONIZE, FALSE, MPEGCONVERTEVENT_NAME), nullptr);
}

// The conversion itself succeeds here and only the registration fails, so unlike the earlier
// failures the finished file is kept.
TEST(CompressDialog, FullCatalogueKeepsTheFileAndTheDialogOpen) {
    ImportShippedProfiles();
    const std::string dir = vmtest::ScratchDir() + "/src";
    MakeClip(dir + "/clip.avi");
    CContentsManager manager;
    CStringList files;
    files.AddTail(vmtest::WindowsPath(dir + "/clip.avi").c_str());
    std::vector<long long> ids;
    ASSERT_TRUE(manager.AddContentsDataByFileList(&files, 0, &ids)) << manager.GetErrorText();
    CRegManager reg;
    // Set after the source was added: the one content already fills the catalogue, and the result
    // would be the second.
    ASSERT_TRUE(reg.WriteDWORD(HKEY_LOCAL_MACHINE, "Contman", "MaxHDDContents", 1));
    ASSERT_TRUE(manager.SelectContents(ids[0]));
    std::list<_UserConvParam> remembered;
    Outcome o = PressOk(manager, remembered);
    EXPECT_EQ(o.result, IDCANCEL);
    EXPECT_EQ(o.message, HostText(2005));
    EXPECT_FALSE(o.okEnabled);
    EXPECT_TRUE(fs::exists(dir + "/clip_000.asf"));
    EXPECT_EQ(manager.GetContentsDataCount(), 1);
    EXPECT_TRUE(remembered.empty());
}

// ---- OK: conversions that succeed ----

struct Converted {
    std::string folder;
    std::string name;
    std::list<_UserConvParam> remembered;
};

// The kind given to the content decides the target folder, not the file, which is the same clip in
// both cases. As the first result goes to the reference folder, the second still gets number 000
// beside the source.
TEST(CompressDialog, SuccessfulConversionsGoWhereTheSourceKindSays) {
    ImportShippedProfiles();
    const std::string dir = vmtest::ScratchDir() + "/src";
    const std::string ref = vmtest::ScratchDir() + "/ref";
    MakeClip(dir + "/clip.avi");
    fs::create_directories(ref);
    CRegManager reg;
    ASSERT_TRUE(
        reg.WriteString(HKEY_LOCAL_MACHINE, "Contman", "HDDRefPath", vmtest::WindowsPath(ref).c_str()));
    struct Case {
        DataFormatType type;
        int listIndex;
        std::string folder, name;
        std::list<_UserConvParam> remembered;
    } cases[] = {
        // MPEG-2 reference kind: into the host's reference folder ("SD-Video 320x240" is entry 0)
        {DFT_MPEG2_REF, 0, ref, "clip_000.asf", {{41, 0}}},
        // AVI of type 2, the fourth entry ("WMV 640x480"): remembered under group 1
        {DFT_AVI_DV, 3, dir, "clip_000.wmv", {{1, 3}}},
    };
    for (const Case& c : cases) {
        CContentsManager manager;
        manager.GetSelectContents()->push_back(Content(vmtest::WindowsPath(dir + "/clip.avi"), c.type, 1000));
        std::list<_UserConvParam> remembered;
        Outcome o = PressOk(manager, remembered, c.listIndex);
        EXPECT_EQ(o.result, IDOK) << o.message;
        EXPECT_TRUE(fs::exists(c.folder + "/" + c.name));
        // Stops the test before front() is called on an empty list, which is undefined.
        ASSERT_EQ(remembered.size(), 1u);
        EXPECT_EQ(remembered.front().dataFormatType, c.remembered.front().dataFormatType);
        EXPECT_EQ(remembered.front().formatIndex, c.remembered.front().formatIndex);
    }
    // Both results are in the catalogue.
    CContentsManager catalogue;
    std::vector<std::unique_ptr<CContentsData>> all;
    // Read through a new manager, so the results must have been stored and not just held by the
    // managers that made them. The sources were made by hand and never catalogued, so they do not
    // count.
    ASSERT_TRUE(catalogue.GetContentsDataList(&all));
    EXPECT_EQ(all.size(), 2u);
}

// Follows two contents from catalogue to finished file: joined into one output named after the
// first, given the next free number, and visible to a separate program.
TEST(CompressDialog, TwoCataloguedClipsBecomeOneRegisteredSdVideoFile) {
    ImportShippedProfiles();
    const std::string dir = vmtest::ScratchDir() + "/src";
    MakeClip(dir + "/first.avi");
    MakeClip(dir + "/second.avi");
    // Earlier results take the numbers 000 and 001.
    vmtest::WriteWholeFile(dir + "/first_000.asf", "x", 1);
    vmtest::WriteWholeFile(dir + "/first_001.asf", "x", 1);
    CContentsManager manager;
    CStringList files;
    files.AddTail(vmtest::WindowsPath(dir + "/first.avi").c_str());
    files.AddTail(vmtest::WindowsPath(dir + "/second.avi").c_str());
    std::vector<long long> ids;
    ASSERT_TRUE(manager.AddContentsDataByFileList(&files, 0, &ids)) << manager.GetErrorText();
    // Selected in the order they were added, which makes first.avi the one that names the output.
    for (long long id : ids)
        ASSERT_TRUE(manager.SelectContents(id));
    std::list<_UserConvParam> remembered;

    Outcome o = PressOk(manager, remembered, 0, 1012); // "SD-Video 320x240", NORMAL
    ASSERT_EQ(o.result, IDOK) << o.message;
    const std::string out = dir + "/first_002.asf";
    ASSERT_TRUE(fs::exists(out));
    EXPECT_EQ(FilesIn(dir), (std::vector<std::string>{"first.avi", "first_000.asf", "first_001.asf",
                                                      "first_002.asf", "second.avi"}));
    std::string probe =
        vmtest::Ffprobe(out, "stream=codec_type,codec_tag_string,sample_rate,channels:format=duration");
    EXPECT_NE(probe.find("codec_tag_string=MP4S"), std::string::npos) << probe;
    EXPECT_NE(probe.find("sample_rate=8000"), std::string::npos) << probe;
    // Skips the 9 characters of "duration="; stod stops at the first character that is not part of
    // the number.
    double duration = std::stod(probe.substr(probe.find("duration=") + 9));
    // Two clips of one second each make 2 s; a result near 1 would mean that one of them was
    // dropped.
    EXPECT_NEAR(duration, 2.0, 0.3);

    // Another program sees the new content with its play time and thumbnail.
    vmtest::CommandResult list = vmtest::RunCommand(std::string(VM_CATALOGUE_TOOL) + " list");
    ASSERT_EQ(list.exitCode, 0);
    std::string line;
    std::istringstream lines(list.output);
    // Leaves the matching line in `line` for the checks below; the assertion after the loop covers
    // the case that none matched.
    while (std::getline(lines, line))
        if (line.find("first_002.asf") != std::string::npos)
            break;
    ASSERT_NE(line.find("first_002.asf"), std::string::npos) << list.output;
    EXPECT_NE(line.find("0:00:02"), std::string::npos) << line;
    EXPECT_NE(line.find("ASF"), std::string::npos) << line;
    EXPECT_EQ(line.find(" - "), std::string::npos) << line; // a thumbnail size, not a dash
}

TEST(CompressDialog, CancelStopsTheConversionAndRemovesThePartialFile) {
    ImportShippedProfiles();
    const std::string dir = vmtest::ScratchDir() + "/src";
    // Twenty seconds of video, so that the conversion is still running when Cancel is pressed.
    MakeClip(dir + "/long.avi", 20);
    CContentsManager manager;
    manager.GetSelectContents()->push_back(Content(vmtest::WindowsPath(dir + "/long.avi"), DFT_AVI, 20000));
    std::list<_UserConvParam> remembered;
    const auto started = std::chrono::steady_clock::now();
    int result = RunDialog(manager, remembered, [&](HWND dlg) {
        // OK is pressed on a thread of its own because that click returns only after the
        // conversion, and this thread has to press Cancel meanwhile.
        OkPress ok(dlg);
        // Waits for real progress, so that Cancel meets a running engine and a file already begun,
        // not the preparations.
        ASSERT_TRUE(WaitUntil([&] { return State(dlg, 1040).position > 0; }));
        EXPECT_TRUE(fs::exists(dir + "/long_000.wmv")); // being written (the default profile for AVI)
        ASSERT_TRUE(Click(dlg, IDCANCEL));
        ok.Join();
    });
    EXPECT_EQ(result, IDCANCEL);
    // RunDialog cleared the recorder before opening the dialog, so these are the texts of this run
    // alone, in order.
    std::vector<std::string> shown = Messages().Take();
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.front(), HostText(2006));
    EXPECT_EQ(shown.back(), HostText(2000)); // and nothing after it
    EXPECT_EQ(FilesIn(dir), (std::vector<std::string>{"long.avi"}));
    EXPECT_TRUE(remembered.empty());
    EXPECT_EQ(manager.GetContentsDataCount(), 0);
    EXPECT_EQ(OpenEventA(SYNCHRONIZE, FALSE, MPEGCONVERTEVENT_NAME), nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15)); // stopped, not finished
}

} // namespace
