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

HRESULT CIndexStatusCallback::OnStatus(WMT_STATUS status, HRESULT, WMT_ATTR_DATATYPE, BYTE*, void* context) {
    if (status == WMT_CLOSED && context)
        SetEvent(*static_cast<HANDLE*>(context));
    return S_OK;
}
