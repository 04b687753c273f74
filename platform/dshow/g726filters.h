// The G.726 sound filters: a PCM push source that takes memory blocks, the G.726 encoder and the dump
// sink that hands every sample to a call-back, with their class ids and custom interfaces.
//
//   PCM source  (pin "Output")                 -> 16-bit PCM, pushed synchronously on the caller's thread
//   G.726 encoder (pins "XForm In", "XForm Out") 16-bit PCM 8000 Hz mono -> G.726 (format tag 69)
//   dump sink   (pin "Input")                  -> call-back per sample, on the delivering thread
#pragma once

#include "dshow/dshow.h"

VM_DEFINE_GUID(CLSID_PcmOutSource, 0x8D28197F, 0xA9F6, 0x4A9E, 0x8E, 0x74, 0xEB, 0x95, 0x33, 0xEE, 0x9F,
               0xA1);
VM_DEFINE_GUID(CLSID_G726EncoderFilter, 0x094D04A1, 0x9BF0, 0x4343, 0x86, 0x7D, 0x6F, 0xF0, 0xC6, 0xB9, 0x75,
               0xD4);
VM_DEFINE_GUID(CLSID_DumpG726, 0x3CC538B8, 0xE768, 0x4549, 0xBF, 0xA3, 0xC2, 0xBF, 0xFD, 0xEC, 0x6A, 0xC6);

VM_DEFINE_GUID(IID_IPcmOutDelivery, 0xB4A4B195, 0x4AED, 0x4D96, 0xB8, 0xE4, 0xE1, 0x4C, 0x3B, 0x6D, 0xE6,
               0xFC);
VM_DEFINE_GUID(IID_IPcmOutFormat, 0xFDD8E4E4, 0xEFD1, 0x4564, 0x82, 0xAA, 0x9B, 0x60, 0x3B, 0x5D, 0x8E, 0xFE);
VM_DEFINE_GUID(IID_IDumpG726Callback, 0x3AC5D62A, 0x01B6, 0x4CE6, 0xAC, 0x4D, 0xEC, 0xAB, 0xEF, 0x23, 0x83,
               0x38);
VM_DEFINE_GUID(IID_IG726EncoderConfig, 0x6D98CEFA, 0x2845, 0x4ED3, 0xBA, 0xD6, 0x35, 0xF1, 0xA1, 0x7D, 0xBF,
               0xB1);

// Delivery interface of the PCM source.
struct IPcmOutDelivery : IUnknown {
    // Method 1: pushes one block of PCM bytes downstream and returns when the downstream filters have
    // processed it. VFW_E_WRONG_STATE unless the graph runs, VFW_E_NOT_CONNECTED without a connection.
    virtual HRESULT DeliverBlock(BYTE* data, LONG count) = 0;
};

// Format interface of the PCM source (16-bit samples).
struct IPcmOutFormat : IUnknown {
    // Method 1: sample rate, channels and the rate in kbit/s of the encoded stream the block feeds.
    // Changes the output type; VFW_E_TYPE_NOT_ACCEPTED when the connected filter refuses it.
    virtual HRESULT SetFormat(DWORD sampleRate, WORD channels, WORD kbps) = 0;
    // Method 2: the current values.
    virtual HRESULT GetFormat(DWORD* sampleRate, WORD* channels, WORD* kbps) = 0;
};

// Call-back of the dump sink: bytes and byte count of one received sample; returns 1.
typedef int (*DumpG726Callback)(unsigned char* bytes, unsigned long count);

struct IDumpG726Callback : IUnknown {
    // Method 1: sets (or with null clears) the call-back.
    virtual HRESULT SetCallback(DumpG726Callback callback) = 0;
};

// Configuration interface of the G.726 encoder; changes only while the filter is stopped.
struct IG726EncoderConfig : IUnknown {
    // Method 1 and 2: channel count of the stream (1 only).
    virtual HRESULT GetChannels(int* channels) = 0;
    virtual HRESULT SetChannels(int channels) = 0;
    // Method 3 and 4: bits per sample, 2, 3 or 4 (16, 24, 32 kbit/s at 8000 Hz).
    virtual HRESULT GetBitsPerSample(int* bits) = 0;
    virtual HRESULT SetBitsPerSample(int bits) = 0;
};
