// A minimal reader callback for the supported-sound check: it only wakes the check when the reader
// opened or closed the file. One process-wide instance, used by one check at a time.
#pragma once

#include "wmf/wmsdk.h"

#include <atomic>

class CReaderStatusCallback : public IWMReaderCallback {
public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    ULONG AddRef() override;
    ULONG Release() override;
    HRESULT OnStatus(WMT_STATUS status, HRESULT hr, WMT_ATTR_DATATYPE type, BYTE* value,
                     void* context) override;
    HRESULT OnSample(DWORD output, QWORD sampleTime, QWORD sampleDuration, DWORD flags, INSSBuffer* sample,
                     void* context) override;

    HANDLE m_hEvent = nullptr;
    // Set before the event for WMT_OPENED and WMT_CLOSED, so that the check can tell its own wake-ups.
    std::atomic<int> m_nOpened{0};
    std::atomic<int> m_nClosed{0};
};
