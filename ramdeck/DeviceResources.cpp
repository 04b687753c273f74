/*
 * Draws the DVD-RAM device's pictures in memory and registers the library's one string.
 * BitmapResource picks size, colours and lettering by id; SmallIcon or LargePicture paints a
 * Canvas from back to front; the canvas then turns itself into a packed DIB, from which
 * LoadDeviceBitmap makes a bitmap handle. Each call draws afresh and nothing is cached. An unknown
 * id and a failed allocation while drawing both end as an empty result, and from there as a null
 * handle.
 */
#include "DeviceResources.h"

#include "mfc/resources.h"

#include <cmath>
#include <cstring>
#include <string>

namespace {

struct Rgb {
    BYTE r, g, b;
};

const Rgb kWhite{255, 255, 255};
const Rgb kBlack{0, 0, 0};
const Rgb kGrey{150, 150, 150};
const Rgb kLightBlue{120, 200, 255};
const Rgb kBlue{30, 80, 200};
const Rgb kOrange{245, 140, 30};
const Rgb kBlueGreen{20, 150, 150};

// A top-down canvas of 24-bit pixels.
class Canvas {
public:
    // Starts all white, so whatever no shape covers stays white in the finished picture.
    Canvas(int width, int height)
        : m_width(width), m_height(height), m_pixels(size_t(width) * height, kWhite) {}

    void Set(int x, int y, Rgb c) {
        if (x >= 0 && y >= 0 && x < m_width && y < m_height)
            m_pixels[size_t(y) * m_width + x] = c;
    }
    // x1 and y1 are exclusive: FillRect(4, 10, 61, 19) paints 57 columns and 9 rows. An empty or
    // reversed range paints nothing.
    void FillRect(int x0, int y0, int x1, int y1, Rgb c) {
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x)
                Set(x, y, c);
    }
    void Frame(int x0, int y0, int x1, int y1, int thickness, Rgb c) {
        FillRect(x0, y0, x1, y0 + thickness, c);
        FillRect(x0, y1 - thickness, x1, y1, c);
        FillRect(x0, y0, x0 + thickness, y1, c);
        FillRect(x1 - thickness, y0, x1, y1, c);
    }

    // A disc with a shaded face, a lighter ring round the hub and a hole; `glow` adds a halo.
    void Disc(int cx, int cy, int radius, Rgb c, bool glow) {
        for (int y = cy - radius - 4; y <= cy + radius + 4; ++y) {
            for (int x = cx - radius - 4; x <= cx + radius + 4; ++x) {
                // The distance from the centre decides the zone. With radius 27 the hole ends at
                // 4.5, the light ring at 9 and the face at 27.
                double d = std::hypot(x - cx + 0.5, y - cy + 0.5);
                if (d <= radius) {
                    if (d < radius / 6.0) {
                        Set(x, y, kWhite);
                    } else if (d < radius / 3.0) {
                        Set(x, y, Mix(c, kWhite, 0.6));
                    } else {
                        // Lighter towards the upper left, as lit from there.
                        double light = 0.5 + 0.5 * ((cx - x) + (cy - y)) / (2.0 * radius);
                        // On the face `light` runs from about 0.15 at the lower right rim to 0.85
                        // at the upper left, so between 7 and 38 percent white is mixed in.
                        Set(x, y, Mix(Mix(c, kBlack, 0.25), kWhite, 0.45 * light));
                    }
                } else if (glow && d <= radius + 4) {
                    // The halo fades outwards: the share of white grows from 0.35 at the rim to
                    // 0.95 four pixels out.
                    Set(x, y, Mix(c, kWhite, 0.35 + 0.15 * (d - radius)));
                }
            }
        }
    }

