// CMovieReader: frames and sound of a movie file for the timeline. Plain AVI files are read through
// AVIFile as the bases do; DV AVI files (video handler "dvsd") through Reelkit2: frames decoded by the
// library and fitted by the bases' scaler, sound fetched per video frame and converted.
//
// Virtual slots: 0 Close (of the bases), 1 GetFrame, 2 Open (the library opening), then 3 to 31 in the
// order declared below (30 is the destructor).
#pragma once

#include "medialibs/reelkit2.h"
#include "sources/CDvFrameReader.h"

#define MOVIEREADER_E_SOUND ((int32_t)0x8004406D)
#define MOVIEREADER_E_MEMORY ((int32_t)0x80044067)

class CMovieReader : public CDvFrameReader {
public:
    CMovieReader();

    using CDvFrameReader::Close;
    // Slot 1.
    int32_t GetFrame(uint32_t frame, BITMAPINFOHEADER** ppDib) override;
    // Slot 2: opens a DV file through the AVI side and the library (use Open(const char*) to open
    // any movie file).
    int32_t Open(std::string path) override;

    virtual uint32_t GetTotalSamples();                   // 3
    virtual uint32_t GetFramesPerSecond();                // 4
    virtual uint32_t SampleToFrameIndex(uint32_t sample); // 5
    virtual uint32_t BytesToSamples(uint32_t bytes);      // 6
    virtual uint32_t GetSamplesInFrame(uint32_t frame);   // 7
    // 8: buffer holds RKIT_MAX_WAVE_BYTES_PER_FRAME bytes.
    virtual int32_t ReadFrameSound(uint32_t frame, void* buffer, uint32_t* outBytes, uint32_t* outSamples);
    virtual int32_t GetSoundFormat(uint16_t* channels, uint32_t* rate, uint32_t* avgBytesPerSec,
                                   uint16_t* bits);             // 9
    virtual int32_t GetSoundFormatRecord(WAVEFORMATEX* format); // 10
    // 11: library files give scale and rate in the third and fourth outputs.
    virtual int32_t GetVideoFormat(int32_t* width, int32_t* height, int32_t* third, int32_t* fourth);
    virtual int32_t GetVideoFormatRecord(VideoFrameFormat* format); // 12
    virtual int32_t GetVideoLengthMs();                             // 13
    virtual int32_t GetSoundLengthMs();                             // 14
    virtual int32_t GetSampleCount();                               // 15
    virtual int32_t GetFrameCount();                                // 16
    virtual int32_t SampleToMs(uint32_t sample);                    // 17
    virtual int32_t SampleCount();                                  // 18
    virtual int32_t FrameCount();                                   // 19
    virtual int32_t HasSound();                                     // 20
    virtual int32_t HasVideo();                                     // 21
    virtual int32_t Close(int32_t reset);                           // 22
    virtual int32_t FrameToMs(uint32_t frame);                      // 23
    virtual int32_t MsToSample(uint32_t ms);                        // 24
    virtual int32_t MsToFrame(uint32_t ms);                         // 25
    // 26: always the converted read (the identity converter while the own format is current).
    virtual int32_t ReadSamples(int32_t start, int32_t count, void* buffer, int32_t size, LONG* outBytes,
                                LONG* outSamples);
    virtual int32_t Open(const char* path);        // 27
    virtual int32_t Open(const std::string& path); // 28
    virtual const char* GetPath();                 // 29
    virtual ~CMovieReader();                       // 30
    virtual int32_t AdoptLibraryLengths();         // 31

    bool IsLibraryFile() const { return m_bLibrary != 0; }

    // Whether a file is a DV AVI (first video stream handled by "dvsd").
    static bool IsDvAvi(const char* path);

private:
    void ClearLibrary();
    int32_t OpenPlainOrDv(const char* path);

    int32_t m_bLibrary = 0;
    HRKITMOVIE m_hMovie = nullptr;
    int32_t m_bOpen = 0;
    std::string m_strMoviePath;
    int32_t m_bHasVideo = 0;
    int32_t m_bHasSound = 0;
    WAVEFORMATEX m_libWave{};
    void* m_pLibFrame = nullptr;
    // The library decodes at 1/2^m_nReduction of the coded size: the smallest size still at least as
    // large as the picture's place in the frame.
    int32_t m_nReduction = 0;
};
