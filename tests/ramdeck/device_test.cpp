// The DVD-RAM device as a host sees it: loaded by name, created through the entry points, asked for
// its properties, icons and thumbnails.
#include "CDVDRAMInterface.h"
#include "DeviceResources.h"
#include "mfc/resources.h"
#include "support/fixtures.h"
#include "support/paths.h"
#include "utilex/CRegManager.h"
#include "win32/windows.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace {

// GetProcAddress returns an untyped pointer and the casts in Plugin are not checked, so these
// signatures must match the library's exports exactly.
typedef int (*GetCountFn)();
typedef CDeviceInterface* (*GetInterfaceFn)(RECIVEPROC, DWORD);
typedef DWORD (*GetIdFn)();
typedef int (*GetVersionFn)();

// A callback that ignores its arguments. The tests pass it because the create entry point returns
// null when it is given no callback.
long Receive(UINT, UINT, long) {
    return 0;
}

// Members are initialised in declaration order, so module has to stay first: the lookups below it
// use the handle. Objects created through the library must be gone before the destructor unloads
// it.
struct Plugin {
    HMODULE module = LoadLibraryA("Ramdeck.dll");
    GetCountFn count = reinterpret_cast<GetCountFn>(GetProcAddress(module, "IFGetDeviceCount"));
    GetInterfaceFn create = reinterpret_cast<GetInterfaceFn>(GetProcAddress(module, "IFGetInterface"));
    GetIdFn id = reinterpret_cast<GetIdFn>(GetProcAddress(module, "IFGetDeviceID"));
    GetVersionFn version = reinterpret_cast<GetVersionFn>(GetProcAddress(module, "IFGetDeviceVersion"));
    ~Plugin() { FreeLibrary(module); }
};

// Writes the two settings that turn the device's Create from failure to success. ASSERT_TRUE in a
// helper leaves just the helper, so the calling test goes on after a failed write.
void InstallWriter() {
    CRegManager writer("SOFTWARE\\Orvane\\Scribant\\");
    ASSERT_TRUE(writer.WriteString(HKEY_LOCAL_MACHINE, "Settings", WRITER_PATH_VALUE, "C:\\Writer"));
    ASSERT_TRUE(writer.WriteString(HKEY_LOCAL_MACHINE, "Settings", WRITER_EXE_VALUE, "writer.exe"));
}

// Compares picture contents, since a freshly loaded bitmap has a handle of its own. The caller
// keeps ownership of handle; the comparison bitmap is deleted here. If either handle has no
// picture, the answer is false.
bool IsResource(HBITMAP handle, UINT id) {
    HBITMAP expected = ramdeck::LoadDeviceBitmap(id);
    const CPictBitmap* a = CPictBitmap::FromHandle(handle);
    const CPictBitmap* b = CPictBitmap::FromHandle(expected);
    bool same = a && b && a->SamePicture(*b);
    CPictBitmap::DeleteHandle(expected);
    return same;
}

