/*
 * Builds DVR-MS test recordings by running ffmpeg for the raw picture and sound streams and
 * wrapping them in hand-written ASF objects. The raw streams are cut into pictures and sound
 * frames, each stamped in milliseconds from its index and merged into one time-ordered list, which
 * is then laid into fixed-size packets. Packets come before the headers because the file
 * properties record the packet count and total size. Each header object is likewise built from the
 * inside out, since its size precedes its body. The fixture function works on temporary files and
 * renames the result into place only after a successful write.
 */
#include "support/dvrms_fixture.h"

#include "support/fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace vmtest {

namespace {

using Bytes = std::vector<uint8_t>;

// Held as fields rather than raw bytes, so it must go through PutGuid; copying the struct would
// depend on the host's byte order.
struct Guid {
    uint32_t d1;
    uint16_t d2, d3;
    uint8_t d4[8];
};

// ASF objects and values.
constexpr Guid kHeader = {0x75B22630, 0x668E, 0x11CF, {0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C}};
constexpr Guid kFileProperties = {
    0x8CABDCA1, 0xA947, 0x11CF, {0x8E, 0xE4, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65}};
constexpr Guid kStreamProperties = {
    0xB7DC0791, 0xA9B7, 0x11CF, {0x8E, 0xE6, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65}};
constexpr Guid kHeaderExtension = {
    0x5FBF03B5, 0xA92E, 0x11CF, {0x8E, 0xE3, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65}};
constexpr Guid kReserved1 = {0xABD3D211, 0xA9BA, 0x11CF, {0x8E, 0xE6, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65}};
constexpr Guid kExtendedStreamProperties = {
    0x14E6A5CB, 0xC672, 0x4332, {0x83, 0x99, 0xA9, 0x69, 0x52, 0x06, 0x5B, 0x5A}};
constexpr Guid kData = {0x75B22636, 0x668E, 0x11CF, {0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C}};
constexpr Guid kVideoMedia = {0xBC19EFC0, 0x5B4D, 0x11CF, {0xA8, 0xFD, 0x00, 0x80, 0x5F, 0x5C, 0x44, 0x2B}};
constexpr Guid kBinaryMedia = {0x3AFB65E2, 0x47EF, 0x40F2, {0xAC, 0x2C, 0x70, 0xA9, 0x0D, 0x71, 0xD3, 0x43}};
constexpr Guid kNoErrorCorrection = {
    0x20FB5700, 0x5B55, 0x11CF, {0xA8, 0xFD, 0x00, 0x80, 0x5F, 0x5C, 0x44, 0x2B}};
// Written into both the file properties and the data object; the two must carry the same id to
// belong to one file.
constexpr Guid kFileId = {0x6b1c7f70, 0x3d2a, 0x4e59, {0x9a, 0x11, 0x52, 0x0c, 0x8e, 0x44, 0x7f, 0x01}};
// Major type of the recorder's sound streams in the embedded header.
constexpr Guid kMediaTypeAudio = {
    0x31178C9D, 0x03E1, 0x4528, {0xB5, 0x82, 0x3D, 0xF9, 0xDB, 0x22, 0xF5, 0x03}};
constexpr Guid kMpeg1AudioPayload = {
    0x00000050, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
constexpr Guid kFormatWaveFormatEx = {
    0x05589f81, 0xc356, 0x11ce, {0xbf, 0x01, 0x00, 0xaa, 0x00, 0x55, 0x59, 0x5a}};

// Packetize pads to this size, and the file properties and data size are computed from it, so
// every packet must be exactly this long.
constexpr uint32_t kPacketSize = 8192;
constexpr uint8_t kVideoStream = 1;
constexpr uint8_t kSoundStream = 2;

// The Put helpers append little-endian whatever the host's byte order, wider ones built from
// narrower ones. Put8 and Put16 silently drop higher bits, so callers must keep values in range.
void Put8(Bytes& b, uint32_t v) {
    b.push_back(static_cast<uint8_t>(v));
}
void Put16(Bytes& b, uint32_t v) {
    Put8(b, v & 0xFF);
    Put8(b, (v >> 8) & 0xFF);
}
void Put32(Bytes& b, uint32_t v) {
    Put16(b, v & 0xFFFF);
    Put16(b, v >> 16);
}
void Put64(Bytes& b, uint64_t v) {
    Put32(b, static_cast<uint32_t>(v));
    Put32(b, static_cast<uint32_t>(v >> 32));
}
// The first three fields are little-endian and the last eight bytes keep their order: 0x75B22630
// is stored as 30 26 B2 75.
void PutGuid(Bytes& b, const Guid& g) {
    Put32(b, g.d1);
    Put16(b, g.d2);
    Put16(b, g.d3);
    b.insert(b.end(), g.d4, g.d4 + 8);
}
void Append(Bytes& b, const Bytes& more) {
    b.insert(b.end(), more.begin(), more.end());
}
// An object: its id, its size (24 + body) and the body.
Bytes Object(const Guid& id, const Bytes& body) {
    Bytes b;
    PutGuid(b, id);
    // The 24 is the 16-byte id plus this 8-byte size field itself.
    Put64(b, 24 + body.size());
    Append(b, body);
    return b;
}

// One picture or sound frame. It may be spread over several payloads, which all repeat its time
// and total size.
struct MediaObject {
    uint8_t stream;
    uint32_t timeMs;
    Bytes data;
};

// Splits an MPEG-2 elementary stream into pictures, each with the sequence and group headers in
// front of it.
bool SplitPictures(const Bytes& es, std::vector<Bytes>* pictures) {
    // SIZE_MAX means "none yet". With a sequence header at 0, a group header at 22 and pictures at
    // 30, 5000 and 9008, the last after a group header at 9000, the cuts are 0-5000, 5000-9000 and
    // 9000-end. Bytes before the first header or picture are dropped.
    size_t pendingHeader = SIZE_MAX, start = SIZE_MAX;
    for (size_t i = 0; i + 3 < es.size(); ++i) {
        if (es[i] != 0 || es[i + 1] != 0 || es[i + 2] != 1)
            continue;
        uint8_t code = es[i + 3];
        // Only the first header since the last picture is kept, so a sequence header followed by a
        // group header moves to the next picture as a whole.
        if ((code == 0xB3 || code == 0xB8) && pendingHeader == SIZE_MAX)
            pendingHeader = i;
        if (code == 0x00) {
            size_t cut = pendingHeader != SIZE_MAX ? pendingHeader : i;
            if (start != SIZE_MAX)
                pictures->emplace_back(es.begin() + static_cast<long>(start),
                                       es.begin() + static_cast<long>(cut));
            start = start == SIZE_MAX ? (pendingHeader != SIZE_MAX ? pendingHeader : i) : cut;
            pendingHeader = SIZE_MAX;
        }
        // Together with the loop's own increment this steps over the whole four-byte start code.
        i += 3;
    }
    if (start != SIZE_MAX)
        pictures->emplace_back(es.begin() + static_cast<long>(start), es.end());
    return !pictures->empty();
}

// Taken from the first frame only; later frames are assumed to share it.
struct SoundFormat {
    uint32_t rate = 0, channels = 0, bitrate = 0, frameBytes = 0;
};

// Splits MPEG-1 layer II sound into frames (1152 samples each).
bool SplitSoundFrames(const Bytes& s, std::vector<Bytes>* frames, SoundFormat* format) {
    static const uint32_t kRates[] = {44100, 48000, 32000};
    static const uint32_t kBitrates[] = {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384};
    size_t i = 0;
    // Frames must follow each other without gaps: a wrong sync pattern fails the whole split,
    // while a cut-off last frame is merely left out.
    while (i + 4 <= s.size()) {
        if (s[i] != 0xFF || (s[i + 1] & 0xFE) != 0xFC) // MPEG-1, layer II
            return false;
        uint32_t br = s[i + 2] >> 4, sr = (s[i + 2] >> 2) & 3, pad = (s[i + 2] >> 1) & 1;
        // Index 0 is free format, whose length can't be computed, and 15 and rate 3 are invalid.
        // Refusing them also keeps the lookups inside both tables.
        if (br == 0 || br == 15 || sr == 3)
            return false;
        // 1152 samples are 144 bytes per bit of each sample period, hence 144000 for kbit/s. 192
        // kbit/s at 48000 Hz gives 576 bytes; at 44100 Hz it gives 626, or 627 with the padding
        // byte.
        uint32_t len = 144000 * kBitrates[br] / kRates[sr] + pad;
        if (i + len > s.size())
            break;
        if (frames->empty()) {
            format->rate = kRates[sr];
            format->channels = (s[i + 3] >> 6) == 3 ? 1 : 2;
            format->bitrate = kBitrates[br] * 1000;
            format->frameBytes = len;
        }
        frames->emplace_back(s.begin() + static_cast<long>(i), s.begin() + static_cast<long>(i + len));
        i += len;
    }
    return !frames->empty();
}

Bytes VideoStreamProperties(int width, int height) {
    Bytes bih;
    Put32(bih, 40);
    Put32(bih, static_cast<uint32_t>(width));
    Put32(bih, static_cast<uint32_t>(height));
    Put16(bih, 1);
    Put16(bih, 24);
    Put32(bih, 0x20525644); // 'DVR '
    Put32(bih, 0);
    Put32(bih, 0);
    Put32(bih, 0);
    Put32(bih, 0);
    Put32(bih, 0);
    // The type-specific part is 51 bytes: 11 bytes of size, flags and length, then the 40-byte
    // bitmap header.
    Bytes specific;
    Put32(specific, static_cast<uint32_t>(width));
    Put32(specific, static_cast<uint32_t>(height));
    Put8(specific, 2);
    Put16(specific, static_cast<uint32_t>(bih.size()));
    Append(specific, bih);
    Bytes body;
    PutGuid(body, kVideoMedia);
    PutGuid(body, kNoErrorCorrection);
    Put64(body, 0);
    Put32(body, static_cast<uint32_t>(specific.size()));
    Put32(body, 0);
    // The stream number sits in the low bits of the flags word and must match the number in the
    // payloads and the extended properties.
    Put16(body, kVideoStream);
    Put32(body, 0);
    Append(body, specific);
    return Object(kStreamProperties, body);
}

// The binary-media stream properties of the sound: a serialized media type and its format block.
Bytes SoundStreamProperties(const SoundFormat& f) {
    Bytes wave;
    Put16(wave, 0x50);
    Put16(wave, f.channels);
    Put32(wave, f.rate);
    // WAVEFORMATEX wants bytes per second, so 192000 bit/s becomes 24000.
    Put32(wave, f.bitrate / 8);
    Put16(wave, f.frameBytes);
    Put16(wave, 0);
    Put16(wave, 0);
    Bytes specific;
    PutGuid(specific, kMediaTypeAudio);
    PutGuid(specific, kMpeg1AudioPayload);
    Put32(specific, 0);            // fixed-size samples
    Put32(specific, 0);            // temporal compression
    Put32(specific, f.frameBytes); // sample size
    PutGuid(specific, kFormatWaveFormatEx);
    Put32(specific, static_cast<uint32_t>(wave.size()));
    Append(specific, wave);
    Bytes body;
    PutGuid(body, kBinaryMedia);
    PutGuid(body, kNoErrorCorrection);
    Put64(body, 0);
    Put32(body, static_cast<uint32_t>(specific.size()));
    Put32(body, 0);
    Put16(body, kSoundStream);
    Put32(body, 0);
    Append(body, specific);
    return Object(kStreamProperties, body);
}

// `endTime` and `frameTime` are in 100 ns units. `embedded` is a complete stream properties object
// for a stream that has none at the top level of the header, and is empty for one that has.
Bytes ExtendedStreamProperties(uint8_t stream, uint32_t bitrate, uint64_t endTime, uint64_t frameTime,
                               const Bytes& embedded) {
    Bytes body;
    Put64(body, 0);
    Put64(body, endTime);
    Put32(body, bitrate);
    Put32(body, 1000); // buffer size (ms)
    Put32(body, 0);
    Put32(body, bitrate);
    Put32(body, 1000);
    Put32(body, 0);
    Put32(body, 0); // largest object: unknown
    Put32(body, 0);
    Put16(body, stream);
    Put16(body, 0);
    Put64(body, frameTime);
    Put16(body, 0); // stream names
    Put16(body, 0); // payload extension systems
    Append(body, embedded);
    return Object(kExtendedStreamProperties, body);
}

// Lays the media objects into fixed-size packets, several payloads per packet.
std::vector<Bytes> Packetize(const std::vector<MediaObject>& objects) {
    // These sums mirror the fields written below, 14 bytes per packet and 17 per payload. A
    // changed field needs a changed sum, or the padding and payload sizes go wrong.
    constexpr size_t kPacketHeader = 3 + 2 + 2 + 4 + 2 + 1;
    constexpr size_t kPayloadHeader = 1 + 1 + 4 + 1 + 8 + 2;
    std::vector<Bytes> packets;
    Bytes payloads;
    uint32_t count = 0, sendTime = 0;
    // Closes the current packet. It does nothing when no payload is waiting, so the last call adds
    // no empty packet.
    auto flush = [&]() {
        if (!count)
            return;
        Bytes p;
        size_t padding = kPacketSize - kPacketHeader - payloads.size();
        Put8(p, 0x82);
        Put8(p, 0);
        Put8(p, 0);
        Put8(p, 0x11); // several payloads, padding length as a word, packet length from the header
        Put8(p, 0x5D); // byte stream number, byte object number, dword offset, byte replicated length
        Put16(p, static_cast<uint32_t>(padding));
        Put32(p, sendTime);
        Put16(p, 0);
        Put8(p, 0x80 | count); // payload lengths as words
        Append(p, payloads);
        p.resize(kPacketSize, 0);
        packets.push_back(std::move(p));
        payloads.clear();
        count = 0;
    };
    // Indexed by stream number, so slot 0 stays unused. The byte-wide counters wrap from 255 to 0.
    uint8_t objectNumber[3] = {0, 0, 0};
    for (const MediaObject& o : objects) {
        size_t offset = 0;
        while (offset < o.data.size()) {
            size_t used = kPacketHeader + payloads.size();
            // The payload count has six bits, so 63 is the limit. The 16 spare bytes avoid tiny
            // fragments and keep the subtraction below from wrapping around.
            if (count == 63 || used + kPayloadHeader + 16 > kPacketSize) {
                flush();
                used = kPacketHeader;
            }
            // An object larger than the room left continues in the next packet. In an empty packet
            // 8161 bytes fit, so 20000 bytes become 8161, 8161 and 3678, at offsets 0, 8161 and
            // 16322.
            size_t n = std::min(o.data.size() - offset, kPacketSize - used - kPayloadHeader);
            // A packet's send time is that of its first payload, so this must run before the count
            // goes up.
            if (!count)
                sendTime = o.timeMs;
            Put8(payloads, 0x80 | o.stream); // every object is a key object
            Put8(payloads, objectNumber[o.stream]);
            Put32(payloads, static_cast<uint32_t>(offset));
            // The eight replicated bytes are the object's full size and presentation time,
            // repeated in each fragment so a reader can reassemble and time it.
            Put8(payloads, 8);
            Put32(payloads, static_cast<uint32_t>(o.data.size()));
            Put32(payloads, o.timeMs);
            Put16(payloads, static_cast<uint32_t>(n));
            payloads.insert(payloads.end(), o.data.begin() + static_cast<long>(offset),
                            o.data.begin() + static_cast<long>(offset + n));
            offset += n;
            ++count;
        }
        ++objectNumber[o.stream];
    }
    flush();
    return packets;
}

} // namespace

bool WriteDvrMs(const std::string& path, const std::string& m2vPath, int rateNum, int rateDen, int width,
                int height, const std::string& mp2Path, std::string* error) {
    std::vector<MediaObject> objects;
    uint64_t duration = 0; // 100 ns
    std::vector<Bytes> pictures, frames;
    SoundFormat sound;
    if (!m2vPath.empty()) {
        if (rateNum <= 0 || rateDen <= 0 || !SplitPictures(ReadWholeFile(m2vPath), &pictures)) {
            *error = "no pictures in " + m2vPath;
            return false;
        }
        for (size_t n = 0; n < pictures.size(); ++n) {
            // Computed from the index rather than by adding rounded frame times, so rounding never
            // accumulates: picture 100 at 30000/1001 lands at 3336 ms. Index order is display
            // order only without B pictures.
            uint64_t t = n * 10000000ull * static_cast<uint64_t>(rateDen) / static_cast<uint64_t>(rateNum);
            objects.push_back({kVideoStream, static_cast<uint32_t>(t / 10000), std::move(pictures[n])});
        }
        // The pictures have been moved from, but the vector still has its length.
        duration =
            pictures.size() * 10000000ull * static_cast<uint64_t>(rateDen) / static_cast<uint64_t>(rateNum);
    }
    if (!mp2Path.empty()) {
        if (!SplitSoundFrames(ReadWholeFile(mp2Path), &frames, &sound)) {
            *error = "no MPEG-1 layer II frames in " + mp2Path;
            return false;
        }
        for (size_t n = 0; n < frames.size(); ++n) {
            uint64_t t = n * 1152ull * 10000000ull / sound.rate;
            objects.push_back({kSoundStream, static_cast<uint32_t>(t / 10000), std::move(frames[n])});
        }
        // The longer stream sets the duration, which both streams' extended properties share.
        duration = std::max<uint64_t>(duration, frames.size() * 1152ull * 10000000ull / sound.rate);
    }
    // Stability keeps each stream's own order when times are equal, and puts a picture before
    // sound of the same millisecond because pictures were added first.
    std::stable_sort(objects.begin(), objects.end(),
                     [](const MediaObject& a, const MediaObject& b) { return a.timeMs < b.timeMs; });
    std::vector<Bytes> packets = Packetize(objects);

    Bytes headerObjects;
    uint32_t headerCount = 0;
    // The rate is checked only when there is video, so without it the division must be skipped.
    uint64_t frameTime = m2vPath.empty() ? 0 : 10000000ull * static_cast<uint64_t>(rateDen) / rateNum;
    Bytes extension;
    if (!m2vPath.empty()) {
        Append(headerObjects, VideoStreamProperties(width, height));
        ++headerCount;
        Append(extension, ExtendedStreamProperties(kVideoStream, 6000000, duration, frameTime, {}));
    }
    // The sound stream is described only inside the extension, so it doesn't raise the count of
    // top-level header objects.
    if (!mp2Path.empty())
        Append(extension, ExtendedStreamProperties(kSoundStream, sound.bitrate, duration, 0,
                                                   SoundStreamProperties(sound)));
    Bytes ext;
    PutGuid(ext, kReserved1);
    Put16(ext, 6);
    Put32(ext, static_cast<uint32_t>(extension.size()));
    Append(ext, extension);
    Append(headerObjects, Object(kHeaderExtension, ext));
    ++headerCount;

    uint64_t dataSize = 24 + 16 + 8 + 2 + static_cast<uint64_t>(packets.size()) * kPacketSize;
    Bytes fileProps;
    PutGuid(fileProps, kFileId);
    // The file properties hold the file's total size, so the header is measured before it exists:
    // 24 + 6 for the header object's own fields, 24 + 80 for the file properties, then the rest. A
    // field added to either must be added here.
    uint64_t headerSize = 24 + 6 + 24 + 80 + headerObjects.size();
    Put64(fileProps, headerSize + dataSize);
    Put64(fileProps, 0);
    Put64(fileProps, packets.size());
    Put64(fileProps, duration); // play duration (no preroll)
    Put64(fileProps, duration);
    Put64(fileProps, 0);    // preroll, ms
    Put32(fileProps, 0x02); // seekable
    Put32(fileProps, kPacketSize);
    Put32(fileProps, kPacketSize);
    Put32(fileProps, 8000000);

    Bytes header;
    Append(header, Object(kFileProperties, fileProps));
    Append(header, headerObjects);
    Bytes headerBody;
    // The extra one is the file properties object, which isn't among `headerObjects`.
    Put32(headerBody, headerCount + 1);
    Put8(headerBody, 1);
    Put8(headerBody, 2);
    Append(headerBody, header);
    Bytes file = Object(kHeader, headerBody);

    // Written by hand rather than through Object, so `dataSize` already includes the 24 bytes of
    // id and size.
    PutGuid(file, kData);
    Put64(file, dataSize);
    PutGuid(file, kFileId);
    Put64(file, packets.size());
    Put16(file, 0x0101);
    for (const Bytes& p : packets)
        Append(file, p);
    WriteWholeFile(path, file.data(), file.size());
    // Success is judged by the file on disk, so a short write is reported as well.
    if (!fs::exists(path) || fs::file_size(path) != file.size()) {
        *error = "cannot write " + path;
        return false;
    }
    return true;
}

std::string DvrMsFixture(const std::string& name, const DvrMsFixtureOptions& o) {
    return FixtureOnce(name, [&](const std::string& target, const std::string& tag) {
        const std::string m2v = target + tag + ".m2v", mp2 = target + tag + ".mp2",
                          partial = target + tag + ".dvr-ms";
        std::string seconds = std::to_string(o.seconds);
        std::string error;
        bool ok = true;
        if (o.video) {
            std::string source = o.videoSource.empty() ? "testsrc=size=" + std::to_string(o.width) + "x" +
                                                             std::to_string(o.height) + ":rate=30000/1001"
                                                       : o.videoSource;
            // `-bf 0` keeps coding order equal to display order, which the index-based times in
            // WriteDvrMs rely on.
            std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i " +
                              ShellQuote(source) + " -t " + seconds +
                              " -c:v mpeg2video -bf 0 -g 15 -b:v 4M -pix_fmt yuv420p -f mpeg2video " +
                              ShellQuote(m2v) + " 2>&1";
            CommandResult r = RunCommand(cmd);
            ok = r.exitCode == 0;
            if (!ok)
                error = r.output;
        }
        if (ok && o.sound) {
            // A custom graph must label its output [s], since that is what `-map` picks.
            std::string graph = o.soundGraph.empty()
                                    ? "sine=f=440:r=48000[l];sine=f=880:r=48000[r];[l][r]amerge=inputs=2[s]"
                                    : o.soundGraph;
            std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y -filter_complex " +
                              ShellQuote(graph) + " -map '[s]' -t " + seconds +
                              " -c:a mp2 -b:a 192k -ar 48000 -ac 2 -f mp2 " + ShellQuote(mp2) + " 2>&1";
            CommandResult r = RunCommand(cmd);
            ok = r.exitCode == 0;
            if (!ok)
                error = r.output;
        }
        // The rate is fixed here, so a custom picture source running at another rate would be
        // stamped with the wrong times.
        if (ok)
            ok = WriteDvrMs(partial, o.video ? m2v : "", 30000, 1001, o.width, o.height, o.sound ? mp2 : "",
                            &error);
        if (ok)
            fs::rename(partial, target);
        else
            ADD_FAILURE() << "DVR-MS fixture " << name << ": " << error;
        // Runs after success and failure alike. The error code keeps files that were never made,
        // or were already renamed, from throwing.
        std::error_code ec;
        fs::remove(m2v, ec);
        fs::remove(mp2, ec);
        fs::remove(partial, ec);
    });
}

} // namespace vmtest
