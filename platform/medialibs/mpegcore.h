// The MPEG program-stream decoder core shared by Quadec (MPEG-2) and Flowpress (MPEG-1), over
// libavformat and libavcodec.
//
// Two layers:
//  - VideoDecoder decodes one MPEG-1/2 video elementary stream: whole pictures go in with a caller's
//    tag, pictures come out in display order with their tag. Anything that holds elementary-stream
//    packets (the program-stream reader below, a graph filter fed by another demultiplexer) uses it.
//  - ProgramStream opens a file, builds an index of its pictures on open (one demultiplexing pass,
//    no decoding) and gives frame-accurate access by display slot plus 16-bit PCM of any range of
//    slots.
//
// Display slots: the index orders the pictures for display (I/P pictures show after the B pictures
// that follow them in the stream) and gives each its display length in fields (repeat_first_field
// adds one; in progressive sequences it repeats whole frames). Slot k is the picture on screen at
// field 2k, so a 3:2 pulled-down film counts its frames at the nominal rate of the sequence header
// (29.97 or 25 per second), as a player shows them. Time zero is the display time of the first picture,
// whatever the clock of the file starts at; the sound is placed on the same time line.
//
// Nothing here throws; results are 0 or a negative MPEGCORE_E_* code. A ProgramStream keeps pictures
// and sound apart (each has its own demultiplexer and decoder), so ReadFrame and ReadSound may run on
// two threads at once; each of them is used by one thread at a time.
#pragma once

#include "medialibs/bgr24resizer.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct AVFrame;
struct AVCodecContext;
struct AVPacket;
struct SwsContext;

#define MPEGCORE_OK 0
#define MPEGCORE_E_PARAM (-1)   // null pointer, bad range
#define MPEGCORE_E_OPEN (-2)    // the file cannot be opened or read as a program stream
#define MPEGCORE_E_NOVIDEO (-3) // no MPEG-1/2 video pictures in the file
#define MPEGCORE_E_MEMORY (-4)
#define MPEGCORE_E_DECODE (-5) // the picture cannot be decoded
#define MPEGCORE_E_RANGE (-6)  // slot or sound range outside the file
#define MPEGCORE_E_BUFFER (-7) // the caller's buffer is too small

namespace mpegcore {

// Keeps FFmpeg quiet unless the host process chose a log level itself.
void QuietFfmpegLog();

// Picture coding types.
enum PictureType : uint8_t {
    kPictureUnknown = 0,
    kPictureI = 1,
    kPictureP = 2,
    kPictureB = 3,
    kPictureD = 4
};

// What the start codes in front of one picture's slices say.
struct PictureHeader {
    PictureType type = kPictureUnknown;
    uint8_t fields = 2;          // display length in fields
    bool sequenceHeader = false; // a sequence header precedes the picture
    bool gopHeader = false;
    bool closedGop = false;
    bool brokenLink = false;
};

// Sequence facts (from the first sequence header and extension).
struct SequenceInfo {
    int width = 0;
    int height = 0;
    int rateNum = 0; // frames per second = rateNum / rateDen
    int rateDen = 1;
    bool mpeg2 = false;
    bool progressive = false; // progressive_sequence
};

// Parses the headers of one picture (its bytes up to the first slice). `sequence` is updated by any
// sequence header or sequence extension found and supplies progressive_sequence. False without a
// picture start code.
bool ParsePictureHeader(const uint8_t* data, size_t size, SequenceInfo* sequence, PictureHeader* out);

// Writes decoded pictures as 24-bit bottom-up BGR rows (rows padded to 4 bytes) of a given size: the
// colour conversion at the decoded size (libswscale's fast unscaled path), then a bilinear resize when
// the size differs, which costs far less than libswscale's scaling colour conversion. Keeps its tables
// between calls; one object per thread.
class DibConverter {
public:
    DibConverter() = default;
    ~DibConverter();
    DibConverter(const DibConverter&) = delete;
    DibConverter& operator=(const DibConverter&) = delete;
    // False when the conversion cannot be made.
    bool Convert(const AVFrame* frame, int width, int height, uint8_t* dib);

private:
    SwsContext* m_sws = nullptr;
    std::vector<uint8_t> m_scratch; // the picture at its decoded size
    Bgr24Resizer m_resizer;
};
// Bytes per row of a 24-bit DIB.
inline size_t DibStride(int width) {
    return ((24u * static_cast<size_t>(width) + 31u) >> 5) * 4u;
}

// Decoder of one MPEG-1/2 video elementary stream.
class VideoDecoder {
public:
    VideoDecoder() = default;
    ~VideoDecoder();
    VideoDecoder(const VideoDecoder&) = delete;
    VideoDecoder& operator=(const VideoDecoder&) = delete;

