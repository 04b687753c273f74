// Multimedia and GDI records shared by every media component: sound formats, bitmap headers, rectangles.
#pragma once

#include "win32/types.h"

#pragma pack(push, 1)
// Packed as on Windows: 18 bytes, extra format bytes follow cbSize.
struct WAVEFORMATEX {
    WORD wFormatTag;
    WORD nChannels;
    DWORD nSamplesPerSec;
    DWORD nAvgBytesPerSec;
    WORD nBlockAlign;
    WORD wBitsPerSample;
    WORD cbSize;
};
#pragma pack(pop)
// The members add up to 18 bytes; with natural alignment the DWORDs would round the size up to 20,
// so this stops a build that lost the packing.
static_assert(sizeof(WAVEFORMATEX) == 18);

#define WAVE_FORMAT_PCM 1
#define WAVE_FORMAT_G726_ADPCM 0x0045
#define WAVE_FORMAT_WMAUDIO2 0x0161

struct BITMAPINFOHEADER {
    DWORD biSize;
    LONG biWidth;
    LONG biHeight;
    WORD biPlanes;
    WORD biBitCount;
    DWORD biCompression;
    DWORD biSizeImage;
    LONG biXPelsPerMeter;
    LONG biYPelsPerMeter;
    DWORD biClrUsed;
    DWORD biClrImportant;
};
// Holds without packing because the two WORDs fill bytes 12 to 15; it fails if LONG is wider than
// 32 bits.
static_assert(sizeof(BITMAPINFOHEADER) == 40);

struct RGBQUAD {
    BYTE rgbBlue;
    BYTE rgbGreen;
    BYTE rgbRed;
    BYTE rgbReserved;
};

// The colour table runs on past the one declared entry, so sizeof covers only the header and a
// single colour.
struct BITMAPINFO {
    BITMAPINFOHEADER bmiHeader;
    RGBQUAD bmiColors[1];
};

#pragma pack(push, 2)
// Two-byte packing puts bfSize at offset 2; natural alignment would move it to 4 and make the
// record 16 bytes.
struct BITMAPFILEHEADER {
    WORD bfType;
    DWORD bfSize;
    WORD bfReserved1;
    WORD bfReserved2;
    DWORD bfOffBits;
};
#pragma pack(pop)
static_assert(sizeof(BITMAPFILEHEADER) == 14);

#define BI_RGB 0
#define BI_RLE8 1
#define BI_RLE4 2
#define BI_BITFIELDS 3

struct RECT {
    LONG left;
    LONG top;
    LONG right;
    LONG bottom;
};
typedef RECT* LPRECT;

struct POINT {
    LONG x;
    LONG y;
};

struct SIZE {
    LONG cx;
    LONG cy;
};

// Format block of uncompressed and compressed video media types.
#ifndef VM_VIDEOINFOHEADER_DEFINED
#define VM_VIDEOINFOHEADER_DEFINED
struct VIDEOINFOHEADER {
    RECT rcSource;
    RECT rcTarget;
    DWORD dwBitRate;
    DWORD dwBitErrorRate;
    REFERENCE_TIME AvgTimePerFrame;
    BITMAPINFOHEADER bmiHeader;
};
#endif
// 16 + 16 + 4 + 4 + 8 + 40, with no padding.
static_assert(sizeof(VIDEOINFOHEADER) == 88);
