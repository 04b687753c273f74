/*
 * Builds three filters that form a sound chain: one stamps pushed PCM blocks with times, one packs
 * them into G.726 code words, and one passes received bytes to a callback. A format or bit-depth
 * setting is accepted only while its filter is stopped, and a live output connection is then
 * remade so that both ends agree on the type. Going active resets the running counters and the
 * codec, so each run's times start at zero. Both producing filters derive times from a running
 * total instead of adding up durations, so rounding does not build up and each block starts where
 * the previous one stopped.
 */
#include "dshow/g726filters.h"

#include "dshow/builtin.h"
#include "dshow/filterbase.h"
#include "dshow/g726codec.h"

#include <new>

namespace dshow {

namespace {

// REFERENCE_TIME counts units of 100 ns.
constexpr REFERENCE_TIME kUnitsPerSecond = 10000000;

// The block alignment must be set before the byte rate, which is computed from it: 8000 Hz mono
// gives 2 and 16000, stereo gives 4 and 32000.
WAVEFORMATEX PcmFormat(DWORD rate, WORD channels) {
    WAVEFORMATEX w{};
    w.wFormatTag = WAVE_FORMAT_PCM;
    w.nChannels = channels;
    w.nSamplesPerSec = rate;
    w.wBitsPerSample = 16;
    w.nBlockAlign = static_cast<WORD>(channels * 2);
    w.nAvgBytesPerSec = rate * w.nBlockAlign;
    return w;
}

// Also false when the type carries no wave format, so callers may dereference Wave() once this has
// returned true.
bool IsPcm16(const MediaType& mt) {
    const WAVEFORMATEX* w = mt.Wave();
    return mt.Get().majortype == MEDIATYPE_Audio && mt.Get().subtype == MEDIASUBTYPE_PCM && w &&
           w->wFormatTag == WAVE_FORMAT_PCM && w->wBitsPerSample == 16;
}

// Makes an output pin's connection again with the pin's current preferred type. When the peer
// refuses it, `restore` puts the old settings back and the old connection is made again.
template <class Restore> HRESULT Reconnect(CBaseOutputPin* pin, Restore restore) {
    IPin* peer = nullptr;
    // Without a connection there is nothing to renegotiate; the new settings stand and apply at
    // the next connect.
    if (pin->ConnectedTo(&peer) != S_OK)
        return S_OK;
    // Each end holds its own connection state, so both are disconnected before connecting again.
    // The reference from ConnectedTo keeps the peer alive until the Release below.
    pin->Disconnect();
    peer->Disconnect();
    HRESULT hr = pin->Connect(peer, nullptr);
    // The settings must be restored before the second Connect, because the pin reads them when it
    // proposes and checks types. The caller gets VFW_E_TYPE_NOT_ACCEPTED whatever the first error
    // was.
    if (FAILED(hr)) {
        restore();
        pin->Connect(peer, nullptr);
        hr = VFW_E_TYPE_NOT_ACCEPTED;
    }
    peer->Release();
    return hr;
}

// ---- PCM source ----

class CPcmOutSource final
    : public com::Extends<CBaseFilter, com::Implements<IPcmOutDelivery, IID_IPcmOutDelivery>,
                          com::Implements<IPcmOutFormat, IID_IPcmOutFormat>> {
public:
    CPcmOutSource() : Extends(CLSID_PcmOutSource), m_pin(new OutPin(this)) { AddPin(m_pin); }

    HRESULT OnActive() override {
        m_samplesSent = 0;
        // Deliveries use these copies: they must not take the state lock that Stop holds while
        // waiting for a delivery.
        m_connected = m_pin->IsConnected();
        m_blockAlign = static_cast<WORD>(m_channels * 2);
        m_activeRate = m_rate;
        return S_OK;
    }

    HRESULT DeliverBlock(BYTE* data, LONG count) override {
        // A null pointer is accepted only together with a zero count.
        if (count < 0 || (!data && count > 0))
            return E_INVALIDARG;
        // Serializes deliveries, so the running frame total and the order of blocks stay
        // consistent when several threads push.
        std::lock_guard<std::mutex> lock(m_streamLock);
        if (State() == State_Stopped)
            return VFW_E_WRONG_STATE;
        if (!m_connected)
            return VFW_E_NOT_CONNECTED;
        // A frame is one sample for every channel. For 8000 Hz mono, 320 bytes are 160 frames, so
        // the first block runs from 0 to 160 * 10000000 / 8000 = 200000 units, or 20 ms.
        LONGLONG frames = count / m_blockAlign;
        DWORD rate = m_activeRate;
        REFERENCE_TIME start = m_samplesSent * kUnitsPerSecond / rate;
        REFERENCE_TIME stop = (m_samplesSent + frames) * kUnitsPerSecond / rate;
        // Advanced before the delivery, so a block that fails downstream still takes up its time
        // and later blocks keep their place.
        m_samplesSent += frames;
        return m_pin->DeliverBuffer(data, static_cast<size_t>(count), &start, &stop);
    }

    HRESULT SetFormat(DWORD sampleRate, WORD channels, WORD kbps) override {
        if (sampleRate == 0 || sampleRate > 384000 || channels == 0 || channels > 8)
            return E_INVALIDARG;
        // Held through the reconnection, so GetFormat cannot see new values that may still be
        // rolled back.
        std::lock_guard<std::recursive_mutex> lock(m_stateLock);
        if (State() != State_Stopped)
            return VFW_E_NOT_STOPPED;
        DWORD oldRate = m_rate;
        WORD oldChannels = m_channels, oldKbps = m_kbps;
        m_rate = sampleRate;
        m_channels = channels;
        m_kbps = kbps;
        return Reconnect(m_pin, [&] {
            m_rate = oldRate;
            m_channels = oldChannels;
            m_kbps = oldKbps;
        });
    }

    HRESULT GetFormat(DWORD* sampleRate, WORD* channels, WORD* kbps) override {
        if (!sampleRate || !channels || !kbps)
            return E_POINTER;
        std::lock_guard<std::recursive_mutex> lock(m_stateLock);
        *sampleRate = m_rate;
        *channels = m_channels;
        *kbps = m_kbps;
        return S_OK;
    }

private:
    class OutPin final : public CBaseOutputPin {
    public:
        explicit OutPin(CPcmOutSource* f) : CBaseOutputPin(f, u"Output"), m_source(f) {}
        // Accepts exactly the current rate and channel count, which is why SetFormat has to remake
        // an existing connection.
        HRESULT CheckMediaType(const MediaType& mt) override {
            const WAVEFORMATEX* w = mt.Wave();
            return IsPcm16(mt) && w->nSamplesPerSec == m_source->m_rate &&
                           w->nChannels == m_source->m_channels
                       ? S_OK
                       : VFW_E_TYPE_NOT_ACCEPTED;
        }
        // Offers a single type, built from the current settings at each call; Reconnect relies on
        // this to propose the new format.
        HRESULT GetPreferredType(int index, MediaType* mt) override {
            if (index != 0)
                return VFW_S_NO_MORE_ITEMS;
            *mt = MediaType::Audio(MEDIASUBTYPE_PCM, PcmFormat(m_source->m_rate, m_source->m_channels));
            return mt->IsValid() ? S_OK : E_OUTOFMEMORY;
        }

    private:
        CPcmOutSource* m_source;
    };

    OutPin* m_pin;
    // With these defaults the pin offers 8000 Hz mono, which the encoder's input accepts without a
    // SetFormat call.
    DWORD m_rate = 8000;
    WORD m_channels = 1;
    // Only stored and handed back by GetFormat; it affects neither the PCM type nor the timing.
    WORD m_kbps = 16;
    // Counts frames, not single channel values, since the last activation.
    LONGLONG m_samplesSent = 0;
    bool m_connected = false;
    WORD m_blockAlign = 2;
    DWORD m_activeRate = 8000;
};

// ---- G.726 encoder ----

class CG726EncoderFilter final
    : public com::Extends<CBaseFilter, com::Implements<IG726EncoderConfig, IID_IG726EncoderConfig>> {
public:
    CG726EncoderFilter() : Extends(CLSID_G726EncoderFilter), m_in(new InPin(this)), m_out(new OutPin(this)) {
        AddPin(m_in);
        AddPin(m_out);
    }

    HRESULT GetChannels(int* channels) override {
        if (!channels)
            return E_POINTER;
        *channels = 1;
        return S_OK;
    }
    HRESULT SetChannels(int channels) override { return channels == 1 ? S_OK : E_INVALIDARG; }
    HRESULT GetBitsPerSample(int* bits) override {
        if (!bits)
            return E_POINTER;
        *bits = m_bits;
        return S_OK;
    }
    // The codec is not touched here; it takes the new value from OnActive. An unchanged value
    // leaves the connection alone.
    HRESULT SetBitsPerSample(int bits) override {
        if (bits < 2 || bits > 4)
            return E_INVALIDARG;
        std::lock_guard<std::recursive_mutex> lock(m_stateLock);
        if (State() != State_Stopped)
            return VFW_E_NOT_STOPPED;
        int old = m_bits;
        m_bits = bits;
        return old == bits ? S_OK : Reconnect(m_out, [&] { m_bits = old; });
    }

    HRESULT OnActive() override {
        // Drops the predictor state and any pending bits of the previous run, and must come before
        // the first sample is encoded.
        m_codec.Reset(m_bits);
        m_hasOddByte = false;
        m_bytesOut = 0;
        return S_OK;
    }

    HRESULT OnReceive(CBaseInputPin*, IMediaSample* sample) override {
        BYTE* p = nullptr;
        if (FAILED(sample->GetPointer(&p)))
            return E_POINTER;
        LONG length = sample->GetActualDataLength();
        m_pcm.clear();
        LONG pos = 0;
        // A sample split between two blocks is joined from its two halves.
        if (m_hasOddByte && length > 0) {
            // PCM bytes are little-endian, so the held byte is the low half: 0x34 followed by 0x12
            // gives 0x1234.
            m_pcm.push_back(static_cast<int16_t>(m_oddByte | (p[0] << 8)));
            pos = 1;
            m_hasOddByte = false;
        }
        // Stops before an unpaired last byte. With 5 bytes and none held over, pairs are read at 0
        // and 2, and byte 4 is kept for the next block.
        for (; pos + 1 < length; pos += 2)
            m_pcm.push_back(static_cast<int16_t>(p[pos] | (p[pos + 1] << 8)));
        if (pos < length) {
            m_oddByte = p[pos];
            m_hasOddByte = true;
        }
        m_bytes.clear();
        // Encode appends to a vector, which can throw when memory runs out; the exception is
        // turned into an HRESULT at this boundary.
        try {
            m_codec.Encode(m_pcm.data(), m_pcm.size(), m_bytes);
        } catch (...) {
            return E_OUTOFMEMORY;
        }
        return DeliverBytes();
    }

    // The last bits must go out before the end-of-stream notice. At 3 bits, three samples make 9
    // bits: one byte is complete and the ninth bit leaves here, padded with seven zeros. The
    // notice is forwarded even if that delivery fails.
    HRESULT OnEndOfStream(CBaseInputPin*) override {
        m_bytes.clear();
        try {
            m_codec.Flush(m_bytes);
        } catch (...) {
            return E_OUTOFMEMORY;
        }
        DeliverBytes();
        return m_out->DeliverEndOfStream();
    }

private:
    HRESULT DeliverBytes() {
        if (m_bytes.empty())
            return S_OK; // code words still incomplete: nothing to pass on yet
        // Times follow the encoded stream: bits / (bits per sample) samples at 8000 Hz.
        const LONGLONG bitsPerSecond = 8000LL * m_bits;
        // 80 bytes at 4 bits per sample are 640 bits at 32000 bit/s, so the first block stops at
        // 200000 units, matching the 160 samples it encodes. Counting bytes keeps this right at 3
        // bits, where a block's code words need not end on a byte boundary.
        REFERENCE_TIME start = m_bytesOut * 8 * kUnitsPerSecond / bitsPerSecond;
        m_bytesOut += static_cast<LONGLONG>(m_bytes.size());
        REFERENCE_TIME stop = m_bytesOut * 8 * kUnitsPerSecond / bitsPerSecond;
        return m_out->DeliverBuffer(m_bytes.data(), m_bytes.size(), &start, &stop);
    }

    class InPin final : public CBaseInputPin {
    public:
        explicit InPin(CG726EncoderFilter* f) : CBaseInputPin(f, u"XForm In") {}
        HRESULT CheckMediaType(const MediaType& mt) override {
            const WAVEFORMATEX* w = mt.Wave();
            return IsPcm16(mt) && w->nSamplesPerSec == 8000 && w->nChannels == 1 ? S_OK
                                                                                 : VFW_E_TYPE_NOT_ACCEPTED;
        }
    };

    class OutPin final : public CBaseOutputPin {
    public:
        explicit OutPin(CG726EncoderFilter* f) : CBaseOutputPin(f, u"XForm Out"), m_encoder(f) {}
        // Comparing the bit depth ties the connection to m_bits, so SetBitsPerSample must
        // reconnect after changing it.
        HRESULT CheckMediaType(const MediaType& mt) override {
            const WAVEFORMATEX* w = mt.Wave();
            return mt.Get().majortype == MEDIATYPE_Audio && mt.Get().subtype == MEDIASUBTYPE_G726 && w &&
                           w->wFormatTag == WAVE_FORMAT_G726_ADPCM && w->wBitsPerSample == m_encoder->m_bits
                       ? S_OK
                       : VFW_E_TYPE_NOT_ACCEPTED;
        }
        HRESULT GetPreferredType(int index, MediaType* mt) override {
            if (index != 0)
                return VFW_S_NO_MORE_ITEMS;
            WAVEFORMATEX w{};
            w.wFormatTag = WAVE_FORMAT_G726_ADPCM;
            w.nChannels = 1;
            w.nSamplesPerSec = 8000;
            w.wBitsPerSample = static_cast<WORD>(m_encoder->m_bits);
            // 8000 samples of m_bits bits, divided by 8: 4 bits give 4000 bytes per second.
            w.nAvgBytesPerSec = 1000u * m_encoder->m_bits;
            w.nBlockAlign = 1;
            *mt = MediaType::Audio(MEDIASUBTYPE_G726, w);
            return mt->IsValid() ? S_OK : E_OUTOFMEMORY;
        }

    private:
        CG726EncoderFilter* m_encoder;
    };

    InPin* m_in;
    OutPin* m_out;
    int m_bits = 4;
    G726Encoder m_codec;
    // This buffer and m_bytes are cleared for each block but kept as members, so their storage can
    // be reused.
    std::vector<int16_t> m_pcm;
    std::vector<uint8_t> m_bytes;
    bool m_hasOddByte = false;
    // Low byte of a split sample; meaningful only while m_hasOddByte is set.
    BYTE m_oddByte = 0;
    // Encoded bytes since activation, the base for the output times.
    LONGLONG m_bytesOut = 0;
};

// ---- dump sink ----

class CDumpSink final
    : public com::Extends<CBaseFilter, com::Implements<IDumpG726Callback, IID_IDumpG726Callback>> {
public:
    CDumpSink() : Extends(CLSID_DumpG726) { AddPin(new InPin(this)); }

    HRESULT SetCallback(DumpG726Callback callback) override {
        m_callback = callback;
        return S_OK;
    }

    HRESULT OnReceive(CBaseInputPin*, IMediaSample* sample) override {
        // Loaded once, so the null test and the call use the same pointer even if SetCallback runs
        // in between. A delivery already past this point finishes with the callback it read.
        DumpG726Callback cb = m_callback.load();
        if (!cb)
            return S_OK;
        BYTE* p = nullptr;
        if (FAILED(sample->GetPointer(&p)))
            return E_POINTER;
        LONG length = sample->GetActualDataLength();
        // A negative length is clamped to 0, since the unsigned conversion would make it a huge
        // count. The callback's return value is ignored.
        cb(p, static_cast<unsigned long>(length > 0 ? length : 0));
        return S_OK;
    }

private:
    class InPin final : public CBaseInputPin {
    public:
        explicit InPin(CDumpSink* f) : CBaseInputPin(f, u"Input") {}
        // Any audio type connects, encoded or PCM, because the bytes are passed on uninterpreted.
        HRESULT CheckMediaType(const MediaType& mt) override {
            return mt.Get().majortype == MEDIATYPE_Audio ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
        }
    };

    // Atomic because it may be set on one thread while another delivers; no lock is taken here.
    std::atomic<DumpG726Callback> m_callback{nullptr};
};

} // namespace

// The filter classes are local to this source file, so these three functions are how other code
// obtains them, through the interface named by riid.
HRESULT CreatePcmSource(REFIID riid, void** ppv) {
    return com::CreateInstance<CPcmOutSource>(nullptr, riid, ppv);
}
HRESULT CreateG726EncoderFilter(REFIID riid, void** ppv) {
    return com::CreateInstance<CG726EncoderFilter>(nullptr, riid, ppv);
}
HRESULT CreateDumpSink(REFIID riid, void** ppv) {
    return com::CreateInstance<CDumpSink>(nullptr, riid, ppv);
}

} // namespace dshow