    // Text in a 3 x 5 pixel font, each pixel `scale` wide; returns the text's width.
    static int TextWidth(const char* text, int scale) { return int(std::strlen(text)) * 4 * scale - scale; }
    void Text(int x, int y, const char* text, int scale, Rgb c) {
        // Each character takes a cell 4 * scale wide: 3 font pixels and one of gap. TextWidth
        // leaves out the last gap, so "DVD-RAM" at scale 2 is 7 * 8 - 2 = 54 wide.
        for (const char* p = text; *p; ++p, x += 4 * scale) {
            const BYTE* glyph = Glyph(*p);
            for (int row = 0; row < 5; ++row)
                for (int col = 0; col < 3; ++col)
                    if (glyph[row] & (4 >> col))
                        FillRect(x + col * scale, y + row * scale, x + (col + 1) * scale,
                                 y + (row + 1) * scale, c);
        }
    }
    void CentredText(int y, const char* text, int scale, Rgb c) {
        Text((m_width - TextWidth(text, scale)) / 2, y, text, scale, c);
    }

    // Bottom-up packed DIB.
    std::vector<BYTE> PackedDib() const {
        // DIB rows are padded to a multiple of 4 bytes: 65 pixels take 195 bytes and get a stride
        // of 196.
        size_t stride = (size_t(m_width) * 3 + 3) & ~size_t(3);
        // Zero filling also sets the padding bytes, which the loop below never writes. At 24 bits
        // there is no colour table, so the pixels follow the header directly.
        std::vector<BYTE> out(sizeof(BITMAPINFOHEADER) + stride * m_height, 0);
        BITMAPINFOHEADER h{};
        h.biSize = sizeof(h);
        h.biWidth = m_width;
        h.biHeight = m_height;
        h.biPlanes = 1;
        h.biBitCount = 24;
        h.biCompression = BI_RGB;
        h.biSizeImage = DWORD(stride * m_height);
        std::memcpy(out.data(), &h, sizeof(h));
        for (int y = 0; y < m_height; ++y) {
            // A positive biHeight means that the bottom row comes first, so canvas row 0 goes to
            // the last row of the buffer.
            BYTE* row = out.data() + sizeof(h) + stride * (m_height - 1 - y);
            for (int x = 0; x < m_width; ++x) {
                Rgb c = m_pixels[size_t(y) * m_width + x];
                // A 24-bit DIB stores blue, green, red.
                row[x * 3] = c.b;
                row[x * 3 + 1] = c.g;
                row[x * 3 + 2] = c.r;
            }
        }
        return out;
    }

    int Width() const { return m_width; }

    static Rgb Mix(Rgb a, Rgb b, double t) {
        // Clamping keeps each channel between those of a and b; a t outside 0 to 1 could give a
        // value that does not fit a BYTE.
        if (t < 0)
            t = 0;
        if (t > 1)
            t = 1;
        return Rgb{BYTE(a.r + (b.r - a.r) * t), BYTE(a.g + (b.g - a.g) * t), BYTE(a.b + (b.b - a.b) * t)};
    }

private:
    static const BYTE* Glyph(char c) {
        static const BYTE kD[5] = {6, 5, 5, 5, 6}, kV[5] = {5, 5, 5, 5, 2}, kR[5] = {6, 5, 6, 5, 5},
                          kA[5] = {2, 5, 7, 5, 5}, kM[5] = {5, 7, 7, 5, 5}, kDash[5] = {0, 0, 7, 0, 0},
                          kI[5] = {7, 2, 2, 2, 7}, kT[5] = {7, 2, 2, 2, 2}, kU[5] = {5, 5, 5, 5, 7},
                          kL[5] = {4, 4, 4, 4, 7}, kBlank[5] = {0, 0, 0, 0, 0};
        switch (c) {
        case 'D':
            return kD;
        case 'V':
            return kV;
        case 'R':
            return kR;
        case 'A':
            return kA;
        case 'M':
            return kM;
        case '-':
            return kDash;
        case 'I':
            return kI;
        case 'T':
            return kT;
        case 'U':
            return kU;
        case 'L':
            return kL;
        default:
            return kBlank;
        }
    }

    int m_width;
    int m_height;
    std::vector<Rgb> m_pixels;
};