TEST(RamdeckPlugin, LoadsByNameAndAnswersThroughItsEntryPoints) {
    Plugin p;
    ASSERT_NE(p.module, nullptr) << win32::LastLoadError();
    ASSERT_TRUE(p.count && p.create && p.id && p.version);
    // Loaded from its file's Windows path as well, the same library.
    HMODULE byPath = LoadLibraryA(vmtest::WindowsPath(VM_RAMDECK_PATH).c_str());
    // Equal export addresses show that both loads gave the same module. Freeing byPath drops one
    // reference, and the library stays loaded for the calls below through p.
    EXPECT_EQ(GetProcAddress(byPath, "IFGetInterface"), reinterpret_cast<FARPROC>(p.create));
    FreeLibrary(byPath);
    EXPECT_EQ(GetProcAddress(p.module, "NoSuchExport"), nullptr);

    EXPECT_EQ(p.id(), 0x40000u);
    EXPECT_EQ(p.version(), 34);
    EXPECT_EQ(p.create(nullptr, 0), nullptr);

    // Without the writer program's settings there is no device.
    EXPECT_EQ(p.count(), 0);
    // Declared after p, so the device is deleted before Plugin unloads the library that holds its
    // code.
    std::unique_ptr<CDeviceInterface> device(p.create(Receive, 0x100));
    ASSERT_NE(device, nullptr);
    // A failed Create leaves the object usable: the type stays 0, and the same object is created
    // successfully once the settings exist.
    EXPECT_FALSE(device->Create());
    EXPECT_EQ(device->GetDeviceType(), 0u);

    InstallWriter();
    EXPECT_EQ(p.count(), 1);
    ASSERT_TRUE(device->Create());
    // A repeated Create on a device that already exists succeeds too.
    EXPECT_TRUE(device->Create());
    EXPECT_EQ(device->GetDeviceType(), MEDIA_DVDRAM);
    // The plugin's 0x40000 together with the 0x100 handed to create gives 0x40100.
    EXPECT_EQ(device->GetDeviceID(), 0x40100u);
    EXPECT_STREQ(device->GetDeviceName(), "");
    EXPECT_EQ(device->GetMaxCount(), 99u);
    EXPECT_EQ(device->GetInfomation(), 0x2050C800u);
    device->SetInfomation(0x3FF);
    // From 0x3FF just 0xFF is taken over and bits 8 and 9 are dropped; otherwise the result would
    // be 0x2050CBFF. The device's own high bits stay.
    EXPECT_EQ(device->GetInfomation(), 0x2050C8FFu);
    // The device returns text in the active code page, so the UTF-8 literal is converted before
    // comparing.
    EXPECT_EQ(std::string(device->GetDevicePathName()),
              win32::Utf8ToAnsi("データをドロップすると、Scribant起動"));
    std::list<DataFormatType> types;
    device->GetWriteDataType(DataFormatType(2), types);
    // List equality also checks order, so the requested type has to come first.
    EXPECT_EQ(types, (std::list<DataFormatType>{DataFormatType(2), DataFormatType(6), DataFormatType(35),
                                                DataFormatType(41)}));
    EXPECT_TRUE(device->IsActive(0));
    EXPECT_TRUE(device->IsDelete());
    EXPECT_TRUE(device->IsWrite());
    EXPECT_EQ(device->GetTempPathA(nullptr, 0), 0);
    EXPECT_EQ(device->GetContentsCount(), 0);
    EXPECT_EQ(device->Play(nullptr, tPLAYTIME{}), DEVICE_NOT_PROVIDED);
    EXPECT_EQ(device->GetContentName(nullptr), nullptr);
    EXPECT_EQ(device->RenameContent(nullptr, "x"), DEVICE_NOT_PROVIDED);
    // Destroy does not free the object: the unique_ptr still deletes it, and other tests call
    // Destroy on devices on the stack.
    device->Destroy();
}

TEST(RamdeckDevice, InformationTakesOnlyTheLowEightBits) {
    // The plain disk starts at 0, so the result shows the mask alone, without the high bits that
    // the DVD-RAM device reports.
    CHDDInterface disk(Receive, 0);
    EXPECT_EQ(disk.GetInfomation(), 0u);
    disk.SetInfomation(0x3FF);
    EXPECT_EQ(disk.GetInfomation(), 0xFFu);
    disk.Destroy();
}