    // (Re)opens the decoder; lowres 1 decodes at half width and height directly.
    int Open(int lowres);
    bool IsOpen() const { return m_ctx != nullptr; }
    int Lowres() const { return m_lowres; }
    // Hands over the bytes of one picture (with any headers in front of it); `tag` comes back with the
    // decoded picture. Null data ends the stream: the decoder gives out what it still holds. Returns
    // 0, MPEGCORE_E_DECODE for a refused packet.
    int Send(const uint8_t* data, size_t size, int64_t tag);
    // The next picture in display order into *frame (referenced; the caller unrefs), and its tag.
    // 1 = a picture, 0 = it needs more data, -1 = the stream has ended.
    int Receive(AVFrame* frame, int64_t* tag);
    // Drops everything buffered (after a jump).
    void Flush();
    void Close();

private:
    AVCodecContext* m_ctx = nullptr;
    AVPacket* m_packet = nullptr;
    int m_lowres = 0;
};

// One picture of the index (decode order).
struct IndexedPicture {
    int64_t pos = -1;        // byte position of the packet the demultiplexer reported
    int64_t pts = INT64_MIN; // presentation time (video stream time base), INT64_MIN when none
    uint32_t display = 0;    // its position in display order
    uint32_t key = 0;        // decode index of the I picture to start decoding at
    PictureHeader header;
};

class ProgramStream {
public:
    ~ProgramStream();
    // Opens `posixPath` and builds the index. maxPictures > 0 stops the scan after that many pictures
    // (enough to look at the start of a clip).
    static int Open(const std::string& posixPath, std::unique_ptr<ProgramStream>* out,
                    uint32_t maxPictures = 0);

    uint32_t FrameCount() const { return m_frameCount; }
    double FrameRate() const { return static_cast<double>(m_sequence.rateNum) / m_sequence.rateDen; }
    const SequenceInfo& Sequence() const { return m_sequence; }
    // Sound as delivered: 16-bit PCM, at most two channels. Without sound: 48000 Hz stereo silence.
    uint32_t SampleRate() const { return m_sampleRate; }
    uint32_t Channels() const { return m_channels; }
    bool HasSound() const { return m_audioStreamId >= 0; }
    const std::vector<IndexedPicture>& Pictures() const { return m_pictures; }
    // Display index (into DisplayOrder) of the picture shown in slot `slot`.
    uint32_t PictureOfSlot(uint32_t slot) const;
    // First slot at which the picture with display index `display` is shown.
    uint32_t SlotOfPicture(uint32_t display) const;
    const std::vector<uint32_t>& DisplayOrder() const { return m_displayOrder; }

    // Decodes slot *slot into dib as width x height (24-bit bottom-up); lowres 1 decodes at half size.
    // When that picture cannot be decoded, the next one that can is delivered and *slot tells which.
    int ReadFrame(uint32_t* slot, int lowres, int width, int height, uint8_t* dib);
    // The PCM of sound frames [first, first + count) (sample frames from time zero) into out
    // (count x Channels() values); what lies outside the file's sound is silence.
    int ReadSound(int64_t first, uint32_t count, int16_t* out);
    // The sample-frame range of slots [first, first + count).
    int64_t SoundPositionOfSlot(uint32_t slot) const;

private:
    ProgramStream() = default;
    struct Demux;
    struct Sound;
    int Scan(uint32_t maxPictures);
    void SeekVideo(uint32_t key);
    int NextVideoPacket(); // 0 with the packet in m_video, -1 at the end
    int OpenSound();
    void PlaceSound(int64_t first);
    bool DecodeSound(); // false when no more sound comes
    int64_t SamplePosition(int64_t audioPts) const;

    std::string m_path;
    std::unique_ptr<Demux> m_video;
    std::unique_ptr<Sound> m_sound;
    SequenceInfo m_sequence;
    int m_videoStreamId = -1; // stream id (start code) of the video
    int m_audioStreamId = -1;
    int m_audioCodecId = 0;
    struct AudioPacket {
        int64_t pts;
        int64_t pos;
    };
    std::vector<AudioPacket> m_audioPackets; // the sound's packets with a time, in file order
    int m_audioTbNum = 1, m_audioTbDen = 90000;
    std::vector<IndexedPicture> m_pictures; // decode order
    std::vector<uint32_t> m_displayOrder;   // display index -> decode index
    std::vector<uint32_t> m_fieldStart;     // display index -> first field
    uint32_t m_frameCount = 0;
    int64_t m_startPts = 0; // video stream time base
    int m_tbNum = 1, m_tbDen = 90000;
    uint32_t m_sampleRate = 48000;
    uint32_t m_channels = 2;

    // Decoding state.
    VideoDecoder m_decoder;
    AVFrame* m_held = nullptr;  // the last picture given out
    int64_t m_heldDisplay = -1; // its display index
    bool m_streamValid = false; // the decoder has been fed continuously from a key picture
    uint32_t m_nextFeed = 0;    // decode index of the next packet to feed
    uint32_t m_startKey = 0;    // key picture the decoding started at
    bool m_fedEnd = false;
    DibConverter m_dib;
};

} // namespace mpegcore
