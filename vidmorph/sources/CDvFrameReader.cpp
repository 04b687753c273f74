// CDvFrameReader: size modes, layouts for plain and DV video, and the scaled frames.
#include "sources/CDvFrameReader.h"

#include <new>

CDvFrameReader::CDvFrameReader() = default;

CDvFrameReader::~CDvFrameReader() {
    // Frees the scaler and closes the file while this class's members still exist; the base
    // destructor runs only afterwards.
    CDvFrameReader::Close();
}

int32_t CDvFrameReader::Close() {
    delete m_pScaler;
    m_pScaler = nullptr;
    // The last frame belongs to the scaler just deleted, so the pointer must go with it.
    m_pFrame = nullptr;
    return CAviReader::Close();
}

int32_t CDvFrameReader::Open(std::string path) {
    // Mode 0 makes the next GetFrame choose mode, layout and decoder again, since all three depend
    // on the file's dimensions.
    m_nMode = 0;
    m_pFrame = nullptr;
    return CAviReader::Open(std::move(path));
}

int32_t CDvFrameReader::ModeForFormat(const VideoFrameFormat& f) {
    if (f.width == 176 && f.height == 144)
        return DVREADER_MODE_176x144;
    if (f.width == 320 && f.height == 240)
        return DVREADER_MODE_320x240;
    // Sizes that are not positive or exceed 16384 land here too, so this function answers
    // DVREADER_MODE_FREE only for sides of 1 to 16384, such as 720 x 576.
    if ((f.width == 352 && f.height == 288) || f.width <= 0 || f.height <= 0 || f.width > 16384 ||
        f.height > 16384)
        return DVREADER_MODE_352x288;
    return DVREADER_MODE_FREE;
}

int32_t CDvFrameReader::GetFrame(uint32_t frame, BITMAPINFOHEADER** ppDib) {
    if (ppDib)
        *ppDib = nullptr;
    // Must come before the decoding: choosing the mode may replace m_pGetFrame by a decoder of
    // another picture size and sets m_rcDecoded to match.
    ChooseMode();
    BITMAPINFOHEADER* dib = nullptr;
    int32_t r = CAviReader::GetFrame(frame, &dib);
    if (r != 0)
        return r;
    // An uncompressed DIB may leave biSizeImage at 0, so it is worked out from rows padded to 4
    // bytes: 175 pixels of 24 bits are 525 bytes, stored as 528. A negative height marks a
    // top-down picture and counts by its absolute value.
    if (dib->biSizeImage == 0 && dib->biCompression == BI_RGB) {
        LONG h = dib->biHeight < 0 ? -dib->biHeight : dib->biHeight;
        dib->biSizeImage = DWORD(h) * (((DWORD(dib->biWidth) * dib->biBitCount + 31) / 32) * 4);
    }
    // The crop is m_rcDecoded, not m_rcSrc, because the decoder may already deliver reduced
    // pictures. A missing scaler or a failed scaling is reported as a frame error, with *ppDib
    // left null.
    if (!m_pScaler ||
        m_pScaler->Scale(dib, m_rcDecoded, &m_pFrame, m_nTargetWidth, m_nTargetHeight, m_rcDst, 0) != 0 ||
        !m_pFrame)
        return AVIREADER_E_FRAME;
    if (ppDib)
        *ppDib = m_pFrame;
    return 0;
}

void CDvFrameReader::ChooseMode() {
    // A mode set earlier, by SetMode or by a previous frame, is kept; a format changed later does
    // not alter it until the mode is 0 again.
    if (m_nMode != 0 || !m_pVideoFormat)
        return;
    // Stored before SetMode, which reads the free size for both the layout and the target.
    m_nFreeWidth = m_pVideoFormat->width;
    m_nFreeHeight = m_pVideoFormat->height;
    SetMode(ModeForFormat(*m_pVideoFormat));
}

// Needs an open file, because the layout comes from m_fileInfo and decoders are opened on
// m_pVideo. Asking for the current mode again recomputes nothing.
int32_t CDvFrameReader::SetMode(int32_t mode) {
    const int32_t old = m_nMode;
    m_nMode = mode;
    if (mode == old)
        return old;
    ComputeLayout(mode, &m_rcSrc, &m_rcDst);
    // Reads both rectangles, so it has to follow ComputeLayout.
    FitDecoder();
    switch (mode) {
    case DVREADER_MODE_320x240:
        m_nTargetWidth = 320;
        m_nTargetHeight = 240;
        break;
    case DVREADER_MODE_176x144:
        m_nTargetWidth = 176;
        m_nTargetHeight = 144;
        break;
    case DVREADER_MODE_FREE:
        m_nTargetWidth = m_nFreeWidth;
        m_nTargetHeight = m_nFreeHeight;
        break;
    default:
        m_nTargetWidth = 352;
        m_nTargetHeight = 288;
        break;
    }
    if (!m_pScaler) {
        m_pScaler = new (std::nothrow) CFrameScaler;
        if (!m_pScaler)
            return DVREADER_E_SCALER;
    }
    return old;
}

