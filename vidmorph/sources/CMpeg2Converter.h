// The converter of MPEG-2 program streams (camera clips with the extension "mod" included): Quadec
// decodes frames and sound, the imaging kit fits each frame into the output picture (4:3 with black
// bands), CSoundConverter brings the sound to the output format, and the frames and one-second sound
// blocks are interleaved into the job's writer. Clipwarden moves the start past a broken link at the
// beginning of a clip.
#pragma once

#include "job/CSourceConverter.h"
#include "medialibs/bgr24resizer.h"
#include "medialibs/quadec.h"

#include <atomic>
#include <vector>

class CSoundConverter;

class CMpeg2Converter : public CSourceConverter {
public:
    CMpeg2Converter();
    ~CMpeg2Converter() override;
    LONG Setup(_CNV_InputFile* input, _CNV_OutputFile* output, IWMWriter* writer,
               IWMWriterAdvanced* writerAdvanced) override;
    LONG SetCallback(CNV_StatusCallback callback, void* user) override;
    LONG Run() override;
    LONG Stop() override;
    LONG Close() override;
    LONG Probe(_CNV_InputFile* input) override;
    LONG Convert() override;

    // Run states.
    enum { kStateIdle = 0, kStateStopRequested = 1, kStateConverting = 2, kStateFailed = 3 };

    // Setup's own results besides Quadec's codes.
    static const LONG kNoFramesToConvert = 7;
    // Probe's result for an interval outside the clip.
    static const LONG kIntervalOutsideClip = 8;

    // Makes the sound converter and the buffers Convert uses (Convert calls it); false when they cannot
    // be made.
    bool PrepareConversion();
    // Decodes the frame for output index n into `frame` (output size, 24-bit bottom-up, cleared to black
    // by the caller); 0, or -1 when a frame before the last 15 of the file cannot be decoded.
    LONG ProduceFrame(uint32_t n, BYTE* frame);
    // Writes c frames of output sound for output sample index s into out.
    void ProduceSound(uint32_t s, uint32_t c, BYTE* out);

    // Facts Setup worked out (for tests and diagnostics).
    uint32_t OutputFrameCount() const { return m_dwOutFrameCount; }
    uint32_t FirstSourceFrame() const { return m_dwFirstSrcFrame; }
    uint32_t LastSourceFrame() const { return m_dwLastSrcFrame; }
    uint32_t DecodeFlags() const { return m_dwDecodeFlags; }
    uint32_t DecodeBufferSize() const { return m_dwDecodeBufferSize; }

private:
    void Report(int32_t status, int32_t value);
    LONG ConvertLoop();

    CNV_StatusCallback m_pfnStatus = nullptr;
    void* m_pStatusUser = nullptr;
    DWORD m_dwAudioInput = 0;
    DWORD m_dwVideoInput = 0;
    IWMWriter* m_pWriter = nullptr;
    IWMWriterAdvanced* m_pWriterAdvanced = nullptr;
    std::atomic<int32_t> m_nStop{0};
    std::atomic<int32_t> m_nState{kStateIdle};
    HMPEG2 m_hDecoder = nullptr;
    int32_t m_nSrcHeight = 0;
    int32_t m_nSrcWidth = 0;
    uint32_t m_dwSrcFrameCount = 0;
    float m_fSrcFrameRate = 0;
    uint32_t m_dwSrcSampleRate = 0;
    uint32_t m_dwSrcChannels = 0;
    uint32_t m_dwSrcBits = 16;
    uint32_t m_dwOutHeight = 0;
    uint32_t m_dwOutWidth = 0;
    uint32_t m_dwOutFrameCount = 0;
    float m_fOutFrameRate = 0;
    uint32_t m_dwOutFps = 0;
    uint32_t m_dwOutSampleRate = 0;
    uint32_t m_dwOutChannels = 0;
    uint32_t m_dwOutBits = 0;
    uint32_t m_dwOutFormatTag = 0;
    uint32_t m_dwFirstSrcFrame = 0;
    uint32_t m_dwLastSrcFrame = 0;
    char m_szPath[260] = {};
    CSoundConverter* m_pSoundConverter = nullptr;
    std::vector<BYTE> m_decodeBuffer;
    uint32_t m_dwDecodeBufferSize = 0;
    uint32_t m_dwDecodeFlags = 0;
    uint32_t m_dwChannelMode = 0;
    std::vector<BYTE> m_soundBuffer; // decoded PCM of a run of frames
    std::vector<BYTE> m_workBuffer;  // the source block handed to the sound converter
    mpegcore::Bgr24Resizer m_fit;
};
