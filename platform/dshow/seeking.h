// The part of IMediaSeeking every seeking object of this library shares: media time (100 ns units)
// as the only time format, normal rate only, no preroll. A class lists
// com::Implements<CMediaTimeSeeking, IID_IMediaSeeking> and writes capabilities and positions.
#pragma once

#include "dshow/dshow.h"

namespace dshow {

class CMediaTimeSeeking : public IMediaSeeking {
public:
    // Keeps the capabilities GetCapabilities reports: S_OK for all, S_FALSE for some, E_FAIL for none.
    HRESULT CheckCapabilities(DWORD* caps) override;
    HRESULT IsFormatSupported(const GUID* format) override;
    HRESULT QueryPreferredFormat(GUID* format) override;
    HRESULT GetTimeFormat(GUID* format) override;
    HRESULT IsUsingTimeFormat(const GUID* format) override;
    // Media time or the null format (meaning the same); refused when TimeFormatChangeable fails.
    HRESULT SetTimeFormat(const GUID* format) override;
    // Between media time and itself only (null and the null format mean media time).
    HRESULT ConvertTimeFormat(LONGLONG* target, const GUID* targetFormat, LONGLONG source,
                              const GUID* sourceFormat) override;
    HRESULT SetRate(double rate) override;
    HRESULT GetRate(double* rate) override;
    HRESULT GetPreroll(LONGLONG* preroll) override;

protected:
    ~CMediaTimeSeeking() = default;
    // S_OK when the time format may be set now, else the error SetTimeFormat returns.
    virtual HRESULT TimeFormatChangeable() { return S_OK; }
};

} // namespace dshow
