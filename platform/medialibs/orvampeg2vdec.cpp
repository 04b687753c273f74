// "OrvaMpeg2VDec": the MPEG-2 video decoder filter over the MPEG decoder core. Whole pictures of an
// elementary stream come in (as the demultiplexer's parser cuts them); RGB24 pictures of the
// sequence's size go out in display order, timed from the first picture's time at the sequence's
// frame rate (recorders mark every sample as a key sample and their times are decoding times, so
// only the first one places the stream).
#include "dshow/dvrmsfilters.h"
#include "dshow/ffmpegtypes.h"
#include "dshow/filterbase.h"
#include "medialibs/mpegcore.h"

#include "com/com.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <algorithm>
#include <atomic>
#include <new>
#include <vector>

namespace dshow {

namespace {

// Returns the stream description held in mt, or null when the type is not MPEG-2 video this filter
// can take. The result points into mt's own format block, so mt must outlive it.
const FFSTREAMFORMAT* Mpeg2Format(const MediaType& mt) {
    const AM_MEDIA_TYPE& t = mt.Get();
    if (t.majortype != MEDIATYPE_Video || t.subtype != MEDIASUBTYPE_MPEG2_VIDEO ||
        t.formattype != FORMAT_FFmpegStream || t.cbFormat < sizeof(FFSTREAMFORMAT) || !t.pbFormat)
        return nullptr;
    auto* f = reinterpret_cast<const FFSTREAMFORMAT*>(t.pbFormat);
    // The fixed part was size-checked above, so extradataSize can be read here; the block must
    // then hold the extradata as well. The limit of 8192 a side also keeps the RGB24 image size
    // within a DWORD: 8192 x 8192 needs 24576 x 8192 = 201326592 bytes.
    if (t.cbFormat < sizeof(FFSTREAMFORMAT) + f->extradataSize || f->codecId != AV_CODEC_ID_MPEG2VIDEO ||
        f->width <= 0 || f->height <= 0 || f->width > 8192 || f->height > 8192)
        return nullptr;
    return f;
}

// OnReceive feeds each sample to the decoder, and Drain then converts and delivers whatever
// pictures are ready. Samples arrive in decode order but pictures leave in display order, so
// output times come from a count of delivered pictures and not from the samples. OnActive has to
// run before data arrives: it settles the size, resets the counters and opens the decoder.
class COrvaMpeg2VDec final
    : public com::Extends<CBaseFilter, com::Implements<IPictureSizeHint, IID_IPictureSizeHint>> {
public:
    COrvaMpeg2VDec() : Extends(CLSID_OrvaMpeg2VDec), m_in(new InPin(this)), m_out(new OutPin(this)) {
        AddPin(m_in);
        AddPin(m_out);
    }
    ~COrvaMpeg2VDec() override { av_frame_free(&m_frame); }

    // The size holds for the next run only: OnActive reads it and OnInactive clears it. It changes
    // the delivered pictures but not the media type of the connection.
    HRESULT DeliverAtSize(int width, int height) override {
        if (width <= 0 || height <= 0 || width > 8192 || height > 8192)
            return E_INVALIDARG;
        if (State() != State_Stopped || !m_out->IsConnected())
            return VFW_E_WRONG_STATE;
        m_targetWidth = width;
        m_targetHeight = height;
        return S_OK;
    }

    HRESULT OnActive() override {
        m_outType = m_out->CurrentType();
        m_width = m_height = 0;
        if (const VIDEOINFOHEADER* vih = m_outType.Video()) {
            m_width = vih->bmiHeader.biWidth;
            m_height = vih->bmiHeader.biHeight;
        }
        int lowres = 0;
        // Must compare against the connected size before m_width and m_height take the target.
        // From 720 x 576, a target of 360 x 288 decodes at half size; 360 x 300 does not, since
        // 600 is more than 576.
        if (m_targetWidth > 0) {
            // Half-size decoding when the pictures are written at half size or less.
            lowres = m_targetWidth * 2 <= m_width && m_targetHeight * 2 <= m_height ? 1 : 0;
            m_width = m_targetWidth;
            m_height = m_targetHeight;
        }
        // -1 means not known yet. Both times are settled once per run, so a restart places the
        // stream afresh.
        m_base = -1;
        m_firstTime = -1;
        m_firstTimedIndex = 0;
        m_received = 0;
        m_count = 0;
        m_sequence = mpegcore::SequenceInfo();
        if (!m_in->IsConnected())
            return S_OK;
        mpegcore::QuietFfmpegLog();
        // The frame is kept between runs and freed in the destructor, while the decoder is
        // reopened for every run.
        if (!m_frame)
            m_frame = av_frame_alloc();
        if (!m_frame || m_decoder.Open(lowres) != MPEGCORE_OK)
            return E_OUTOFMEMORY;
        return S_OK;
    }
    HRESULT OnInactive() override {
        m_decoder.Close();
        m_targetWidth = m_targetHeight = 0;
        return S_OK;
    }

    HRESULT OnReceive(CBaseInputPin*, IMediaSample* sample) override {
        if (!m_decoder.IsOpen())
            return VFW_E_WRONG_STATE;
        BYTE* p = nullptr;
        if (FAILED(sample->GetPointer(&p)))
            return E_UNEXPECTED;
        LONG length = sample->GetActualDataLength();
        REFERENCE_TIME start = 0, stop = 0;
        // The first timed picture places the stream; the pictures before it count back from it.
        if (m_firstTime < 0 && SUCCEEDED(sample->GetTime(&start, &stop)) && start >= 0) {
            // m_received has not counted this sample yet, so it is the sample's zero-based index.
            m_firstTime = start;
            m_firstTimedIndex = m_received;
        }
        ++m_received;
        // Headers are parsed only until a sequence header has given a rate; a stream joined midway
        // may bring pictures before its first one.
        if (length > 0 && m_sequence.rateNum <= 0) {
            mpegcore::PictureHeader header;
            mpegcore::ParsePictureHeader(p, static_cast<size_t>(length), &m_sequence, &header);
        }
        if (length > 0)
            m_decoder.Send(p, static_cast<size_t>(length), 0); // a refused picture is skipped
        return Drain();
    }

    // Null data makes the decoder release the pictures it held back for reordering. They must go
    // out before the end of stream does, or the receiver would miss them. Drain's result is
    // ignored, so the end is passed on even after a failed delivery.
    HRESULT OnEndOfStream(CBaseInputPin*) override {
        if (m_decoder.IsOpen()) {
            m_decoder.Send(nullptr, 0, 0);
            Drain();
        }
        return m_out->DeliverEndOfStream();
    }

private:
    // Loops because one input picture may release none, one or several. Running out of pictures is
    // success; a failed delivery stops the loop and its code goes back to the caller.
    HRESULT Drain() {
        const VIDEOINFOHEADER* vih = m_outType.Video();
        if (!vih)
            return S_OK;
        int w = m_width, h = m_height;
        for (;;) {
            int64_t tag = 0;
            if (m_decoder.Receive(m_frame, &tag) != 1)
                return S_OK;
            m_buffer.resize(mpegcore::DibStride(w) * static_cast<size_t>(h));
            bool ok = m_dib.Convert(m_frame, w, h, m_buffer.data());
            // Released before the result is checked, so a failed conversion does not keep the
            // picture referenced.
            av_frame_unref(m_frame);
            if (!ok)
                continue;
            // The sequence header's rate; the container's average is only a fallback.
            int64_t num = 10000000, den = 1;
            // The picture length stays a fraction of 100 ns units: 30000/1001 pictures a second
            // gives 10010000000 / 30000.
            if (m_sequence.rateNum > 0 && m_sequence.rateDen > 0) {
                num = 10000000ll * m_sequence.rateDen;
                den = m_sequence.rateNum;
            } else if (vih->AvgTimePerFrame > 0) {
                num = vih->AvgTimePerFrame;
            } else {
                // Last resort when neither the headers nor the media type give a rate: about 29.97
                // pictures a second.
                num = 333667;
            }
            // Fixed at the first delivered picture; later sample times no longer move it. At 25
            // pictures a second, if the third sample (index 2) is the first with a time, 1000000,
            // the base is 1000000 - 2 x 400000 = 200000. A negative result becomes 0.
            if (m_base < 0)
                m_base =
                    m_firstTime >= 0 ? std::max<int64_t>(0, m_firstTime - m_firstTimedIndex * num / den) : 0;
            // Multiplying before dividing keeps rounding from adding up: at 30000/1001 picture 3
            // starts at 1001000, where three rounded steps of 333666 would give 1000998. Each stop
            // uses the formula of the next start, so the times join without gaps.
            REFERENCE_TIME start = m_base + m_count * num / den;
            REFERENCE_TIME stop = m_base + (m_count + 1) * num / den;
            ++m_count;
            HRESULT hr = m_out->DeliverBuffer(m_buffer.data(), m_buffer.size(), &start, &stop);
            if (FAILED(hr))
                return hr;
        }
    }

    class InPin final : public CBaseInputPin {
    public:
        explicit InPin(COrvaMpeg2VDec* f) : CBaseInputPin(f, u"In") {}
        HRESULT CheckMediaType(const MediaType& mt) override {
            return Mpeg2Format(mt) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
        }
    };

    class OutPin final : public CBaseOutputPin {
    public:
        explicit OutPin(COrvaMpeg2VDec* f) : CBaseOutputPin(f, u"Out"), m_owner(f) {}
        // Compares with the one type GetPreferredType offers, so nothing is accepted until the
        // input has a format. Heights are compared with their sign: a negative one, meaning
        // top-down rows, is refused because DibConverter writes bottom-up.
        HRESULT CheckMediaType(const MediaType& mt) override {
            MediaType mine;
            if (GetPreferredType(0, &mine) != S_OK)
                return VFW_E_TYPE_NOT_ACCEPTED;
            const VIDEOINFOHEADER* a = mt.Video();
            const VIDEOINFOHEADER* b = mine.Video();
            return mt.Get().majortype == MEDIATYPE_Video && mt.Get().subtype == MEDIASUBTYPE_RGB24 && a &&
                           a->bmiHeader.biWidth == b->bmiHeader.biWidth &&
                           a->bmiHeader.biHeight == b->bmiHeader.biHeight && a->bmiHeader.biBitCount == 24
                       ? S_OK
                       : VFW_E_TYPE_NOT_ACCEPTED;
        }
        HRESULT GetPreferredType(int index, MediaType* mt) override {
            if (index != 0)
                return VFW_S_NO_MORE_ITEMS;
            // This local object keeps the format block alive while f points into it.
            MediaType in = m_owner->m_in->CurrentType();
            const FFSTREAMFORMAT* f = Mpeg2Format(in);
            if (!f)
                return VFW_S_NO_MORE_ITEMS;
            VIDEOINFOHEADER vih{};
            vih.rcSource = {0, 0, f->width, f->height};
            vih.rcTarget = vih.rcSource;
            // 25/1 gives 400000. Without a rate the field stays 0, and Drain then relies on the
            // sequence header or its last resort.
            if (f->frameRateNum > 0 && f->frameRateDen > 0)
                vih.AvgTimePerFrame = static_cast<LONGLONG>(10000000) * f->frameRateDen / f->frameRateNum;
            vih.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
            vih.bmiHeader.biWidth = f->width;
            vih.bmiHeader.biHeight = f->height;
            vih.bmiHeader.biPlanes = 1;
            vih.bmiHeader.biBitCount = 24;
            vih.bmiHeader.biCompression = BI_RGB;
            // Uses padded rows: a width of 722 takes 2168 bytes a row, not 2166.
            vih.bmiHeader.biSizeImage = static_cast<DWORD>(mpegcore::DibStride(f->width) * f->height);
            *mt = MediaType::Video(MEDIASUBTYPE_RGB24, vih);
            return mt->IsValid() ? S_OK : E_OUTOFMEMORY;
        }

    private:
        COrvaMpeg2VDec* m_owner;
    };

    InPin* m_in;
    OutPin* m_out;
    MediaType m_outType;
    mpegcore::VideoDecoder m_decoder;
    AVFrame* m_frame = nullptr;
    mpegcore::DibConverter m_dib;
    std::vector<uint8_t> m_buffer;
    REFERENCE_TIME m_base = -1, m_firstTime = -1;
    int64_t m_firstTimedIndex = 0, m_received = 0;
    int64_t m_count = 0;
    mpegcore::SequenceInfo m_sequence;
    std::atomic<int> m_targetWidth{0}, m_targetHeight{0};
    int m_width = 0, m_height = 0; // of the delivered pictures
};

const com::ClassRegistration s_orva(CLSID_OrvaMpeg2VDec, &com::CreateInstance<COrvaMpeg2VDec>,
                                    "OrvaMpeg2VDec");

} // namespace

// Calling this from elsewhere also makes the linker take this object out of a static library, and
// with it the registration above.
int OrvaMpeg2VDecLinked() {
    return s_orva.Registered() ? 1 : 0;
}

} // namespace dshow
