// CDvFrameReader: every frame of an AVI file fitted into one of three picture sizes (size modes
// 2 = 176 x 144, 3 = 352 x 288, 10 = 320 x 240), the aspect kept by a destination rectangle with black
// around it. DV video ("dvsd") is decoded smaller, cropped at its edges and letterboxed by fixed
// rectangles; each DV decoder opening is announced through DvDecoderGuard.
#pragma once

#include "sources/CAviReader.h"
#include "sources/CFrameScaler.h"
#include "sources/DvDecoderGuard.h"

#define DVREADER_MODE_NONE 0
#define DVREADER_MODE_176x144 2
#define DVREADER_MODE_352x288 3
#define DVREADER_MODE_320x240 10
// Any other output size: the frame has the requested size itself.
#define DVREADER_MODE_FREE 1
#define DVREADER_E_SCALER ((int32_t)0xFFFEFFFE)
#define DVREADER_E_OPTION ((int32_t)0xFFFEFFF6)

class CDvFrameReader : public CAviReader {
public:
    CDvFrameReader();
    ~CDvFrameReader();

    // Slot 0: destroys the scaler, then closes the file.
    int32_t Close() override;
    // Slot 1: the scaled frame (owned by the scaler, valid until the next call).
    int32_t GetFrame(uint32_t frame, BITMAPINFOHEADER** ppDib) override;
    // Slot 2: mode 0, no frame, then CAviReader's Open.
    int32_t Open(std::string path) override;

    // Returns the previous mode, or DVREADER_E_SCALER when the scaler cannot be made.
    int32_t SetMode(int32_t mode);
    // 0 or 1: decode DV from a 640 x 480 picture. Other values: DVREADER_E_OPTION.
    int32_t SetDv640(int32_t value);
    void ComputeLayout(int32_t mode, RECT* src, RECT* dst);

    int32_t Mode() const { return m_nMode; }
    const RECT& SourceRect() const { return m_rcSrc; }
    const RECT& DestRect() const { return m_rcDst; }
    int32_t TargetWidth() const { return m_nTargetWidth; }
    int32_t TargetHeight() const { return m_nTargetHeight; }
    // The last frame GetFrame delivered (kept when a later frame fails), or null.
    BITMAPINFOHEADER* ScaledFrame() const { return m_pFrame; }

    // The mode a frame format asks for: 2 for 176 x 144, 3 for 352 x 288, 10 for 320 x 240; any
    // other size is served at that size (DVREADER_MODE_FREE). A format without a size gets 3.
    static int32_t ModeForFormat(const VideoFrameFormat& format);
    // Fits w x h into tw x th keeping the aspect (inclusive rectangle).
    static RECT Fit(uint32_t w, uint32_t h, uint32_t tw, uint32_t th);

protected:
    // Fixes the mode from the current format on the first frame.
    void ChooseMode();
    // Plain video scaled to another size is decoded at its destination size (one filtered
    // conversion instead of a full-size one and a nearest-neighbour pass).
    void FitDecoder();

    int32_t m_nMode = 0;
    BITMAPINFOHEADER* m_pFrame = nullptr;
    RECT m_rcSrc{};
    RECT m_rcDst{};
    RECT m_rcDecoded{}; // the source rectangle in the decoder's pictures
    int32_t m_nTargetWidth = 0;
    int32_t m_nTargetHeight = 0;
    CFrameScaler* m_pScaler = nullptr;
    DvDecoderGuard m_guard;
    int32_t m_bDv640 = 0;
    int32_t m_nFreeWidth = 0; // target size of DVREADER_MODE_FREE
    int32_t m_nFreeHeight = 0;
};
