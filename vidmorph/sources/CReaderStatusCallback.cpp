/*
 * Turns the reader's open and close notices into flags and an event signal; other statuses and
 * samples are accepted and dropped.
 */
#include "sources/CReaderStatusCallback.h"

#include "win32/sync.h"

HRESULT CReaderStatusCallback::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv)
        return E_POINTER;
    if (riid == IID_IWMReaderCallback) {
        *ppv = static_cast<IWMReaderCallback*>(this);
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

// References are not counted and Release never deletes, so the object must outlive any reader
// using it.
ULONG CReaderStatusCallback::AddRef() {
    return 1;
}

ULONG CReaderStatusCallback::Release() {
    return 1;
}

HRESULT CReaderStatusCallback::OnStatus(WMT_STATUS status, HRESULT, WMT_ATTR_DATATYPE, BYTE*, void*) {
    if (status == WMT_OPENED || status == WMT_CLOSED) {
        (status == WMT_OPENED ? m_nOpened : m_nClosed) = 1;
        // Without an event, the flag alone records the change.
        if (m_hEvent)
            SetEvent(m_hEvent);
    }
    return S_OK;
}

HRESULT CReaderStatusCallback::OnSample(DWORD, QWORD, QWORD, DWORD, INSSBuffer*, void*) {
    return S_OK;
}
