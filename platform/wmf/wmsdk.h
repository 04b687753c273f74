// Windows Media writer layer: media types, profiles and their streams, codec information, the writer
// with its inputs, advanced writer and packet size, sample buffers and the indexer.
//
// Objects come from the WMCreate* functions (or CoCreateInstance with the class ids below) and follow
// COM rules: every returned interface pointer carries one reference for the caller.
//
// What the layer encodes (listed by the profile manager's IWMCodecInfo, in this order):
//   video: WMV1, WMV2, MP4S, M4S2 (MPEG-4 part 2), MP43 — each one codec with one VIDEOINFOHEADER
//          format; the writer takes pictures in RGB24/RGB32 (bottom-up or top-down), I420, YV12, YUY2.
//   audio: Windows Media Audio v2 (format tag 0x0161): the fixed table in wmf/codecs.h.
// A writer's inputs follow the profile's connection names in stream order; an input whose properties
// are set to none takes ready-encoded samples for its stream. IWMWriterAdvanced::WriteStreamSample
// writes ready-encoded bytes into any stream (for example G.726, format tag 0x0045).
// The file is one libavformat ASF muxer; its stream numbers are 1..n in the order of the profile's
// stream numbers. When more than one core runs, each encoded stream encodes on a thread of the
// writer's own and the file is the same as if all were encoded on the caller's thread; the
// environment value VIDMORPH_WMF_QUEUE sets a queue depth instead (0: the caller's thread; 1..256:
// the writer's threads). A failure of queued work is returned by the next call. EndWriting may come
// from another thread while samples are being written; later writes return NS_E_INVALID_REQUEST.
#pragma once

#include "com/unknown.h"
#include "win32/mmtypes.h"
#include "win32/types.h"

// ---- media types ----

struct WM_MEDIA_TYPE {
    GUID majortype;
    GUID subtype;
    BOOL bFixedSizeSamples;
    BOOL bTemporalCompression;
    ULONG lSampleSize;
    GUID formattype;
    IUnknown* pUnk;
    ULONG cbFormat;
    BYTE* pbFormat;
};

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
static_assert(sizeof(VIDEOINFOHEADER) == 88);

struct WMSCRIPTFORMAT {
    GUID scriptType;
};
static_assert(sizeof(WMSCRIPTFORMAT) == 16);

// Major types, subtypes and format types.
VM_DEFINE_GUID(WMMEDIATYPE_Video, 0x73646976, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71);
VM_DEFINE_GUID(WMMEDIATYPE_Audio, 0x73647561, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71);
VM_DEFINE_GUID(WMMEDIATYPE_Script, 0x73636D64, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B,
               0x71);
VM_DEFINE_GUID(WMMEDIASUBTYPE_PCM, 0x00000001, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B,
               0x71);
VM_DEFINE_GUID(WMMEDIASUBTYPE_WMAudioV8, 0x00000161, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B,
               0x71);
VM_DEFINE_GUID(WMMEDIASUBTYPE_RGB24, 0xE436EB7D, 0x524F, 0x11CE, 0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7,
               0x70);
VM_DEFINE_GUID(WMMEDIASUBTYPE_RGB32, 0xE436EB7E, 0x524F, 0x11CE, 0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7,
               0x70);
VM_DEFINE_GUID(WMMEDIASUBTYPE_I420, 0x30323449, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B,
               0x71);
VM_DEFINE_GUID(WMMEDIASUBTYPE_IYUV, 0x56555949, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B,
               0x71);
VM_DEFINE_GUID(WMMEDIASUBTYPE_YV12, 0x32315659, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B,
               0x71);
VM_DEFINE_GUID(WMMEDIASUBTYPE_YUY2, 0x32595559, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B,
               0x71);
VM_DEFINE_GUID(WMMEDIASUBTYPE_WMV1, 0x31564D57, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B,
               0x71);
VM_DEFINE_GUID(WMMEDIASUBTYPE_WMV2, 0x32564D57, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B,
               0x71);
VM_DEFINE_GUID(WMMEDIASUBTYPE_MP4S, 0x5334504D, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B,
               0x71);
VM_DEFINE_GUID(WMMEDIASUBTYPE_M4S2, 0x3253344D, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B,
               0x71);
