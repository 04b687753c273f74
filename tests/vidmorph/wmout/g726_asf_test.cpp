// G.726 from CG726Encoder, carried in an ASF file with format tag 69 and decoded by ffmpeg's G.726
// decoder, reproduces the encoded sine at each rate.
#include "wmout/CG726Encoder.h"

#include "support/fixtures.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Runs a 1000 Hz sine through the whole chain at three bit rates: encoded in 100 ms blocks,
// written to an ASF file, inspected with ffprobe, decoded by ffmpeg and compared with the
// original. The bits per sample must agree along the way, since they set the encoded size, the
// stream parameters and the packet times. The blocks are collected first and muxed afterwards, so
// each is copied out of the encoder. The comparison is by signal-to-noise ratio because G.726 is
// lossy and the samples do not come back identical.
std::vector<int16_t> SineSamples(int count) {
    std::vector<int16_t> s(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i)
        s[static_cast<size_t>(i)] =
            static_cast<int16_t>(std::lround(16000.0 * std::sin(2 * M_PI * 1000.0 * i / 8000.0)));
    return s;
}

// Writes one G.726 sound stream (format tag 69) into an ASF file, one packet per encoded block.
bool WriteAsf(const std::string& path, int bits, const std::vector<std::vector<BYTE>>& blocks) {
    AVFormatContext* oc = nullptr;
    if (avformat_alloc_output_context2(&oc, nullptr, "asf", path.c_str()) < 0)
        return false;
    AVStream* st = avformat_new_stream(oc, nullptr);
    // From here on ok carries the first failure past the remaining steps, so the clean-up at the
    // end runs on success and failure alike.
    bool ok = st != nullptr;
    if (ok) {
        st->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
        st->codecpar->codec_id = AV_CODEC_ID_ADPCM_G726;
        st->codecpar->codec_tag = 69;
        st->codecpar->sample_rate = 8000;
        av_channel_layout_default(&st->codecpar->ch_layout, 1);
        // The G.726 decoder needs this to know how wide a code word is, 2, 3 or 4 bits here.
        st->codecpar->bits_per_coded_sample = bits;
        st->codecpar->bit_rate = 8000 * bits;
        st->codecpar->block_align = 1;
        // This is only a request: writing the header may replace the time base, which is why
        // packet times are rescaled to the stream's value afterwards.
        st->time_base = {1, 8000};
        // The file has to be open before the header can be written to it.
        ok =
            avio_open(&oc->pb, path.c_str(), AVIO_FLAG_WRITE) >= 0 && avformat_write_header(oc, nullptr) >= 0;
    }
    int64_t samples = 0;
    for (size_t i = 0; ok && i < blocks.size(); ++i) {
        AVPacket* pkt = av_packet_alloc();
        ok = pkt && av_new_packet(pkt, static_cast<int>(blocks[i].size())) >= 0;
        if (ok) {
            std::memcpy(pkt->data, blocks[i].data(), blocks[i].size());
            // Samples in the block, from its size: 300 bytes x 8 / 3 bits = 800. This is exact
            // because a 100 ms block ends on a whole byte at each of the three rates.
            int64_t n = static_cast<int64_t>(blocks[i].size()) * 8 / bits;
            // The time is derived from the running sample count, so rounding to a coarser time
            // base does not add up from packet to packet.
            pkt->pts = pkt->dts = av_rescale_q(samples, {1, 8000}, st->time_base);
            pkt->duration = av_rescale_q(n, {1, 8000}, st->time_base);
            pkt->stream_index = 0;
            pkt->flags |= AV_PKT_FLAG_KEY;
            samples += n;
            ok = av_interleaved_write_frame(oc, pkt) >= 0;
        }
        // Reached on failure too. The packet structure still belongs to this loop after writing,
        // and freeing a null packet does nothing.
        av_packet_free(&pkt);
    }
    // The trailer is valid only after a written header, which ok guarantees.
    if (ok)
        ok = av_write_trailer(oc) >= 0;
    // The context does not close a file opened with avio_open, so this comes before the context is
    // freed.
    if (oc->pb)
        avio_closep(&oc->pb);
    avformat_free_context(oc);
    return ok;
}