TEST(RamdeckDevice, IconsFollowTheGreyPropertyAndTheHostMode) {
    CDVDRAMInterface device(Receive, 0);
    struct Case {
        int hostMode;
        UINT property; // 0: none
        UINT ids[4];
    };
    // The order matters, because one device serves the whole table and keeps its property. The
    // first row sets none and so shows the initial icons. Property 29 switches mode 0 to 15911 and
    // 30 switches it back to 15913, while mode 4 gives the same icons for both.
    const Case cases[] = {
        {0, 0, {15913, 15913, 15913, 15913}},  {0, 29, {15911, 15911, 15911, 15911}},
        {0, 30, {15913, 15913, 15913, 15913}}, {4, 29, {15920, 15919, 15919, 15920}},
        {4, 30, {15920, 15919, 15919, 15920}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.hostMode << " property " << c.property);
        SetHostAppMode(c.hostMode);
        if (c.property) {
            EXPECT_EQ(device.SetDeviceProperty(nullptr, c.property, 0), 0);
        }
        HBITMAP h[4] = {};
        EXPECT_TRUE(device.GetIcons(&h[0], &h[1], &h[2], &h[3]));
        for (int i = 0; i < 4; ++i) {
            EXPECT_TRUE(IsResource(h[i], c.ids[i])) << i;
            // The returned bitmaps belong to the caller, which has to delete them.
            EXPECT_TRUE(CPictBitmap::DeleteHandle(h[i]));
        }
        std::vector<HBITMAP> all;
        EXPECT_TRUE(device.GetIcons(all));
        ASSERT_EQ(all.size(), 16u);
        const UINT tail[8] = {15920, 15919, 15919, 15920, 15922, 15923, 15921, 15922};
        // The first eight entries are the four current icons twice, the last eight are the same in
        // each mode. Entry 5 is ids[1], entry 13 is tail[5], which is 15923.
        for (int i = 0; i < 16; ++i)
            EXPECT_TRUE(IsResource(all[i], i < 8 ? c.ids[i % 4] : tail[i - 8])) << i;
        for (HBITMAP b : all)
            EXPECT_TRUE(CPictBitmap::DeleteHandle(b));
    }
    // The host mode is set outside the device and would carry over into later tests.
    SetHostAppMode(0);
    device.Destroy();
}

TEST(RamdeckDevice, ResourcesHaveTheirSizesAndDifferFromEachOther) {
    std::vector<std::vector<BYTE>> seen;
    for (UINT id = 15911; id <= 15923; ++id) {
        HBITMAP h = ramdeck::LoadDeviceBitmap(id);
        const CPictBitmap* b = CPictBitmap::FromHandle(h);
        ASSERT_NE(b, nullptr) << id;
        // Three size groups: up to 15918 the bitmaps are 65 x 65, 15919 and 15920 are 124 x 119,
        // and from 15921 they are 114 x 109.
        const int w = id <= 15918 ? 65 : id <= 15920 ? 124 : 114;
        const int height = id <= 15918 ? 65 : id <= 15920 ? 119 : 109;
        EXPECT_EQ(b->Width(), w) << id;
        EXPECT_EQ(b->Height(), height) << id;
        std::vector<BYTE> dib = ramdeck::BitmapResource(id);
        // Comparing with the resources seen so far covers each pair once, so an image stored under
        // two identifiers is noticed.
        for (const auto& other : seen)
            EXPECT_NE(dib, other) << id;
        seen.push_back(dib);
        CPictBitmap::DeleteHandle(h);
    }
    EXPECT_EQ(ramdeck::LoadDeviceBitmap(15910), nullptr);
    char text[64];
    // LoadStringA returns the length without the terminator, here 16.
    EXPECT_EQ(LoadStringA(ramdeck::ResourceModule(), IDS_DVDRAM_RESOURCE, text, sizeof(text)), 16);
    EXPECT_STREQ(text, "DVD RAM RESOURCE");
}

// A 96 x 72 thumbnail of one colour.
std::vector<BYTE> SolidThumbnail(BYTE r, BYTE g, BYTE b) {
    const int w = 96, h = 72;
    // Rows of a 24-bit DIB are padded to four bytes. 96 * 3 = 288 already divides by four, so no
    // padding is added; another width could need it.
    std::vector<BYTE> dib(sizeof(BITMAPINFOHEADER) + size_t(w) * 3 * h);
    BITMAPINFOHEADER header{};
    header.biSize = sizeof(header);
    header.biWidth = w;
    header.biHeight = h;
    header.biPlanes = 1;
    header.biBitCount = 24;
    std::memcpy(dib.data(), &header, sizeof(header));
    for (size_t i = sizeof(header); i + 2 < dib.size(); i += 3) {
        // DIB pixels are stored blue, green, red.
        dib[i] = b;
        dib[i + 1] = g;
        dib[i + 2] = r;
    }
    return dib;
}