void CDvFrameReader::FitDecoder() {
    // Starts from the layout's own source rectangle, which stays valid on each early return. DV
    // video stops here because ComputeLayout has already picked its decoder.
    m_rcDecoded = m_rcSrc;
    if (!m_pFile || !m_pVideo || IsDvStream())
        return;
    // Rectangles include their last row and column, hence the + 1. A 640 x 480 file in 352 x 288
    // mode has the destination {0, 12, 351, 275}, so the decoder is asked for 352 x 264 and
    // m_rcDecoded becomes {0, 0, 351, 263}.
    const LONG w = m_rcDst.right - m_rcDst.left + 1, h = m_rcDst.bottom - m_rcDst.top + 1;
    const LONG sw = m_rcSrc.right - m_rcSrc.left + 1, sh = m_rcSrc.bottom - m_rcSrc.top + 1;
    if (w <= 0 || h <= 0 || (w == sw && h == sh) || sw != LONG(m_fileInfo.dwWidth) ||
        sh != LONG(m_fileInfo.dwHeight))
        return;
    BITMAPINFOHEADER want{};
    want.biSize = sizeof(want);
    want.biWidth = w;
    want.biHeight = h;
    want.biPlanes = 1;
    want.biBitCount = 24;
    want.biCompression = BI_RGB;
    // The new decoder is opened before the old one is closed, so a refusal leaves the old one
    // working with the full-size rectangle.
    PGETFRAME decoder = AVIStreamGetFrameOpen(m_pVideo, &want);
    if (!decoder)
        return;
    if (m_pGetFrame)
        AVIStreamGetFrameClose(m_pGetFrame);
    m_pGetFrame = decoder;
    m_rcDecoded = RECT{0, 0, w - 1, h - 1};
}

int32_t CDvFrameReader::SetDv640(int32_t value) {
    // The option is only stored here; ComputeLayout reads it, so it has to be set before the mode
    // is chosen.
    if (value != 0 && value != 1)
        return DVREADER_E_OPTION;
    m_bDv640 = value;
    return 0;
}

RECT CDvFrameReader::Fit(uint32_t w, uint32_t h, uint32_t tw, uint32_t th) {
    if (w == 0 || h == 0)
        return RECT{0, 0, LONG(tw) - 1, LONG(th) - 1};
    // The smaller ratio decides: that side fills the target and the other is truncated and
    // centred. 4 x 3 into 400 x 240 has ratios 100 and 80, so the width is 320 and the result {40,
    // 0, 359, 239}.
    const double sx = double(tw) / w, sy = double(th) / h;
    if (sx > sy) {
        const LONG s = LONG(w * sy);
        const LONG left = (LONG(tw) - s) / 2;
        return RECT{left, 0, left + s - 1, LONG(th) - 1};
    }
    const LONG s = LONG(h * sx);
    const LONG top = (LONG(th) - s) / 2;
    return RECT{0, top, LONG(tw) - 1, top + s - 1};
}