VM_DEFINE_GUID(WMMEDIASUBTYPE_MP43, 0x3334504D, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B,
               0x71);
VM_DEFINE_GUID(WMFORMAT_VideoInfo, 0x05589F80, 0xC356, 0x11CE, 0xBF, 0x01, 0x00, 0xAA, 0x00, 0x55, 0x59,
               0x5A);
VM_DEFINE_GUID(WMFORMAT_WaveFormatEx, 0x05589F81, 0xC356, 0x11CE, 0xBF, 0x01, 0x00, 0xAA, 0x00, 0x55, 0x59,
               0x5A);
VM_DEFINE_GUID(WMFORMAT_Script, 0x5C8510F2, 0xDEBE, 0x4CA7, 0xBB, 0xA5, 0xF0, 0x7A, 0x10, 0x4F, 0x8D, 0xFF);
VM_DEFINE_GUID(WMSCRIPTTYPE_TwoStrings, 0x82F38A70, 0xC29F, 0x11D1, 0x97, 0xAD, 0x00, 0xA0, 0xC9, 0x5E, 0xA8,
               0x50);
VM_DEFINE_GUID(CLSID_WMMUTEX_Bitrate, 0xD6E22A01, 0x35DA, 0x11D1, 0x90, 0x34, 0x00, 0xA0, 0xC9, 0x03, 0x49,
               0xBE);
VM_DEFINE_GUID(CLSID_WMMUTEX_Language, 0xD6E22A00, 0x35DA, 0x11D1, 0x90, 0x34, 0x00, 0xA0, 0xC9, 0x03, 0x49,
               0xBE);

