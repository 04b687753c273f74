// The device base and the hard-disk device the host ships, and the picture classes they draw with.
#include "diskface/CHDDInterface.h"
#include "pictface/PictBitmap.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

long Receive(UINT, UINT, long) {
    return 1;
}
long Other(UINT, UINT, long) {
    return 2;
}

// A device that is busy and counts the Stop calls it gets.
class BusyDevice : public CHDDInterface {
public:
    BusyDevice() : CHDDInterface(Receive, 0) { m_bIdle = 0; }
    long Stop() override {
        ++stops;
        return 0;
    }
    const char* Name() const { return m_pDeviceName; }
    int stops = 0;
};

TEST(Diskface, BaseAnswersAndLifecycle) {
    EXPECT_EQ(CDeviceInterface::GetVersion(), 34);
    EXPECT_EQ(CDeviceInterface::GetDeviceCount(), 0);
    EXPECT_EQ(CDeviceInterface::GetDeviceInterfaceID(), 0u);
    EXPECT_EQ(CHDDInterface::GetDeviceCount(), 1);
    EXPECT_EQ(CHDDInterface::GetDeviceInterfaceID(), 0x10000u);

    CHDDInterface disk(Receive, 0x7);
    EXPECT_EQ(disk.GetDeviceType(), 0u);
    EXPECT_EQ(disk.GetDeviceID(), 0x7u);
    EXPECT_EQ(disk.GetThumbNailSize(), CSize(96, 72));
    EXPECT_EQ(disk.SetReciveProc(Other), &Receive);
    EXPECT_EQ(disk.SetReciveProc(Receive), &Other);
    EXPECT_FALSE(disk.Duplicate() || disk.Erase() || disk.IsEnableEject() || disk.IsEnableFeed() ||
                 disk.Lock() || disk.UnLock() || disk.GetSpecialInfo(0, 0) || disk.CanRenameContent(nullptr));
    EXPECT_TRUE(disk.CanSelectDevice() && disk.IsEnableAddContents() && disk.PlayEnd() &&
                disk.UpdateMediaStatus() && disk.CheckDeviceStatus(0) && disk.PlayStart(nullptr));
    std::list<CContentsData*> none;
    EXPECT_EQ(disk.CreateSlideShow("a", "b", none, 0), DEVICE_NOT_PROVIDED);
    EXPECT_EQ(disk.DIFunc1(0, 0, 0), DEVICE_NOT_PROVIDED);
    EXPECT_EQ(disk.DIFunc3(0, 0, 0), DEVICE_NOT_PROVIDED);
    EXPECT_EQ(disk.CreateScenario(none), nullptr);
    disk.SetDevicePathName(std::string(300, 'p').c_str()); // cut to the 256-byte buffer
    EXPECT_EQ(std::strlen(disk.GetDevicePathName()), 255u);
    ASSERT_TRUE(disk.Create());
    EXPECT_EQ(disk.GetDeviceID(), 0x10007u);

    // A copy shares the text buffers: only one of the two is destroyed.
    CHDDInterface copy(disk);
    EXPECT_EQ(copy.GetDeviceName(), disk.GetDeviceName());
    EXPECT_EQ(copy.GetDeviceID(), 0x10007u);
    disk.Destroy();
    EXPECT_EQ(disk.GetDeviceName(), nullptr);

    // A busy device is stopped before its buffers are freed.
    BusyDevice busy;
    busy.Destroy();
    EXPECT_EQ(busy.stops, 1);
    EXPECT_EQ(busy.Name(), nullptr);
}

std::vector<BYTE> Dib(int width, int height, int bits, const std::vector<RGBQUAD>& palette,
                      const std::vector<BYTE>& rows) {
    BITMAPINFOHEADER h{};
    h.biSize = sizeof(h);
    h.biWidth = width;
    h.biHeight = height;
    h.biPlanes = 1;
    h.biBitCount = WORD(bits);
    h.biClrUsed = DWORD(palette.size());
    std::vector<BYTE> dib(sizeof(h));
    std::memcpy(dib.data(), &h, sizeof(h));
    for (const RGBQUAD& q : palette)
        dib.insert(dib.end(), {q.rgbBlue, q.rgbGreen, q.rgbRed, 0});
    dib.insert(dib.end(), rows.begin(), rows.end());
    return dib;
}

TEST(Pictface, BitmapsKeepTheirRowOrderAndRefuseShortData) {
    // 2 x 2: a bottom-up 24-bit bitmap stores its lowest row first; a top-down one its top row.
    const std::vector<BYTE> rows = {1, 1, 1, 2, 2, 2, 0, 0, 3, 3, 3, 4, 4, 4, 0, 0};
    struct Case {
        int height;
        BYTE topLeft;
    };
    for (const Case& c : {Case{2, 3}, Case{-2, 1}}) {
        std::vector<BYTE> dib = Dib(2, c.height, 24, {}, rows);
        HBITMAP h = CPictBitmap::CreateHandle(dib.data(), dib.size());
        const CPictBitmap* b = CPictBitmap::FromHandle(h);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->Pixel(0, 0)[0], c.topLeft);
        EXPECT_TRUE(CPictBitmap::DeleteHandle(h));
        EXPECT_FALSE(CPictBitmap::DeleteHandle(h));
        EXPECT_EQ(CPictBitmap::CreateHandle(dib.data(), dib.size() - 1), nullptr);
    }
    // An 8-bit bitmap through its colour table, stretched 2 x 1 onto 4 x 2 pixels.
    std::vector<BYTE> eight = Dib(2, 1, 8, {{10, 20, 30, 0}, {40, 50, 60, 0}}, {1, 0, 0, 0});
    CPictSurface surface(5, 3);
    const BITMAPINFO* info = reinterpret_cast<const BITMAPINFO*>(eight.data());
    EXPECT_EQ(pictface::StretchDib(surface.GetHDC(), 1, 1, 4, 2, 0, 0, 2, 1, eight.data() + 48, info), 1);
    EXPECT_EQ(surface.Pixel(1, 1)[0], 40);
    EXPECT_EQ(surface.Pixel(2, 2)[2], 60);
    EXPECT_EQ(surface.Pixel(3, 1)[0], 10);
    EXPECT_EQ(surface.Pixel(0, 0)[0], 255); // outside the rectangle
    EXPECT_EQ(pictface::StretchDib(reinterpret_cast<HDC>(&surface + 1), 0, 0, 1, 1, 0, 0, 1, 1,
                                   eight.data() + 48, info),
              0);
}

} // namespace
