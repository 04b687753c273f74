/*
 * Latches a failing status before it signals the event, so a thread woken by WMT_CLOSED can read
 * that failure.
 */
#include "job/CIndexStatusCallback.h"

#include "win32/sync.h"

HRESULT CIndexStatusCallback::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv)
        return E_POINTER;
    if (riid == IID_IWMStatusCallback) {
        *ppv = static_cast<IWMStatusCallback*>(this);
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

HRESULT CIndexStatusCallback::OnStatus(WMT_STATUS status, HRESULT hr, WMT_ATTR_DATATYPE, BYTE*,
                                       void* context) {
    // The exchange succeeds only while m_result is still S_OK, so a later failure cannot replace
    // the first.
    HRESULT none = S_OK;
    if (FAILED(hr))
        m_result.compare_exchange_strong(none, hr);
    if (status == WMT_CLOSED && context)
        SetEvent(*static_cast<HANDLE*>(context));
    return S_OK;
}
