// Status callback used while the output file is indexed: sets the event its context points to when
// the indexer reports WMT_CLOSED and keeps the first failure the indexer reported, so that a file the
// indexer could not finish is never taken for a finished one. Lives on the worker's stack, so it counts
// no references.
#pragma once

#include "wmf/wmsdk.h"

#include <atomic>

class CIndexStatusCallback : public IWMStatusCallback {
public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    // context: address of the event handle to set.
    HRESULT OnStatus(WMT_STATUS status, HRESULT hr, WMT_ATTR_DATATYPE type, BYTE* value,
                     void* context) override;
    // S_OK, or the first failing result the indexer reported; read after WMT_CLOSED.
    HRESULT Result() const { return m_result.load(); }

private:
    std::atomic<HRESULT> m_result{S_OK};
};
