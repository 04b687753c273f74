// The indexer on an ASF file: header objects, the data packet walk and the Simple Index written
// behind the data object, through the indexer object and its status callback as the engine uses it.
#include "wmf/wmsdk.h"
#include "fuzz_file.h"
#include <condition_variable>
#include <mutex>

namespace {

class Waiter final : public IWMStatusCallback {
public:
    HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    HRESULT OnStatus(WMT_STATUS status, HRESULT, WMT_ATTR_DATATYPE, BYTE*, void*) override {
        if (status == WMT_CLOSED) {
            std::lock_guard<std::mutex> lock(m_lock);
            m_closed = true;
            m_cv.notify_all();
        }
        return S_OK;
    }
    void Wait() {
        std::unique_lock<std::mutex> lock(m_lock);
        m_cv.wait(lock, [this] { return m_closed; });
    }

private:
    std::mutex m_lock;
    std::condition_variable m_cv;
    bool m_closed = false;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20))
        return 0;
    static fuzz::ScratchCleaner cleaner;
    const std::string path = fuzz::WriteFile("input.wmv", data, size);
    const std::u16string url(path.begin(), path.end());
    IWMIndexer* indexer = nullptr;
    if (WMCreateIndexer(&indexer) != S_OK)
        abort();
    Waiter waiter;
    if (indexer->StartIndexing(url.c_str(), &waiter, nullptr) == S_OK)
        waiter.Wait();
    indexer->Release();
    return 0;
}
