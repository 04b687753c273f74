/*
 * Turns one still picture into a frame DIB in two steps: the file is decoded into m_picture and
 * turned there if asked, then scaled into m_frame and converted to a DIB in global memory.
 * m_pCurrent and m_pCurrentSize select whether frames come from the picture itself or from the
 * frame bitmap. The DIB stays locked and is handed out again until something it was made from
 * changes, so the methods that change the picture, the size or the turn drop it first. Load comes
 * first, because derived sizes and turns need the loaded picture.
 */
#include "pictures/CScaledPicture.h"

#include "imaging/dib.h"
#include "imaging/transform.h"
#include "pictures/CExifReader.h"

#include <cstring>

CScaledPicture::CScaledPicture()
    : m_szPath{}, m_picture{}, m_frame{}, m_pCurrent(nullptr), m_fileInfo{}, m_hFrameDib(nullptr),
      m_pFrameDib(nullptr), m_pictureSize{0, 0}, m_frameSize{0, 0}, m_pCurrentSize(m_pictureSize),
      m_bAsLoaded(true), m_nApplied(0), m_bKeepAspect(true), m_dwFillColour(0), m_nTurnOption(0),
      m_nOrientation(1) {}

CScaledPicture::~CScaledPicture() {
    Release();
}

// The block stays locked while its address is handed out, so it is unlocked before it is freed. A
// null m_pFrameDib is what makes MakeFrame render again.
void CScaledPicture::FreeFrameDib() {
    if (m_hFrameDib != nullptr) {
        GlobalUnlock(m_hFrameDib);
        GlobalFree(m_hFrameDib);
        m_hFrameDib = nullptr;
    }
    m_pFrameDib = nullptr;
}

// Zeroing the handle clears its allocated flag, so freeing the same bitmap twice does nothing the
// second time.
void CScaledPicture::FreeBitmap(BITMAPHANDLE* bitmap) {
    if (bitmap->allocated) {
        L_ReleaseBitmap(bitmap);
        L_FreeBitmap(bitmap);
    }
    std::memset(bitmap, 0, sizeof(*bitmap));
}

int32_t CScaledPicture::Load(const char* path) {
    if (path == nullptr) {
        return -1;
    }
    // A picture still held from an earlier load is given back first.
    Invalidate();
    FreeBitmap(&m_picture);
    std::memset(&m_fileInfo, 0, sizeof(m_fileInfo));
    m_nApplied = 0;
    if (L_LoadBitmap(path, &m_picture, 24, IMG_ORDER_BGR, nullptr, &m_fileInfo) != IMG_SUCCESS) {
        return -1;
    }
    m_nApplied = 1;
    m_pictureSize[0] = m_picture.width;
    m_pictureSize[1] = m_picture.height;
    // This points at the array, not at a copy, so a turn that exchanges the two numbers shows in
    // GetSize at once.
    m_pCurrentSize = m_pictureSize;
    m_pCurrent = &m_picture;
    m_bAsLoaded = true;
    m_bKeepAspect = true;
    // Addresses are compared, not texts: strncpy must not copy m_szPath onto itself. The
    // terminator is set by hand because strncpy writes none when the path fills the buffer.
    if (path != m_szPath) {
        std::strncpy(m_szPath, path, sizeof(m_szPath) - 1);
        m_szPath[sizeof(m_szPath) - 1] = '\0';
    }
    return 0;
}

// m_pCurrent may still point at one of the emptied bitmaps; Render then fails on the allocated
// flag, so no frame is made until another Load.
int32_t CScaledPicture::Release() {
    FreeFrameDib();
    FreeBitmap(&m_frame);
    FreeBitmap(&m_picture);
    m_nApplied = 0;
    return 0;
}