// Signal-to-noise ratio of decoded against original, past the first 100 ms, at the best alignment
// within a few samples.
double SnrDb(const std::vector<int16_t>& original, const std::vector<int16_t>& decoded) {
    double best = -1e9;
    for (int lag = -4; lag <= 4; ++lag) {
        double signal = 0, noise = 0;
        // 800 samples are 100 ms at 8000 Hz, time for the adaptive coder to settle on the signal.
        for (size_t i = 800; i < original.size(); ++i) {
            // Signed, so that an index before the start shows as negative and is skipped.
            long j = static_cast<long>(i) + lag;
            if (j < 0 || j >= static_cast<long>(decoded.size()))
                continue;
            // Noise is the squared difference between the two signals. With a hundredth of the
            // signal's energy it gives 10 x log10(100) = 20 dB.
            double x = original[i], e = x - decoded[static_cast<size_t>(j)];
            signal += x * x;
            noise += e * e;
        }
        if (noise > 0)
            best = std::max(best, 10 * std::log10(signal / noise));
    }
    return best;
}

TEST(G726Asf, SineSurvivesEncodingAsfAndFfmpegDecoding) {
    const std::vector<int16_t> sine = SineSamples(16000); // 2 s at 8000 Hz
    // The bits are the rate divided by the 8 kHz sampling: 24 / 8 = 3. The limits lie a little
    // over 1 dB below the measured values.
    struct Case {
        WORD kbps;
        int bits;
        double minSnrDb; // measured: 16 kbit/s 22.2 dB, 24 kbit/s 27.3 dB, 32 kbit/s 36.2 dB
    } cases[] = {{16, 2, 21.0}, {24, 3, 26.0}, {32, 4, 35.0}};
    for (const Case& c : cases) {
        CG726Encoder encoder;
        ASSERT_EQ(encoder.Setup(8000, 1, c.kbps), S_OK);
        std::vector<std::vector<BYTE>> blocks;
        size_t total = 0;
        for (size_t pos = 0; pos < sine.size(); pos += 800) { // 100 ms blocks
            BYTE* out = nullptr;
            DWORD len = 0;
            // 800 samples of 2 bytes are 1600 bytes. The block is copied at once because the next
            // Encode releases the buffer behind out.
            ASSERT_EQ(encoder.Encode(reinterpret_cast<const BYTE*>(sine.data() + pos), 1600, &out, &len), 1);
            blocks.emplace_back(out, out + len);
            total += len;
        }
        encoder.Stop();
        // At 24 kbit/s this is 16000 x 3 / 8 = 6000 bytes, so no sample is left behind in the
        // encoder.
        EXPECT_EQ(total, 16000u * c.bits / 8);

        std::string path = vmtest::ScratchDir() + "/g726_" + std::to_string(c.kbps) + ".asf";
        ASSERT_TRUE(WriteAsf(path, c.bits, blocks));
        std::string probe = vmtest::Ffprobe(path, "stream=codec_name,codec_tag,sample_rate");
        EXPECT_NE(probe.find("codec_name=adpcm_g726"), std::string::npos) << probe;
        // 0x0045 is 69 in hexadecimal, as ffprobe prints the tag.
        EXPECT_NE(probe.find("codec_tag=0x0045"), std::string::npos) << probe;

        vmtest::CommandResult r =
            vmtest::RunCommand("ffmpeg -nostdin -hide_banner -loglevel error -i " + vmtest::ShellQuote(path) +
                               " -f s16le -acodec pcm_s16le -");
        ASSERT_EQ(r.exitCode, 0);
        // The output is raw 16-bit PCM without a header, so two bytes make one sample.
        std::vector<int16_t> decoded(r.output.size() / 2);
        std::memcpy(decoded.data(), r.output.data(), decoded.size() * 2);
        EXPECT_GE(decoded.size(), sine.size() - 8) << c.kbps;
        double snr = SnrDb(sine, decoded);
        std::printf("G.726 %u kbit/s: SNR %.1f dB\n", c.kbps, snr);
        EXPECT_GE(snr, c.minSnrDb) << c.kbps << " kbit/s";
    }
}

} // namespace
