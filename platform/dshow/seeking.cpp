/*
 * Answers the format, rate and preroll questions of IMediaSeeking from constants, without keeping
 * any state. What varies between seeking objects comes through two virtual calls: GetCapabilities
 * feeds CheckCapabilities, and TimeFormatChangeable can veto SetTimeFormat.
 */
#include "dshow/seeking.h"

namespace dshow {

namespace {
// A null pointer and TIME_FORMAT_NONE both pass here, while IsFormatSupported answers E_POINTER
// and S_FALSE for them.
bool IsMediaTime(const GUID* format) {
    return !format || *format == TIME_FORMAT_MEDIA_TIME || *format == TIME_FORMAT_NONE;
}
} // namespace

HRESULT CMediaTimeSeeking::CheckCapabilities(DWORD* caps) {
    if (!caps)
        return E_POINTER;
    // Starts at zero so that a GetCapabilities that fails without writing counts as no
    // capabilities.
    DWORD have = 0;
    GetCapabilities(&have);
    DWORD want = *caps;
    *caps &= have;
    // Asking for 5 when 4 is available leaves 4 and gives S_FALSE. Asking for 0 gives S_OK, since
    // nothing is missing.
    return *caps == want ? S_OK : (*caps ? S_FALSE : E_FAIL);
}

HRESULT CMediaTimeSeeking::IsFormatSupported(const GUID* format) {
    if (!format)
        return E_POINTER;
    return *format == TIME_FORMAT_MEDIA_TIME ? S_OK : S_FALSE;
}

HRESULT CMediaTimeSeeking::QueryPreferredFormat(GUID* format) {
    if (!format)
        return E_POINTER;
    *format = TIME_FORMAT_MEDIA_TIME;
    return S_OK;
}

HRESULT CMediaTimeSeeking::GetTimeFormat(GUID* format) {
    return QueryPreferredFormat(format);
}

HRESULT CMediaTimeSeeking::IsUsingTimeFormat(const GUID* format) {
    return IsFormatSupported(format);
}

HRESULT CMediaTimeSeeking::SetTimeFormat(const GUID* format) {
    if (!format)
        return E_POINTER;
    // Asked before the format is looked at, so a refusal wins over E_INVALIDARG.
    HRESULT hr = TimeFormatChangeable();
    if (FAILED(hr))
        return hr;
    return IsMediaTime(format) ? S_OK : E_INVALIDARG;
}

HRESULT CMediaTimeSeeking::ConvertTimeFormat(LONGLONG* target, const GUID* targetFormat, LONGLONG source,
                                             const GUID* sourceFormat) {
    if (!target)
        return E_POINTER;
    if (!IsMediaTime(targetFormat) || !IsMediaTime(sourceFormat))
        return E_INVALIDARG;
    *target = source;
    return S_OK;
}

HRESULT CMediaTimeSeeking::SetRate(double rate) {
    return rate == 1.0 ? S_OK : E_INVALIDARG;
}

HRESULT CMediaTimeSeeking::GetRate(double* rate) {
    if (!rate)
        return E_POINTER;
    *rate = 1.0;
    return S_OK;
}

HRESULT CMediaTimeSeeking::GetPreroll(LONGLONG* preroll) {
    if (!preroll)
        return E_POINTER;
    *preroll = 0;
    return S_OK;
}

} // namespace dshow