TEST(RamdeckDevice, DrawDCKeepsTheThumbnailProportions) {
    InstallWriter();
    CDVDRAMInterface device(Receive, 0);
    ASSERT_TRUE(device.Create());
    CContentsData onDisc;
    onDisc.SetMediaType(MEDIA_DVDRAM);
    onDisc.SetThumbNail(SolidThumbnail(200, 10, 20));
    CContentsData onDisk;
    onDisk.SetMediaType(MEDIA_HDD);
    onDisk.SetThumbNail(SolidThumbnail(200, 10, 20));
    CContentsData noThumbnail;
    noThumbnail.SetMediaType(MEDIA_DVDRAM);

    struct Case {
        CContentsData* content;
        RECT rect;
        RECT after;
        long result;
    };
    // In the first row a 4:3 picture 100 high is about 133 wide, which leaves (192 - 133) / 2 = 29
    // on the left and 192 - 29 = 163 as the right edge. The second rectangle is exactly 96 x 72
    // and stays as it is. Refused contents must leave the rectangle untouched.
    const Case cases[] = {
        {&onDisc, {0, 0, 192, 100}, {29, 0, 163, 100}, 0},
        {&onDisc, {10, 20, 106, 92}, {10, 20, 106, 92}, 0},
        {&onDisk, {0, 0, 192, 100}, {0, 0, 192, 100}, DEVICE_NOT_PROVIDED},
        {&noThumbnail, {0, 0, 96, 72}, {0, 0, 96, 72}, DEVICE_NOT_PROVIDED},
        {nullptr, {0, 0, 96, 72}, {0, 0, 96, 72}, DEVICE_NOT_PROVIDED},
    };
    for (const Case& c : cases) {
        // Both thumbnail sizes must give the same rectangle: the result depends on the picture and
        // the target, not on this setting.
        for (int size : {0, 1}) {
            SCOPED_TRACE(testing::Message() << c.rect.right << "x" << c.rect.bottom << " size " << size);
            device.SetThumbNailSize(size ? 160 : 96, size ? 120 : 72);
            CPictSurface surface(200, 120);
            // DrawDC writes the fitted rectangle back, so it gets a copy and the table row can
            // serve the second size.
            RECT rect = c.rect;
            EXPECT_EQ(device.DrawDC(surface.GetHDC(), c.content, &rect), c.result);
            EXPECT_EQ(rect.left, c.after.left);
            EXPECT_EQ(rect.top, c.after.top);
            EXPECT_EQ(rect.right, c.after.right);
            EXPECT_EQ(rect.bottom, c.after.bottom);
            const BYTE* inside = surface.Pixel(c.after.left + 1, c.after.top + 1);
            // Row 119 lies below the rectangles in the table, so this pixel must keep the white
            // background. The column is the one left of the picture, or 199 when the picture
            // starts at 0.
            const BYTE* before = surface.Pixel(c.after.left > 0 ? c.after.left - 1 : 199, 119);
            EXPECT_EQ(inside[2], c.result == 0 ? 200 : 255);
            EXPECT_EQ(before[2], 255);
            EXPECT_EQ(before[1], 255);
        }
    }
    // Holds because the last pass of the inner loop set the larger size.
    EXPECT_EQ(device.GetThumbNailSize(), CSize(160, 120));
    RECT rect{0, 0, 96, 72};
    EXPECT_EQ(device.DrawDC(nullptr, &onDisc, &rect), DEVICE_NOT_PROVIDED);
    EXPECT_EQ(device.DrawDC(CPictSurface(1, 1).GetHDC(), &onDisc, nullptr), DEVICE_NOT_PROVIDED);
    device.Destroy();
}

} // namespace