int32_t CScaledPicture::SetFrameSize(int32_t width, int32_t height, bool keepAspect, uint32_t fillColour) {
    if (keepAspect) {
        if (width < 0 && height < 0) {
            return -1;
        }
        if (width < 0 && height > 0) {
            if (m_pictureSize[1] <= 0) {
                return -1;
            }
            // A 1600 x 1200 picture asked for height 600 gives 1600 * 600 / 1200 = 800. The
            // product is taken in 64 bits so that large sizes do not overflow. The result already
            // has the picture's proportions, so keepAspect is dropped and Render takes the plain
            // stretch without bars.
            width = int32_t(int64_t(m_pictureSize[0]) * height / m_pictureSize[1]);
            keepAspect = false;
        } else if (height < 0 && width > 0) {
            if (m_pictureSize[0] <= 0) {
                return -1;
            }
            height = int32_t(int64_t(m_pictureSize[1]) * width / m_pictureSize[0]);
            keepAspect = false;
        }
    } else if (width <= 0 || height <= 0) {
        return -1;
    }
    Invalidate();
    FreeBitmap(&m_frame);
    if (L_CreateBitmap(&m_frame, IMG_MEMORY_CONVENTIONAL, width, height, 24, IMG_ORDER_BGR, nullptr,
                       IMG_VIEW_BOTTOM_UP, nullptr, 0) != IMG_SUCCESS) {
        // No current bitmap: MakeFrame fails rather than hand out the picture in its own size.
        m_pCurrent = nullptr;
        return -1;
    }
    m_frameSize[0] = width;
    m_frameSize[1] = height;
    m_pCurrentSize = m_frameSize;
    m_pCurrent = &m_frame;
    m_bKeepAspect = keepAspect;
    m_dwFillColour = fillColour;
    m_bAsLoaded = false;
    return 0;
}

int32_t CScaledPicture::Turn(int32_t option) {
    Invalidate();
    m_nTurnOption = option;
    if ((option & 1) == 0) {
        m_nOrientation = 1;
        return 0;
    }
    m_nOrientation = CExifReader::ReadOrientation(m_szPath);
    // Without the reload a second Turn would add to the first: a picture with orientation 6 would
    // end up at 180 degrees instead of 90. After a failed load m_nApplied is 0, so the file is
    // tried again here too.
    if (m_nOrientation != 1 && m_nApplied != 1) {
        // A turn always starts from the picture as stored: one turned before is loaded again.
        FreeBitmap(&m_picture);
        std::memset(&m_fileInfo, 0, sizeof(m_fileInfo));
        m_nApplied = 0;
        if (L_LoadBitmap(m_szPath, &m_picture, 24, IMG_ORDER_BGR, nullptr, &m_fileInfo) != IMG_SUCCESS) {
            return -1;
        }
        m_nApplied = 1;
        m_pictureSize[0] = m_picture.width;
        m_pictureSize[1] = m_picture.height;
    }
    if ((option & 1) && IsExifJpeg()) {
        // Angles are hundredths of a degree. The mirrored orientations are mirrored first and
        // rotated afterwards; for 5 and 7 the other order would give the opposite quarter turn.
        // Orientation 6 makes a stored 4000 x 3000 picture 3000 x 4000.
        switch (m_nOrientation) {
        case 2:
            L_ReverseBitmap(&m_picture);
            break;
        case 3:
            L_RotateBitmap(&m_picture, 18000, 1, 0);
            break;
        case 4:
            L_ReverseBitmap(&m_picture);
            L_RotateBitmap(&m_picture, 18000, 1, 0);
            break;
        case 5:
            L_ReverseBitmap(&m_picture);
            L_RotateBitmap(&m_picture, -9000, 1, 0);
            break;
        case 6:
            L_RotateBitmap(&m_picture, 9000, 1, 0);
            break;
        case 7:
            L_ReverseBitmap(&m_picture);
            L_RotateBitmap(&m_picture, 9000, 1, 0);
            break;
        case 8:
            L_RotateBitmap(&m_picture, -9000, 1, 0);
            break;
        default:
            break;
        }
        if (m_nOrientation >= 2 && m_nOrientation <= 8 && m_picture.allocated) {
            m_nApplied = m_nOrientation;
        }
        // The size follows the bitmap: exchanged after a quarter turn.
        if (m_picture.allocated) {
            m_pictureSize[0] = m_picture.width;
            m_pictureSize[1] = m_picture.height;
        }
    }
    return 0;
}

