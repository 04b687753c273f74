// DvDecoderGuard: the exclusive create of the shared block, its words, and the release.
#include "sources/DvDecoderGuard.h"

#include "medialibs/dvdriver.h"
#include "win32/mapping.h"
#include "win32/thread.h"

// Uses a named file mapping as a lock: Enter creates and maps it, then publishes the nine words,
// and Leave or the destructor gives it up.
DvDecoderGuard::DvDecoderGuard() {
    for (uint32_t& w : m_dwParams)
        w = 0;
    m_dwParams[8] = kDefaultCode;
}

DvDecoderGuard::~DvDecoderGuard() {
    Leave();
}

int32_t DvDecoderGuard::Enter(uint32_t code, uint32_t timeoutMs) {
    // A repeated Enter while held ignores the new code.
    if (m_pView)
        return 0;
    // Rounds up: 120 ms gives 3 attempts with 2 sleeps between them; 0 gives none, so Enter fails.
    const uint32_t attempts = (timeoutMs + 49) / 50;
    HANDLE mapping = nullptr;
    for (uint32_t i = 0; i < attempts; ++i) {
        mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                     sizeof(DvDecodeDriverBlock), DVDECODEDRIVER_MAPPING_NAME);
        // Creating an existing name also returns a valid handle; only the last error tells the two
        // apart.
        if (mapping && GetLastError() != ERROR_ALREADY_EXISTS)
            break;
        // Keeping this handle would hold the name alive after its owner leaves.
        if (mapping)
            CloseHandle(mapping);
        mapping = nullptr;
        if (i + 1 < attempts)
            Sleep(50);
    }
    if (!mapping)
        return -1;
    void* view = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0);
    if (!view) {
        CloseHandle(mapping);
        return -1;
    }
    m_hMapping = mapping;
    m_pView = view;
    m_dwParams[8] = code;
    medialibs::DvDriverPublish(view, m_dwParams);
    return 0;
}

void DvDecoderGuard::Leave() {
    if (m_pView) {
        UnmapViewOfFile(m_pView);
        m_pView = nullptr;
    }
    if (m_hMapping) {
        CloseHandle(m_hMapping);
        m_hMapping = nullptr;
    }
}
