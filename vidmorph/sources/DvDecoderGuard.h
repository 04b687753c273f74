// DvDecoderGuard: announces one DV decoder opening to the DV decoder through the shared block
// "MMappedDVDecodeDriver" (layout in medialibs/dvdriver.h). Only the creator of the mapping holds it;
// other openers retry in 50 ms steps up to their timeout.
#pragma once

#include "win32/types.h"

#include <cstdint>

class DvDecoderGuard {
public:
    DvDecoderGuard();
    ~DvDecoderGuard();
    DvDecoderGuard(const DvDecoderGuard&) = delete;
    DvDecoderGuard& operator=(const DvDecoderGuard&) = delete;

    // 0 when the block is held (already or now), -1 when it could not be taken within the timeout.
    int32_t Enter(uint32_t code, uint32_t timeoutMs);
    void Leave();

    const uint32_t* Params() const { return m_dwParams; }
    bool Held() const { return m_pView != nullptr; }

    static constexpr uint32_t kDefaultCode = 0x21012111u;

private:
    HANDLE m_hMapping = nullptr;
    void* m_pView = nullptr;
    uint32_t m_dwParams[9];
};