bool CScaledPicture::IsExifJpeg() const {
    return m_fileInfo.Format == IMG_FORMAT_EXIF_JPEG_420 || m_fileInfo.Format == IMG_FORMAT_EXIF_JPEG;
}

int32_t CScaledPicture::Render() {
    if (m_pCurrent == nullptr || !m_pCurrent->allocated) {
        return -1;
    }
    // The picture bitmap is itself the frame here, so there is nothing to draw.
    if (m_bAsLoaded) {
        return 0;
    }
    if (!m_bKeepAspect) {
        return L_ResizeBitmap(&m_picture, &m_frame) == IMG_SUCCESS ? 0 : -1;
    }
    if (m_pictureSize[0] <= 0 || m_pictureSize[1] <= 0) {
        return -1;
    }
    // The smaller ratio decides, so that both sides fit. A 640 x 480 picture in a 1280 x 720 frame
    // gives rw = 2 and rh = 1.5: it becomes 960 x 720, with bars of (1280 - 960) / 2 = 160 columns
    // left and right.
    const double rw = double(m_frameSize[0]) / double(m_pictureSize[0]);
    const double rh = double(m_frameSize[1]) / double(m_pictureSize[1]);
    int32_t fittedWidth, fittedHeight;
    if (rw > rh) {
        fittedWidth = int32_t(m_pictureSize[0] * rh);
        fittedHeight = m_frameSize[1];
    } else {
        fittedWidth = m_frameSize[0];
        fittedHeight = int32_t(m_pictureSize[1] * rw);
    }
    // A picture far narrower (or flatter) than the frame keeps at least one column (row).
    if (fittedWidth < 1) {
        fittedWidth = 1;
    }
    if (fittedHeight < 1) {
        fittedHeight = 1;
    }
    BITMAPHANDLE fitted;
    if (L_CreateBitmap(&fitted, IMG_MEMORY_CONVENTIONAL, fittedWidth, fittedHeight, 24, IMG_ORDER_BGR,
                       nullptr, IMG_VIEW_BOTTOM_UP, nullptr, 0) != IMG_SUCCESS) {
        return -1;
    }
    const bool resized = L_ResizeBitmap(&m_picture, &fitted) == IMG_SUCCESS;
    // The fill must come before the copy, or it would paint over the picture; what the copy leaves
    // uncovered becomes the bars.
    if (resized && L_FillBitmap(&m_frame, m_dwFillColour) == IMG_SUCCESS) {
        L_CombineBitmap(&m_frame, (m_frameSize[0] - fittedWidth) / 2, (m_frameSize[1] - fittedHeight) / 2,
                        fittedWidth, fittedHeight, &fitted, 0, 0, IMG_COMBINE_COPY);
    }
    FreeBitmap(&fitted);
    return resized ? 0 : -1;
}

int32_t CScaledPicture::MakeFrame(void** out) {
    if (out == nullptr) {
        return -1;
    }
    if (m_pFrameDib != nullptr) {
        *out = m_pFrameDib;
        return 0;
    }
    FreeFrameDib();
    if (Render() < 0) {
        return -1;
    }
    // The DIB is a separate block owned by this object. It stays locked after a successful return,
    // because the caller reads it through the address.
    m_hFrameDib = L_ConvertToDIB(m_pCurrent);
    if (m_hFrameDib == nullptr) {
        return -1;
    }
    m_pFrameDib = GlobalLock(m_hFrameDib);
    if (m_pFrameDib == nullptr) {
        FreeFrameDib();
        return -1;
    }
    *out = m_pFrameDib;
    return 0;
}

void CScaledPicture::GetSize(int32_t* width, int32_t* height) const {
    if (width != nullptr) {
        *width = m_pCurrentSize[0];
    }
    if (height != nullptr) {
        *height = m_pCurrentSize[1];
    }
}

// A turn made since the load stays in the picture. The frame bitmap is kept allocated, but unused,
// until the next SetFrameSize or Release.
void CScaledPicture::UsePictureAsLoaded() {
    Invalidate();
    m_pCurrent = &m_picture;
    m_pCurrentSize = m_pictureSize;
    m_bKeepAspect = true;
    m_bAsLoaded = true;
}
