/*
 * Forwards the host's calls to one reference-counted CConvertJob and returns its results as
 * int32_t codes. Either create call attaches a new job, and another create is refused until Delete
 * detaches it; the remaining calls return CNV_E_NO_CONVERSION while no job is attached. Delete
 * ends the job and drops this object's reference, while a worker that is still running holds one
 * of its own.
 */
#include "Vidmorph.h"

#include "job/CConvertJob.h"

#include <new>

namespace {

// No exception leaves the engine: one thrown by the job (an allocation that failed, most likely) is
// reported as an allocation failure.
template <class Call> int32_t Guarded(Call&& call) {
    try {
        return call();
    } catch (...) {
        return static_cast<int32_t>(CNV_E_ALLOCATION);
    }
}

} // namespace

CVidmorph::CVidmorph() : m_pJob(nullptr) {}

CVidmorph::~CVidmorph() {
    if (m_pJob) {
        // Delete comes first because it waits for the worker and clears the host's callback;
        // Release alone does neither.
        m_pJob->Delete();
        m_pJob->Release();
        m_pJob = nullptr;
    }
}

int32_t CVidmorph::Create(_CNV_InputFile* inputs, _CNV_OutputFile output, char* regKey, unsigned long count) {
    if (m_pJob)
        return static_cast<int32_t>(CNV_E_ALREADY_CREATED);
    m_pJob = new (std::nothrow) CConvertJob();
    if (!m_pJob)
        return static_cast<int32_t>(CNV_E_ALLOCATION);
    // A job whose validation failed stays attached until Delete.
    return Guarded([&] { return m_pJob->Create(inputs, &output, regKey, static_cast<uint32_t>(count)); });
}

int32_t CVidmorph::CreateWithAudio(_CNV_InputFile* pictures, unsigned long pictureCount,
                                   _CNV_InputAudioFile* sounds, unsigned long soundCount,
                                   _CNV_OutputFile output, char* regKey) {
    if (m_pJob)
        return static_cast<int32_t>(CNV_E_ALREADY_CREATED);
    m_pJob = new (std::nothrow) CConvertJob();
    if (!m_pJob)
        return static_cast<int32_t>(CNV_E_ALLOCATION);
    // The address of the by-value output is good only during this call, which is enough because
    // the job copies the path and both parameter records.
    return Guarded([&] {
        return m_pJob->CreateWithAudio(pictures, static_cast<uint32_t>(pictureCount), sounds,
                                       static_cast<uint32_t>(soundCount), &output, regKey);
    });
}

int32_t CVidmorph::SetCallback(CNV_StatusCallback callback, void* user) {
    if (!m_pJob)
        return static_cast<int32_t>(CNV_E_NO_CONVERSION);
    return Guarded([&] { return m_pJob->SetCallback(callback, user); });
}

int32_t CVidmorph::Start() {
    if (!m_pJob)
        return static_cast<int32_t>(CNV_E_NO_CONVERSION);
    return Guarded([&] { return m_pJob->Start(); });
}

int32_t CVidmorph::Stop() {
    if (!m_pJob)
        return static_cast<int32_t>(CNV_E_NO_CONVERSION);
    return Guarded([&] { return m_pJob->Stop(); });
}

int32_t CVidmorph::Delete() {
    if (!m_pJob)
        return static_cast<int32_t>(CNV_E_NO_CONVERSION);
    // An exception becomes a result code here, so the release and reset below still run and a new
    // Create is possible.
    int32_t result = Guarded([&] { return m_pJob->Delete(); });
    m_pJob->Release();
    m_pJob = nullptr;
    return result;
}