// A 65 x 65 icon: the disc with the DVD-RAM mark on a white band, optionally "VIRTUAL" above it.
std::vector<BYTE> SmallIcon(Rgb colour, bool glow, bool isVirtual) {
    // Radius 27 plus the halo's 4 reaches from 1 to 63 around centre 32, which fits in 65 pixels.
    // The white bands are painted after the disc so that the text stands on a plain ground.
    Canvas c(65, 65);
    c.Disc(32, 32, 27, colour, glow);
    if (isVirtual) {
        c.FillRect(4, 10, 61, 19, kWhite);
        c.CentredText(12, "VIRTUAL", 1, kBlack);
    }
    c.FillRect(3, 40, 62, 54, kWhite);
    c.CentredText(42, "DVD-RAM", 2, Canvas::Mix(colour, kBlack, 0.4));
    return c.PackedDib();
}

// A large picture: the disc above a caption, the caption framed or in its own colour.
std::vector<BYTE> LargePicture(int width, int height, Rgb disc, Rgb caption, bool framed) {
    Canvas c(width, height);
    // 34 rows are kept for margins and caption. At height 119 the radius is 42, the disc ends near
    // row 88, and the caption's frame starts at row 91.
    int radius = (height - 34) / 2;
    c.Disc(width / 2, radius + 4, radius, disc, false);
    int top = height - 26;
    if (framed)
        c.Frame(6, top - 2, width - 6, height - 2, 3, caption);
    // With a frame, `caption` colours only the frame and the text takes a darkened disc colour.
    c.CentredText(top + 5, "DVD-RAM", 3, framed ? Canvas::Mix(disc, kBlack, 0.3) : caption);
    return c.PackedDib();
}

const mfc::StringResource kStrings[] = {
    {IDS_DVDRAM_RESOURCE, MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL), "DVD RAM RESOURCE"},
};
const mfc::ResourceTable kResources = {"Ramdeck", nullptr, 0, kStrings, 1};

// Registered when the library is loaded.
HINSTANCE g_module = mfc::RegisterResourceModule(&kResources);

} // namespace

namespace ramdeck {

std::vector<BYTE> BitmapResource(UINT id) {
    try {
        switch (id) {
        case IDB_DVDRAM_GREY:
            return SmallIcon(kGrey, false, false);
        case IDB_DVDRAM_GLOW:
            return SmallIcon(kLightBlue, true, false);
        case IDB_DVDRAM_BLUE:
            return SmallIcon(kBlue, false, false);
        case IDB_DVDRAM_ORANGE:
            return SmallIcon(kOrange, false, false);
        case IDB_VIRTUAL_GREY:
            return SmallIcon(kGrey, false, true);
        case IDB_VIRTUAL_GLOW:
            return SmallIcon(kLightBlue, true, true);
        case IDB_VIRTUAL_BLUE:
            return SmallIcon(kBlue, false, true);
        case IDB_VIRTUAL_ORANGE:
            return SmallIcon(kOrange, false, true);
        case IDB_DVDRAM_FRAME_ORANGE:
            return LargePicture(124, 119, kOrange, kOrange, true);
        case IDB_DVDRAM_FRAME_BLUE:
            return LargePicture(124, 119, kBlue, kBlueGreen, true);
        case IDB_DVDRAM_CAPTION_ORANGE:
            return LargePicture(114, 109, kOrange, kOrange, false);
        case IDB_DVDRAM_CAPTION_BLUE:
            return LargePicture(114, 109, kBlue, kBlack, false);
        case IDB_DVDRAM_CAPTION_GLOW:
            return LargePicture(114, 109, kLightBlue, kLightBlue, false);
        default:
            return {};
        }
    } catch (...) {
        return {};
    }
}

HBITMAP LoadDeviceBitmap(UINT id) {
    std::vector<BYTE> dib = BitmapResource(id);
    return dib.empty() ? nullptr : CPictBitmap::CreateHandle(dib.data(), dib.size());
}

HINSTANCE ResourceModule() {
    return g_module;
}

} // namespace ramdeck
