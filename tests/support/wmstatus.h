// Collects what an IWMStatusCallback is told (the indexer's reports), for the Windows Media tests.
#pragma once

#include "wmf/wmsdk.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace vmtest {

// Lives on the test's stack: AddRef and Release count nothing.
class StatusCollector : public IWMStatusCallback {
public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv)
            return E_POINTER;
        *ppv = riid == IID_IUnknown || riid == IID_IWMStatusCallback ? this : nullptr;
        return *ppv ? S_OK : E_NOINTERFACE;
    }
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    HRESULT OnStatus(WMT_STATUS status, HRESULT hr, WMT_ATTR_DATATYPE, BYTE*, void* context) override {
        std::lock_guard<std::mutex> lock(m_lock);
        m_statuses.push_back(status);
        m_contexts.push_back(context);
        m_thread = std::this_thread::get_id();
        if (status == WMT_CLOSED) {
            m_closed = true;
            m_result = hr;
            m_cv.notify_all();
        }
        return S_OK;
    }

    // The result WMT_CLOSED came with; fails the test (E_FAIL) when it does not come in 30 s.
    HRESULT WaitClosed() {
        std::unique_lock<std::mutex> lock(m_lock);
        EXPECT_TRUE(m_cv.wait_for(lock, std::chrono::seconds(30), [&] { return m_closed; }))
            << "no WMT_CLOSED";
        return m_closed ? m_result : E_FAIL;
    }
    std::vector<WMT_STATUS> Statuses() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_statuses;
    }
    std::vector<void*> Contexts() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_contexts;
    }
    // The thread of the last report.
    std::thread::id Thread() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_thread;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_cv;
    bool m_closed = false;
    HRESULT m_result = E_FAIL;
    std::vector<WMT_STATUS> m_statuses;
    std::vector<void*> m_contexts;
    std::thread::id m_thread;
};

} // namespace vmtest
