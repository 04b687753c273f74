// A still picture loaded through the imaging kit and rendered into output frames: fitted into the frame
// size without distortion (centred on bars of the fill colour) or stretched, optionally turned upright
// from its Exif orientation, and handed out as a packed 24-bit DIB.
#pragma once

#include "win32/globalmem.h"
#include "imaging/imaging.h"
#include "imaging/load.h"

#include <cstdint>

class CScaledPicture {
public:
    CScaledPicture();
    ~CScaledPicture();
    CScaledPicture(const CScaledPicture&) = delete;
    CScaledPicture& operator=(const CScaledPicture&) = delete;

    // Loads the picture file (ANSI Windows path) at 24 bits per pixel; frames come out in its own size
    // until SetFrameSize. 0 or -1.
    int32_t Load(const char* path);
    // Frees both bitmaps and the last frame DIB. 0.
    int32_t Release();
    // Makes frames width x height. With keepAspect a negative width (or height) is derived from the
    // other one and the picture's proportions, and the picture is stretched into that size; otherwise
    // the picture is fitted in, centred on bars of fillColour (COLORREF). 0 or -1.
    int32_t SetFrameSize(int32_t width, int32_t height, bool keepAspect, uint32_t fillColour);
    // Bit 0 of option: turn the picture upright from the Exif orientation of a JPEG file. 0 or -1.
    int32_t Turn(int32_t option);
    // Stores the address of the frame DIB (BITMAPINFOHEADER, then bottom-up 24-bit rows) in *out. A
    // still picture makes the same frame every time: it is rendered once after each change of picture,
    // size or turn, and later calls hand out the same DIB. Read-only for the caller; valid until the
    // next Load, Release, SetFrameSize, Turn or UsePictureAsLoaded. 0 or -1.
    int32_t MakeFrame(void** out);
    // Width and height of what frames are made in (either pointer may be null).
    void GetSize(int32_t* width, int32_t* height) const;

    // The Exif orientation found by the last Turn (1 = as stored, -1 none found).
    int32_t Orientation() const { return m_nOrientation; }
    // The loaded picture's size (exchanged after a quarter turn).
    int32_t PictureWidth() const { return m_pictureSize[0]; }
    int32_t PictureHeight() const { return m_pictureSize[1]; }
    // Whether the loaded file is an Exif JPEG (the only kind Turn turns).
    bool IsExifJpeg() const;
    // The Exif orientation the picture bitmap was turned by (1 = as stored).
    // 0 when no picture is loaded.
    int32_t AppliedOrientation() const { return m_nApplied; }
    // Frames are made from the picture as loaded again, in its own size.
    void UsePictureAsLoaded();

private:
    void FreeFrameDib();
    // Drops the rendered frame: the next MakeFrame renders again.
    void Invalidate() { FreeFrameDib(); }
    static void FreeBitmap(BITMAPHANDLE* bitmap);
    int32_t Render();

    char m_szPath[260];
    BITMAPHANDLE m_picture;
    BITMAPHANDLE m_frame;
    BITMAPHANDLE* m_pCurrent;
    FILEINFO m_fileInfo;
    HGLOBAL m_hFrameDib; // the rendered frame, locked at m_pFrameDib; null until rendered
    void* m_pFrameDib;
    int32_t m_pictureSize[2]; // width, height
    int32_t m_frameSize[2];
    int32_t* m_pCurrentSize; // m_pictureSize or m_frameSize
    bool m_bAsLoaded;
    int32_t m_nApplied; // the turn the picture bitmap had since it was loaded: 1 none, 0 no picture
    bool m_bKeepAspect;
    uint32_t m_dwFillColour;
    int32_t m_nTurnOption;
    int32_t m_nOrientation;
};