// The subtype of a wave format tag: {tag}-0000-0010-8000-00AA00389B71 (also the subtype of a FourCC).
constexpr GUID WaveFormatSubtype(DWORD tagOrFourCC) {
    return GUID{tagOrFourCC, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
}

// ---- enumerations and flags ----

enum WMT_VERSION : DWORD {
    WMT_VER_4_0 = 0x00040000,
    WMT_VER_7_0 = 0x00070000,
    WMT_VER_8_0 = 0x00080000,
    WMT_VER_9_0 = 0x00090000,
};

enum WMT_STATUS : DWORD {
    WMT_ERROR = 0,
    WMT_OPENED = 1,
    WMT_BUFFERING_START = 2,
    WMT_BUFFERING_STOP = 3,
    WMT_EOF = 4,
    WMT_END_OF_FILE = 4,
    WMT_END_OF_SEGMENT = 5,
    WMT_END_OF_STREAMING = 6,
    WMT_LOCATING = 7,
    WMT_CONNECTING = 8,
    WMT_NO_RIGHTS = 9,
    WMT_MISSING_CODEC = 10,
    WMT_STARTED = 11,
    WMT_STOPPED = 12,
    WMT_CLOSED = 13,
    WMT_STRIDING = 14,
    WMT_TIMER = 15,
    WMT_INDEX_PROGRESS = 16,
};

enum WMT_ATTR_DATATYPE : DWORD {
    WMT_TYPE_DWORD = 0,
    WMT_TYPE_STRING = 1,
    WMT_TYPE_BINARY = 2,
    WMT_TYPE_BOOL = 3,
    WMT_TYPE_QWORD = 4,
    WMT_TYPE_WORD = 5,
    WMT_TYPE_GUID = 6,
};

// Sample flags of WriteSample / WriteStreamSample.
#define WM_SF_CLEANPOINT 0x1u
#define WM_SF_DISCONTINUITY 0x2u
#define WM_SF_DATALOSS 0x4u

// Result codes of this layer beyond win32/types.h.
#define ASF_E_BUFFERTOOSMALL ((HRESULT)0xC00D07D1)

// ---- interfaces ----

struct INSSBuffer : IUnknown {
    virtual HRESULT GetLength(DWORD* pdwLength) = 0;
    virtual HRESULT SetLength(DWORD dwLength) = 0;
    virtual HRESULT GetMaxLength(DWORD* pdwLength) = 0;
    virtual HRESULT GetBuffer(BYTE** ppdwBuffer) = 0;
    virtual HRESULT GetBufferAndLength(BYTE** ppdwBuffer, DWORD* pdwLength) = 0;

protected:
    ~INSSBuffer() = default;
};

struct IWMMediaProps : IUnknown {
    virtual HRESULT GetType(GUID* pguidType) = 0;
    // With pType null, *pcbType receives the size needed (the record plus its format block); otherwise
    // the record is copied into pType with pbFormat pointing behind it (ASF_E_BUFFERTOOSMALL when
    // *pcbType is too small).
    virtual HRESULT GetMediaType(WM_MEDIA_TYPE* pType, DWORD* pcbType) = 0;
    virtual HRESULT SetMediaType(WM_MEDIA_TYPE* pType) = 0;

protected:
    ~IWMMediaProps() = default;
};

struct IWMVideoMediaProps : IWMMediaProps {
    virtual HRESULT GetMaxKeyFrameSpacing(LONGLONG* pllTime) = 0;
    virtual HRESULT SetMaxKeyFrameSpacing(LONGLONG llTime) = 0;
    virtual HRESULT GetQuality(DWORD* pdwQuality) = 0;
    virtual HRESULT SetQuality(DWORD dwQuality) = 0;

protected:
    ~IWMVideoMediaProps() = default;
};

struct IWMInputMediaProps : IWMMediaProps {
    // Name buffers: with pwszName null, *pcchName receives the length needed (with terminator).
    virtual HRESULT GetConnectionName(WCHAR* pwszName, WORD* pcchName) = 0;
    virtual HRESULT GetGroupName(WCHAR* pwszName, WORD* pcchName) = 0;

protected:
    ~IWMInputMediaProps() = default;
};

struct IWMStreamConfig : IUnknown {
    virtual HRESULT GetStreamType(GUID* pguidStreamType) = 0;
    virtual HRESULT GetStreamNumber(WORD* pwStreamNum) = 0;
    virtual HRESULT SetStreamNumber(WORD wStreamNum) = 0;
    virtual HRESULT GetStreamName(WCHAR* pwszStreamName, WORD* pcchStreamName) = 0;
    virtual HRESULT SetStreamName(const WCHAR* pwszStreamName) = 0;
    virtual HRESULT GetConnectionName(WCHAR* pwszInputName, WORD* pcchInputName) = 0;
    virtual HRESULT SetConnectionName(const WCHAR* pwszInputName) = 0;
    virtual HRESULT GetBitrate(DWORD* pdwBitrate) = 0;
    virtual HRESULT SetBitrate(DWORD pdwBitrate) = 0;
    virtual HRESULT GetBufferWindow(DWORD* pmsBufferWindow) = 0;
    virtual HRESULT SetBufferWindow(DWORD msBufferWindow) = 0;

protected:
    ~IWMStreamConfig() = default;
};

struct IWMStreamList : IUnknown {
    virtual HRESULT GetStreams(WORD* pwStreamNumArray, WORD* pcStreams) = 0;
    virtual HRESULT AddStream(WORD wStreamNum) = 0;
    virtual HRESULT RemoveStream(WORD wStreamNum) = 0;

protected:
    ~IWMStreamList() = default;
};

struct IWMMutualExclusion : IWMStreamList {
    virtual HRESULT GetType(GUID* pguidType) = 0;
    virtual HRESULT SetType(REFGUID guidType) = 0;

protected:
    ~IWMMutualExclusion() = default;
};

struct IWMProfile : IUnknown {
    virtual HRESULT GetVersion(WMT_VERSION* pdwVersion) = 0;
    virtual HRESULT GetName(WCHAR* pwszName, DWORD* pcchName) = 0;
    virtual HRESULT SetName(const WCHAR* pwszName) = 0;
    virtual HRESULT GetDescription(WCHAR* pwszDescription, DWORD* pcchDescription) = 0;
    virtual HRESULT SetDescription(const WCHAR* pwszDescription) = 0;
    virtual HRESULT GetStreamCount(DWORD* pcStreams) = 0;
    // A copy of the stream's configuration; change the profile with ReconfigStream.
    virtual HRESULT GetStream(DWORD dwStreamIndex, IWMStreamConfig** ppConfig) = 0;
    virtual HRESULT GetStreamByNumber(WORD wStreamNum, IWMStreamConfig** ppConfig) = 0;
    virtual HRESULT RemoveStream(IWMStreamConfig* pConfig) = 0;
    virtual HRESULT RemoveStreamByNumber(WORD wStreamNum) = 0;
    // Copies the configuration into the profile; its stream number must be 1..63 and unused.
    virtual HRESULT AddStream(IWMStreamConfig* pConfig) = 0;
    virtual HRESULT ReconfigStream(IWMStreamConfig* pConfig) = 0;
    virtual HRESULT CreateNewStream(REFGUID guidStreamType, IWMStreamConfig** ppConfig) = 0;
    virtual HRESULT GetMutualExclusionCount(DWORD* pcME) = 0;
    virtual HRESULT GetMutualExclusion(DWORD dwMEIndex, IWMMutualExclusion** ppME) = 0;
    virtual HRESULT RemoveMutualExclusion(IWMMutualExclusion* pME) = 0;
    virtual HRESULT AddMutualExclusion(IWMMutualExclusion* pME) = 0;
    virtual HRESULT CreateNewMutualExclusion(IWMMutualExclusion** ppME) = 0;

protected:
    ~IWMProfile() = default;
};

struct IWMCodecInfo : IUnknown {
    virtual HRESULT GetCodecInfoCount(REFGUID guidType, DWORD* pcCodecs) = 0;
    virtual HRESULT GetCodecFormatCount(REFGUID guidType, DWORD dwCodecIndex, DWORD* pcFormat) = 0;
    virtual HRESULT GetCodecFormat(REFGUID guidType, DWORD dwCodecIndex, DWORD dwFormatIndex,
                                   IWMStreamConfig** ppIStreamConfig) = 0;

protected:
    ~IWMCodecInfo() = default;
};

struct IWMCodecInfo2 : IWMCodecInfo {
    virtual HRESULT GetCodecName(REFGUID guidType, DWORD dwCodecIndex, WCHAR* wszName, DWORD* pcchName) = 0;
    virtual HRESULT GetCodecFormatDesc(REFGUID guidType, DWORD dwCodecIndex, DWORD dwFormatIndex,
                                       IWMStreamConfig** ppIStreamConfig, WCHAR* wszDesc,
                                       DWORD* pcchDesc) = 0;

protected:
    ~IWMCodecInfo2() = default;
};

struct IWMProfileManager : IUnknown {
    virtual HRESULT CreateEmptyProfile(WMT_VERSION dwVersion, IWMProfile** ppProfile) = 0;

protected:
    ~IWMProfileManager() = default;
};

// Maximum data packet size of the file a profile (or writer) produces. Values of 100..65536 become the
// file's packet size; any other value leaves the default of 3200 bytes.
struct IWMPacketSize : IUnknown {
    virtual HRESULT GetMaxPacketSize(DWORD* pdwMaxPacketSize) = 0;
    virtual HRESULT SetMaxPacketSize(DWORD dwMaxPacketSize) = 0;

protected:
    ~IWMPacketSize() = default;
};

// This layer's own addition to the writer: from now on (while writing, and in later writings) it
// encodes on a thread of its own behind a queue of queueDepth samples (1..256), so that a caller that
// decodes what it writes keeps decoding while the writer encodes. Failures of queued samples are
// returned by a later write or by EndWriting. E_INVALIDARG for another depth.
struct IVmEncodeThread : IUnknown {
    virtual HRESULT EncodeOnOwnThread(DWORD queueDepth) = 0;

protected:
    ~IVmEncodeThread() = default;
};

struct IWMWriter : IUnknown {
    virtual HRESULT SetProfile(IWMProfile* pProfile) = 0;
    virtual HRESULT SetOutputFilename(const WCHAR* pwszFilename) = 0;
    virtual HRESULT GetInputCount(DWORD* pcInputs) = 0;
    virtual HRESULT GetInputProps(DWORD dwInputNum, IWMInputMediaProps** ppInput) = 0;
    // pInput null: the input takes ready-encoded samples of its stream.
    virtual HRESULT SetInputProps(DWORD dwInputNum, IWMInputMediaProps* pInput) = 0;
    virtual HRESULT GetInputFormatCount(DWORD dwInputNumber, DWORD* pcFormats) = 0;
    virtual HRESULT GetInputFormat(DWORD dwInputNumber, DWORD dwFormatNumber,
                                   IWMInputMediaProps** pProps) = 0;
    virtual HRESULT BeginWriting() = 0;
    virtual HRESULT EndWriting() = 0;
    virtual HRESULT AllocateSample(DWORD dwSampleSize, INSSBuffer** ppSample) = 0;
    // cnsSampleTime in 100 ns units. The writer keeps its own reference to the sample.
    virtual HRESULT WriteSample(DWORD dwInputNum, QWORD cnsSampleTime, DWORD dwFlags,
                                INSSBuffer* pSample) = 0;
    virtual HRESULT Flush() = 0;

protected:
    ~IWMWriter() = default;
};

struct IWMWriterAdvanced : IUnknown {
    virtual HRESULT SetLiveSource(BOOL fIsLiveSource) = 0;
    virtual HRESULT IsRealTime(BOOL* pfRealTime) = 0;
    // Time (100 ns) of the latest sample the writer has taken.
    virtual HRESULT GetWriterTime(QWORD* pcnsCurrentTime) = 0;
    // Ready-encoded bytes into stream wStreamNum, unchanged, at cnsSampleTime (100 ns). A duration of 0
    // is taken from the stream's byte rate for sound streams.
    virtual HRESULT WriteStreamSample(WORD wStreamNum, QWORD cnsSampleTime, DWORD msSampleSendTime,
                                      QWORD cnsSampleDuration, DWORD dwFlags, INSSBuffer* pSample) = 0;
    virtual HRESULT SetSyncTolerance(DWORD msWindow) = 0;
    virtual HRESULT GetSyncTolerance(DWORD* pmsWindow) = 0;

protected:
    ~IWMWriterAdvanced() = default;
};

struct IWMStatusCallback : IUnknown {
    virtual HRESULT OnStatus(WMT_STATUS Status, HRESULT hr, WMT_ATTR_DATATYPE dwType, BYTE* pValue,
                             void* pvContext) = 0;

protected:
    ~IWMStatusCallback() = default;
};

// Makes sure the file ends its data object with a Simple Index object right behind it. Runs on a
// thread of its own: the callback receives WMT_OPENED, WMT_STARTED, WMT_INDEX_PROGRESS (percent as
// DWORD), and last WMT_CLOSED with the result; nothing touches the callback after WMT_CLOSED.
struct IWMIndexer : IUnknown {
    virtual HRESULT StartIndexing(const WCHAR* pwszURL, IWMStatusCallback* pCallback, void* pvContext) = 0;
    virtual HRESULT Cancel() = 0;

protected:
    ~IWMIndexer() = default;
};

// ---- interface and class ids ----

VM_DEFINE_GUID(IID_INSSBuffer, 0xE1CD3524, 0x03D7, 0x11D2, 0x9E, 0xED, 0x00, 0x60, 0x97, 0xD2, 0xD7, 0xCF);
VM_DEFINE_GUID(IID_IWMMediaProps, 0x96406BCE, 0x2B2B, 0x11D3, 0xB3, 0x6B, 0x00, 0xC0, 0x4F, 0x61, 0x08, 0xFF);
VM_DEFINE_GUID(IID_IWMVideoMediaProps, 0x96406BCF, 0x2B2B, 0x11D3, 0xB3, 0x6B, 0x00, 0xC0, 0x4F, 0x61, 0x08,
               0xFF);
VM_DEFINE_GUID(IID_IWMWriter, 0x96406BD4, 0x2B2B, 0x11D3, 0xB3, 0x6B, 0x00, 0xC0, 0x4F, 0x61, 0x08, 0xFF);
VM_DEFINE_GUID(IID_IWMInputMediaProps, 0x96406BD5, 0x2B2B, 0x11D3, 0xB3, 0x6B, 0x00, 0xC0, 0x4F, 0x61, 0x08,
               0xFF);
VM_DEFINE_GUID(IID_IWMProfile, 0x96406BDB, 0x2B2B, 0x11D3, 0xB3, 0x6B, 0x00, 0xC0, 0x4F, 0x61, 0x08, 0xFF);
VM_DEFINE_GUID(IID_IWMStreamConfig, 0x96406BDC, 0x2B2B, 0x11D3, 0xB3, 0x6B, 0x00, 0xC0, 0x4F, 0x61, 0x08,
               0xFF);
VM_DEFINE_GUID(IID_IWMStreamList, 0x96406BDD, 0x2B2B, 0x11D3, 0xB3, 0x6B, 0x00, 0xC0, 0x4F, 0x61, 0x08, 0xFF);
VM_DEFINE_GUID(IID_IWMMutualExclusion, 0x96406BDE, 0x2B2B, 0x11D3, 0xB3, 0x6B, 0x00, 0xC0, 0x4F, 0x61, 0x08,
               0xFF);
VM_DEFINE_GUID(IID_IWMWriterAdvanced, 0x96406BE3, 0x2B2B, 0x11D3, 0xB3, 0x6B, 0x00, 0xC0, 0x4F, 0x61, 0x08,
               0xFF);
VM_DEFINE_GUID(IID_IWMProfileManager, 0xD16679F2, 0x6CA0, 0x472D, 0x8D, 0x31, 0x2F, 0x5D, 0x55, 0xAE, 0xE1,
               0x55);
VM_DEFINE_GUID(IID_IWMCodecInfo, 0xA970F41E, 0x34DE, 0x4A98, 0xB3, 0xBA, 0xE4, 0xB3, 0xCA, 0x75, 0x28, 0xF0);
VM_DEFINE_GUID(IID_IWMCodecInfo2, 0xAA65E273, 0xB686, 0x4056, 0x91, 0xEC, 0xDD, 0x76, 0x8D, 0x4D, 0xF7, 0x10);
VM_DEFINE_GUID(IID_IWMPacketSize, 0xCDFB97AB, 0x188F, 0x40B3, 0xB6, 0x43, 0x5B, 0x79, 0x03, 0x97, 0x5C, 0x59);
VM_DEFINE_GUID(IID_IWMStatusCallback, 0x6D7CDC70, 0x9888, 0x11D3, 0x8E, 0xDC, 0x00, 0xC0, 0x4F, 0x61, 0x09,
               0xCF);
VM_DEFINE_GUID(IID_IWMIndexer, 0x6D7CDC71, 0x9888, 0x11D3, 0x8E, 0xDC, 0x00, 0xC0, 0x4F, 0x61, 0x09, 0xCF);
VM_DEFINE_GUID(IID_IVmEncodeThread, 0x5E1B7C31, 0x6A0F, 0x4C1D, 0x9A, 0x51, 0x3F, 0x0C, 0x21, 0x7E, 0x44,
               0x01);

// Class ids under which the objects are registered for CoCreateInstance (our own values).
VM_DEFINE_GUID(CLSID_VmWMWriter, 0x5E1B7C30, 0x6A0F, 0x4C1D, 0x9A, 0x51, 0x3F, 0x0C, 0x21, 0x7E, 0x44, 0x01);
VM_DEFINE_GUID(CLSID_VmWMProfileManager, 0x5E1B7C30, 0x6A0F, 0x4C1D, 0x9A, 0x51, 0x3F, 0x0C, 0x21, 0x7E, 0x44,
               0x02);
VM_DEFINE_GUID(CLSID_VmWMIndexer, 0x5E1B7C30, 0x6A0F, 0x4C1D, 0x9A, 0x51, 0x3F, 0x0C, 0x21, 0x7E, 0x44, 0x03);

// ---- entry points ----

// pUnkCert is accepted for the call's shape and ignored (no rights management here).
HRESULT WMCreateWriter(IUnknown* pUnkCert, IWMWriter** ppWriter);
HRESULT WMCreateProfileManager(IWMProfileManager** ppProfileManager);
HRESULT WMCreateIndexer(IWMIndexer** ppIndexer);

// ---- reader ----
//
// The reader decodes an ASF/WMV file through libavformat/libavcodec. Open, Start, Stop and Close are
// asynchronous: their outcome arrives as WMT_OPENED, WMT_STARTED (then WMT_EOF at the end of the
// file), WMT_STOPPED and WMT_CLOSED on the reader's own delivery thread, which also calls OnSample,
// OnStreamSample and OnTime. Every decodable audio or video stream is one output, in stream order:
// pictures as bottom-up RGB24 (rows padded to 4 bytes; RGB32 may be set) at any size set with
// SetOutputProps, sound as PCM at any rate, channel count and 8 or 16 bits set there. Sample times are
// presentation times in 100 ns. With the user-provided clock on, samples are delivered up to the time
// given with DeliverTime, and OnTime reports each time reached; without it samples are delivered as
// fast as the callback takes them. Releasing the last reference ends the delivery thread; nothing
// touches the callback after WMT_CLOSED or after the last Release returned.

enum WMT_STREAM_SELECTION : DWORD {
    WMT_OFF = 0,
    WMT_CLEANPOINT_ONLY = 1,
    WMT_ON = 2,
};

// A file without any stream the reader can deliver.
#define NS_E_NO_STREAM ((HRESULT)0xC00D0BD8)

struct IWMOutputMediaProps : IWMMediaProps {
    virtual HRESULT GetStreamGroupName(WCHAR* pwszName, WORD* pcchName) = 0;
    virtual HRESULT GetConnectionName(WCHAR* pwszName, WORD* pcchName) = 0;

protected:
    ~IWMOutputMediaProps() = default;
};

struct IWMReaderCallback : IWMStatusCallback {
    virtual HRESULT OnSample(DWORD dwOutputNum, QWORD cnsSampleTime, QWORD cnsSampleDuration, DWORD dwFlags,
                             INSSBuffer* pSample, void* pvContext) = 0;

protected:
    ~IWMReaderCallback() = default;
};

struct IWMReaderCallbackAdvanced : IUnknown {
    virtual HRESULT OnStreamSample(WORD wStreamNum, QWORD cnsSampleTime, QWORD cnsSampleDuration,
                                   DWORD dwFlags, INSSBuffer* pSample, void* pvContext) = 0;
    virtual HRESULT OnTime(QWORD cnsCurrentTime, void* pvContext) = 0;
    virtual HRESULT OnStreamSelection(WORD wStreamCount, WORD* pStreamNumbers,
                                      WMT_STREAM_SELECTION* pSelections, void* pvContext) = 0;
    virtual HRESULT OnOutputPropsChanged(DWORD dwOutputNum, WM_MEDIA_TYPE* pMediaType, void* pvContext) = 0;
    virtual HRESULT AllocateForStream(WORD wStreamNum, DWORD cbBuffer, INSSBuffer** ppBuffer,
                                      void* pvContext) = 0;
    virtual HRESULT AllocateForOutput(DWORD dwOutputNum, DWORD cbBuffer, INSSBuffer** ppBuffer,
                                      void* pvContext) = 0;

protected:
    ~IWMReaderCallbackAdvanced() = default;
};

struct IWMReader : IUnknown {
    // pwszURL: UTF-16 Windows path of the file.
    virtual HRESULT Open(const WCHAR* pwszURL, IWMReaderCallback* pCallback, void* pvContext) = 0;
    virtual HRESULT Close() = 0;
    virtual HRESULT GetOutputCount(DWORD* pcOutputs) = 0;
    virtual HRESULT GetOutputProps(DWORD dwOutputNum, IWMOutputMediaProps** ppOutput) = 0;
    virtual HRESULT SetOutputProps(DWORD dwOutputNum, IWMOutputMediaProps* pOutput) = 0;
    virtual HRESULT GetOutputFormatCount(DWORD dwOutputNumber, DWORD* pcFormats) = 0;
    virtual HRESULT GetOutputFormat(DWORD dwOutputNumber, DWORD dwFormatNumber,
                                    IWMOutputMediaProps** ppProps) = 0;
    // cnsStart: presentation time to start at; cnsDuration 0: to the end. Only a rate of 1.0 is taken.
    virtual HRESULT Start(QWORD cnsStart, QWORD cnsDuration, float fRate, void* pvContext) = 0;
    virtual HRESULT Stop() = 0;
    virtual HRESULT Pause() = 0;
    virtual HRESULT Resume() = 0;

protected:
    ~IWMReader() = default;
};

struct IWMReaderAdvanced : IUnknown {
    virtual HRESULT SetUserProvidedClock(BOOL fUserClock) = 0;
    virtual HRESULT GetUserProvidedClock(BOOL* pfUserClock) = 0;
    virtual HRESULT DeliverTime(QWORD cnsTime) = 0;
    virtual HRESULT SetManualStreamSelection(BOOL fSelection) = 0;
    virtual HRESULT GetManualStreamSelection(BOOL* pfSelection) = 0;
    virtual HRESULT SetStreamsSelected(WORD cStreamCount, WORD* pwStreamNumbers,
                                       WMT_STREAM_SELECTION* pSelections) = 0;
    virtual HRESULT GetStreamSelected(WORD wStreamNum, WMT_STREAM_SELECTION* pSelection) = 0;
    virtual HRESULT SetReceiveSelectionCallbacks(BOOL fGetCallbacks) = 0;
    virtual HRESULT GetReceiveSelectionCallbacks(BOOL* pfGetCallbacks) = 0;
    // Compressed samples of the stream go to OnStreamSample instead of being decoded for its output.
    virtual HRESULT SetReceiveStreamSamples(WORD wStreamNum, BOOL fReceiveStreamSamples) = 0;
    virtual HRESULT GetReceiveStreamSamples(WORD wStreamNum, BOOL* pfReceiveStreamSamples) = 0;
    virtual HRESULT SetAllocateForOutput(DWORD dwOutputNum, BOOL fAllocate) = 0;
    virtual HRESULT GetAllocateForOutput(DWORD dwOutputNum, BOOL* pfAllocate) = 0;
    virtual HRESULT SetAllocateForStream(WORD wStreamNum, BOOL fAllocate) = 0;
    virtual HRESULT GetAllocateForStream(WORD dwSreamNum, BOOL* pfAllocate) = 0;
    virtual HRESULT GetMaxOutputSampleSize(DWORD dwOutput, DWORD* pcbMax) = 0;
    virtual HRESULT GetMaxStreamSampleSize(WORD wStream, DWORD* pcbMax) = 0;
    virtual HRESULT NotifyLateDelivery(QWORD cnsLateness) = 0;

protected:
    ~IWMReaderAdvanced() = default;
};

VM_DEFINE_GUID(IID_IWMReader, 0x96406BD6, 0x2B2B, 0x11D3, 0xB3, 0x6B, 0x00, 0xC0, 0x4F, 0x61, 0x08, 0xFF);
VM_DEFINE_GUID(IID_IWMReaderAdvanced, 0x96406BEA, 0x2B2B, 0x11D3, 0xB3, 0x6B, 0x00, 0xC0, 0x4F, 0x61, 0x08,
               0xFF);
VM_DEFINE_GUID(IID_IWMReaderCallback, 0x96406BD8, 0x2B2B, 0x11D3, 0xB3, 0x6B, 0x00, 0xC0, 0x4F, 0x61, 0x08,
               0xFF);
VM_DEFINE_GUID(IID_IWMReaderCallbackAdvanced, 0x96406BEB, 0x2B2B, 0x11D3, 0xB3, 0x6B, 0x00, 0xC0, 0x4F, 0x61,
               0x08, 0xFF);
VM_DEFINE_GUID(IID_IWMOutputMediaProps, 0x96406BD7, 0x2B2B, 0x11D3, 0xB3, 0x6B, 0x00, 0xC0, 0x4F, 0x61, 0x08,
               0xFF);
VM_DEFINE_GUID(CLSID_VmWMReader, 0x5E1B7C30, 0x6A0F, 0x4C1D, 0x9A, 0x51, 0x3F, 0x0C, 0x21, 0x7E, 0x44, 0x04);

// The reader answers IWMProfile too: the streams of the opened file (read-only; empty before
// WMT_OPENED). pUnkCert is ignored; dwRights must be 0 (no rights management here).
HRESULT WMCreateReader(IUnknown* pUnkCert, DWORD dwRights, IWMReader** ppReader);
