// Sample buffers (INSSBuffer) made by the writer's AllocateSample, and by the layer itself.
#pragma once

#include "com/object.h"
#include "wmf/internal.h"

#include <memory>
#include <mutex>
#include <utility>

namespace wmf {

// Answered by our own buffers only: lets the writer keep a reference instead of copying.
VM_DEFINE_GUID(IID_VmSampleBuffer, 0x5E1B7C30, 0x6A0F, 0x4C1D, 0x9A, 0x51, 0x3F, 0x0C, 0x21, 0x7E, 0x44,
               0x10);

// Work that fills a buffer's bytes the first time they are asked for: a decoded picture that is
// converted only if someone reads it, and on the thread that reads it.
class DeferredFill {
public:
    virtual ~DeferredFill() = default;
    virtual void Fill(BYTE* data, DWORD size) = 0;
};

class SampleBuffer final
    : public com::Object<com::Implements<INSSBuffer, IID_INSSBuffer, IID_VmSampleBuffer>> {
public:
    // A buffer of `size` bytes whose length is `size`; null when the memory cannot be had.
    static SampleBuffer* Create(DWORD size);

    HRESULT GetLength(DWORD* pdwLength) override;
    HRESULT SetLength(DWORD dwLength) override;
    HRESULT GetMaxLength(DWORD* pdwLength) override;
    HRESULT GetBuffer(BYTE** ppdwBuffer) override;
    HRESULT GetBufferAndLength(BYTE** ppdwBuffer, DWORD* pdwLength) override;

    // The bytes, filled first when the buffer was made with a deferred fill.
    BYTE* Data() {
        Ensure();
        return m_data.get();
    }
    DWORD Length() const { return m_length; }
    // Gives the buffer work that fills it on first access. Only before the buffer is shared.
    void Defer(std::unique_ptr<DeferredFill> fill) {
        m_fill = std::move(fill);
        m_deferred = m_fill != nullptr;
    }

private:
    SampleBuffer(std::unique_ptr<BYTE[]> data, DWORD size)
        : m_data(std::move(data)), m_max(size), m_length(size) {}
    void Ensure() {
        if (m_deferred)
            std::call_once(m_once, [this] { std::exchange(m_fill, nullptr)->Fill(m_data.get(), m_max); });
    }

    std::unique_ptr<BYTE[]> m_data;
    std::unique_ptr<DeferredFill> m_fill;
    std::once_flag m_once;
    bool m_deferred = false;
    DWORD m_max;
    DWORD m_length;
};

// Our own buffer behind a caller's sample: the same object with a reference added, or a copy of a
// foreign buffer's bytes. Null with *hr set on failure.
SampleBuffer* TakeSample(INSSBuffer* sample, HRESULT* hr);

} // namespace wmf
