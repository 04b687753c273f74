/*
 * Allocates sample memory, guards its length, and turns a caller's sample into a buffer the layer
 * can hold. The accessors reach the bytes through Data(), so a pending deferred fill runs before a
 * pointer is handed out. TakeSample shares an own buffer by reference and copies a foreign one.
 */
#include "wmf/buffer.h"

namespace wmf {

SampleBuffer* SampleBuffer::Create(DWORD size) {
    // A size of 0 still allocates one byte, so Data() is non-null while both lengths stay 0.
    std::unique_ptr<BYTE[]> data(new (std::nothrow) BYTE[size ? size : 1]);
    if (!data)
        return nullptr;
    return new (std::nothrow) SampleBuffer(std::move(data), size);
}

HRESULT SampleBuffer::GetLength(DWORD* p) {
    if (!p)
        return E_POINTER;
    *p = m_length;
    return S_OK;
}

HRESULT SampleBuffer::SetLength(DWORD length) {
    // Keeps m_length within the allocation; a refused length leaves the old one in place.
    if (length > m_max)
        return E_INVALIDARG;
    m_length = length;
    return S_OK;
}

HRESULT SampleBuffer::GetMaxLength(DWORD* p) {
    if (!p)
        return E_POINTER;
    *p = m_max;
    return S_OK;
}

HRESULT SampleBuffer::GetBuffer(BYTE** p) {
    if (!p)
        return E_POINTER;
    *p = Data();
    return S_OK;
}

HRESULT SampleBuffer::GetBufferAndLength(BYTE** p, DWORD* length) {
    if (!p || !length)
        return E_POINTER;
    *p = Data();
    *length = m_length;
    return S_OK;
}

SampleBuffer* TakeSample(INSSBuffer* sample, HRESULT* hr) {
    if (!sample) {
        *hr = E_POINTER;
        return nullptr;
    }
    void* own = nullptr;
    if (SUCCEEDED(sample->QueryInterface(IID_VmSampleBuffer, &own))) {
        *hr = S_OK;
        // The void pointer stands for an INSSBuffer, so it must pass through that type before the
        // downcast. The reference the query added goes to the caller.
        SampleBuffer* buffer = static_cast<SampleBuffer*>(static_cast<INSSBuffer*>(own));
        buffer->Data(); // a deferred fill runs here, on the caller's thread, not on an encoder's
        return buffer;
    }
    BYTE* data = nullptr;
    DWORD length = 0;
    *hr = sample->GetBufferAndLength(&data, &length);
    if (FAILED(*hr))
        return nullptr;
    if (length && !data) {
        *hr = E_POINTER;
        return nullptr;
    }
    SampleBuffer* copy = SampleBuffer::Create(length);
    if (!copy) {
        *hr = E_OUTOFMEMORY;
        return nullptr;
    }
    if (length)
        std::memcpy(copy->Data(), data, length);
    return copy;
}

} // namespace wmf
