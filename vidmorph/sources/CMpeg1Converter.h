// The converter of MPEG-1 program streams: Flowpress reads, converts and writes the input into the
// job's writer on its own thread; the converter configures it, relays its reports to the status
// function and waits for its completion event.
#pragma once

#include "job/CSourceConverter.h"
#include "medialibs/flowpress.h"

#include <atomic>

class CMpeg1Converter : public CSourceConverter {
public:
    CMpeg1Converter();
    ~CMpeg1Converter() override;
    LONG Setup(_CNV_InputFile* input, _CNV_OutputFile* output, IWMWriter* writer,
               IWMWriterAdvanced* writerAdvanced) override;
    LONG SetCallback(CNV_StatusCallback callback, void* user) override;
    LONG Run() override;
    LONG Stop() override;
    LONG Close() override;
    LONG Probe(_CNV_InputFile* input) override;
    LONG Convert() override;

    enum { kStateIdle = 0, kStateStopRequested = 1, kStateConverting = 2, kStateFailed = 3 };

    // Flowpress's own output file, deleted after every conversion.
    static const char* const kTempFile;
    static const char* const kCompletionEvent;

    // The relay of Flowpress's reports (runs on Flowpress's thread); user is the converter.
    static void Relay(FlowpressStatus* info, void* user);
    int32_t State() const { return m_nState.load(); }

private:
    void Report(int32_t status, int32_t value);

    CNV_StatusCallback m_pfnStatus = nullptr;
    void* m_pStatusUser = nullptr;
    IWMWriter* m_pWriter = nullptr;
    IWMWriterAdvanced* m_pWriterAdvanced = nullptr;
    _CNV_InputFile* m_pInput = nullptr;
    std::atomic<int32_t> m_nStop{0};
    std::atomic<int32_t> m_nState{kStateIdle};
    std::atomic<HANDLE> m_hCompletion{nullptr};
    std::atomic<bool> m_bCompleted{false}; // Flowpress's finished or failed report has come
};