// For DV video this does more than compute: it may open a reduced decoder and replace m_pGetFrame,
// and the source rectangle follows what was opened.
void CDvFrameReader::ComputeLayout(int32_t mode, RECT* src, RECT* dst) {
    const uint32_t W = m_fileInfo.dwWidth, H = m_fileInfo.dwHeight;
    const bool modeKnown =
        mode == DVREADER_MODE_176x144 || mode == DVREADER_MODE_352x288 || mode == DVREADER_MODE_320x240;
    const bool free = mode == DVREADER_MODE_FREE && m_nFreeWidth > 0 && m_nFreeHeight > 0;
    if (IsDvStream() && free) {
        // Decoded at the smallest reduced size still as large as the target, cropped to the 704
        // active columns (or the 640 x 480 picture) and fitted at 4:3 into the target.
        const uint32_t tw = uint32_t(m_nFreeWidth), th = uint32_t(m_nFreeHeight);
        const bool opt = m_bDv640 != 0;
        const uint32_t fullW = opt ? 640 : W, fullH = opt ? 480 : H;
        uint32_t b = 1;
        // Tries a quarter before a half. For 720 x 576 into 360 x 240, a quarter is 180 wide and
        // too small, while half is 360 x 288 and fits, so b is 2.
        for (uint32_t d : {4u, 2u}) {
            if (fullW / d >= tw && fullH / d >= th) {
                b = d;
                break;
            }
        }
        if (b > 1) {
            const uint32_t code = (W == 720 && H == 576) ? 0x21012121u : 0x21012111u;
            m_guard.Enter(code, 50);
            BITMAPINFOHEADER want{};
            want.biSize = sizeof(want);
            want.biWidth = LONG(fullW / b);
            want.biHeight = LONG(fullH / b);
            want.biPlanes = 1;
            want.biBitCount = 24;
            want.biCompression = BI_RGB;
            PGETFRAME decoder = AVIStreamGetFrameOpen(m_pVideo, &want);
            m_guard.Leave();
            if (decoder) {
                if (m_pGetFrame)
                    AVIStreamGetFrameClose(m_pGetFrame);
                m_pGetFrame = decoder;
            } else {
                // The decoder already open stays in use, and the rectangles below are no longer
                // divided.
                b = 1;
            }
        }
        if (opt || W < 704) {
            *src = RECT{0, 0, LONG(fullW / b) - 1, LONG(fullH / b) - 1};
        } else {
            // The width test above keeps this unsigned subtraction from wrapping. 720 columns give
            // d = 8; at half size the crop runs from 4 to 355, which is 352 columns.
            const uint32_t d = (W - 704) / 2;
            *src = RECT{LONG(d / b), 0, LONG((W - d) / b) - 1, LONG(H / b) - 1};
        }
        *dst = Fit(4, 3, tw, th);
        return;
    }
    if (IsDvStream() && modeKnown) {
        // 720 x 576 is decoded at 180 x 144 for the smallest mode and at 360 x 288 for the other
        // two.
        uint32_t b = mode == DVREADER_MODE_176x144 ? 4 : 2;
        const bool opt = m_bDv640 != 0;
        const uint32_t dw = opt ? 640 / b : W / b, dh = opt ? 480 / b : H / b;
        const uint32_t code = (W == 720 && H == 576) ? 0x21012121u : 0x21012111u;
        m_guard.Enter(code, 50);
        BITMAPINFOHEADER want{};
        want.biSize = sizeof(want);
        want.biWidth = LONG(dw);
        want.biHeight = LONG(dh);
        want.biPlanes = 1;
        want.biBitCount = 24;
        want.biCompression = BI_RGB;
        PGETFRAME decoder = AVIStreamGetFrameOpen(m_pVideo, &want);
        m_guard.Leave();
        if (decoder) {
            if (m_pGetFrame)
                AVIStreamGetFrameClose(m_pGetFrame);
            m_pGetFrame = decoder;
        } else {
            b = 1;
        }
        if (mode == DVREADER_MODE_320x240) {
            *src = opt ? RECT{0, 0, LONG(640 / b) - 1, LONG(480 / b) - 1}
                       : RECT{0, 0, LONG(W / b) - 1, LONG(H / b) - 1};
        } else if (opt) {
            *src = RECT{0, 0, LONG(640 / b) - 1, LONG(480 / b) - 1};
        } else {
            // At a quarter of 720 x 576 the crop is {2, 0, 177, 143}, exactly 176 x 144, so no
            // further scaling is needed.
            const uint32_t d = (W - 704) / 2;
            *src = RECT{LONG(d / b), 0, LONG((W - d) / b) - 1, LONG(H / b) - 1};
        }
        if (opt) {
            if (mode == DVREADER_MODE_176x144)
                *dst = RECT{0, 6, 175, 137};
            else if (mode == DVREADER_MODE_352x288)
                *dst = RECT{0, 12, 351, 275};
            else
                *dst = RECT{0, 0, 319, 239};
        } else {
            // Rows are centred as in a 576-line picture. With H = 480 the small mode uses rows 12
            // to 131 and the larger one rows 24 to 263; with H = 576 both fill the height.
            if (mode == DVREADER_MODE_176x144)
                *dst = RECT{0, LONG((576u - H) >> 3), 175, LONG(((576u - ((576u - H) >> 1)) >> 2) - 1)};
            else if (mode == DVREADER_MODE_352x288)
                *dst = RECT{0, LONG((576u - H) >> 2), 351, LONG(((576u - ((576u - H) >> 1)) >> 1) - 1)};
            else
                *dst = Fit(W / b, H / b, 320, 240);
        }
        return;
    }
    uint32_t tw = 352, th = 288;
    if (free) {
        // Straight from the source to the target, the aspect kept: bars only where it differs.
        *src = RECT{0, 0, LONG(W) - 1, LONG(H) - 1};
        *dst = Fit(W, H, uint32_t(m_nFreeWidth), uint32_t(m_nFreeHeight));
        return;
    }
    if (mode == DVREADER_MODE_176x144) {
        tw = 176;
        th = 144;
    } else if (mode == DVREADER_MODE_320x240) {
        tw = 320;
        th = 240;
    }
    *src = RECT{0, 0, LONG(W) - 1, LONG(H) - 1};
    // Unlike the free mode, the fixed modes do not enlarge: 160 x 120 in 352 x 288 stays that size
    // at {96, 84, 255, 203}.
    if (tw >= W && th >= H) {
        const LONG left = LONG((tw - W) >> 1), top = LONG((th - H) >> 1);
        *dst = RECT{left, top, left + LONG(W) - 1, top + LONG(H) - 1};
    } else {
        *dst = Fit(W, H, tw, th);
    }
}
