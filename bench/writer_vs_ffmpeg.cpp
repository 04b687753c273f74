// Writes the same raw pictures (bottom-up RGB24) to WMV2 through our writer and through the ffmpeg
// command (-f rawvideo ... -c:v wmv2), and prints the times and their ratio. The writer runs twice:
// encoding on the caller's thread (queue depth 0) and on its own thread behind the default queue.
//
//   bench_writer_vs_ffmpeg [frames [width height]]
#include "wmf/wmsdk.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Expects an absolute path, since the leading slash becomes the root of drive Z: "/tmp/a.wmv"
// gives "Z:\tmp\a.wmv".
std::u16string WinPath(const std::string& posix) {
    std::u16string out = u"Z:";
    // Going through unsigned char keeps a byte above 0x7F from being sign-extended: 0xC3 becomes
    // 0x00C3, not 0xFFC3.
    for (char c : posix)
        out += c == '/' ? u'\\' : static_cast<char16_t>(static_cast<unsigned char>(c));
    return out;
}

// Draws a pattern that depends only on its arguments, so the same frame number gives the same
// picture in each run. `bits` needs room for stride * height bytes.
void FillPicture(BYTE* bits, int width, int height, int frame) {
    // Rows of a DIB start on 4-byte boundaries: a width of 320 gives 960 bytes as it is, while 322
    // gives 966, rounded up to 968.
    int stride = (width * 3 + 3) & ~3;
    for (int y = 0; y < height; ++y) {
        // The top line is stored last: at height 240, y = 0 goes to row 239 of the buffer.
        BYTE* row = bits + static_cast<size_t>(height - 1 - y) * stride;
        for (int x = 0; x < width; ++x) {
            // Bytes are in blue, green, red order. The casts keep the low 8 bits, so x = 300 in
            // frame 0 gives 44, and the frame terms make the pattern change from picture to
            // picture.
            row[x * 3 + 0] = static_cast<BYTE>(x + frame * 3);
            row[x * 3 + 1] = static_cast<BYTE>(y * 2 + frame);
            row[x * 3 + 2] = static_cast<BYTE>((x ^ y) + frame * 5);
        }
    }
}

// Builds a profile with a single WMV2 video stream. The first failing step makes the later ones
// fall through to the releases at the end, and its code is returned. On success the caller owns
// the profile in `out` and has to release it.
HRESULT MakeProfile(int width, int height, int fps, IWMProfile** out) {
    IWMProfileManager* manager = nullptr;
    HRESULT hr = WMCreateProfileManager(&manager);
    if (FAILED(hr))
        return hr;
    IWMCodecInfo* info = nullptr;
    IWMStreamConfig* config = nullptr;
    hr = manager->QueryInterface(IID_IWMCodecInfo, reinterpret_cast<void**>(&info));
    if (SUCCEEDED(hr))
        hr = manager->CreateEmptyProfile(WMT_VER_7_0, out);
    if (SUCCEEDED(hr))
        hr = info->GetCodecFormat(WMMEDIATYPE_Video, 1, 0, &config); // WMV2
    if (SUCCEEDED(hr)) {
        IWMMediaProps* props = nullptr;
        config->QueryInterface(IID_IWMMediaProps, reinterpret_cast<void**>(&props));
        // The first call only asks for the size, the second fills the buffer. Using 64-bit
        // elements aligns it for the pointers in the structure, and the count is rounded up, so 90
        // bytes take 12 elements.
        DWORD size = 0;
        props->GetMediaType(nullptr, &size);
        std::vector<uint64_t> buffer((size + 7) / 8);
        auto* mt = reinterpret_cast<WM_MEDIA_TYPE*>(buffer.data());
        props->GetMediaType(mt, &size);
        // The codec's own format block is edited in place, so fields not set here keep the values
        // the codec gave. Nothing reaches the stream until SetMediaType below.
        auto* vih = reinterpret_cast<VIDEOINFOHEADER*>(mt->pbFormat);
        vih->rcSource = {0, 0, width, height};
        vih->rcTarget = vih->rcSource;
        vih->bmiHeader.biWidth = width;
        vih->bmiHeader.biHeight = height;
        vih->bmiHeader.biSizeImage = width * height * 3;
        // In units of 100 ns: 15 frames per second gives 666666.
        vih->AvgTimePerFrame = 10000000 / fps;
        // The same rate is given to SetBitrate below and to ffmpeg as 800k; change all three
        // together to keep the comparison fair.
        vih->dwBitRate = 800000;
        hr = props->SetMediaType(mt);
        props->Release();
        if (SUCCEEDED(hr))
            hr = config->SetStreamNumber(1);
        if (SUCCEEDED(hr))
            hr = config->SetConnectionName(u"Video");
        if (SUCCEEDED(hr))
            hr = config->SetBitrate(800000);
        // Added last, once the format, number, name and bit rate are in place.
        if (SUCCEEDED(hr))
            hr = (*out)->AddStream(config);
    }
    if (config)
        config->Release();
    if (info)
        info->Release();
    manager->Release();
    return hr;
}

// `produce`: the caller makes each picture itself before handing it over (as a converter decodes),
// instead of copying a ready one.
double WriteThroughWriter(const std::vector<std::vector<BYTE>>& frames, int width, int height, int fps,
                          const std::string& path, const char* queue, bool produce) {
    // Replaces the value left by the previous run, and is set before the writer is created.
    setenv("VIDMORPH_WMF_QUEUE", queue, 1);
    IWMProfile* profile = nullptr;
    IWMWriter* writer = nullptr;
    if (FAILED(MakeProfile(width, height, fps, &profile)) || FAILED(WMCreateWriter(nullptr, &writer)) ||
        FAILED(writer->SetProfile(profile)) || FAILED(writer->SetOutputFilename(WinPath(path).c_str()))) {
        std::fprintf(stderr, "writer set-up failed\n");
        std::exit(1);
    }
    // Set-up is left out of the time. The clock covers everything from BeginWriting to the end of
    // EndWriting.
    auto start = Clock::now();
    if (FAILED(writer->BeginWriting()))
        std::exit(1);
    for (size_t i = 0; i < frames.size(); ++i) {
        INSSBuffer* sample = nullptr;
        BYTE* bits = nullptr;
        writer->AllocateSample(static_cast<DWORD>(frames[i].size()), &sample);
        sample->GetBuffer(&bits);
        // The four extra passes stand for decoding work. The last pass draws frame i again over
        // them, so the encoder gets the same pictures as in the copying runs.
        if (produce) {
            for (int pass = 0; pass < 4; ++pass)
                FillPicture(bits, width, height, static_cast<int>(i) + pass);
            FillPicture(bits, width, height, static_cast<int>(i));
        } else {
            std::copy(frames[i].begin(), frames[i].end(), bits);
        }
        // Multiplying before dividing keeps rounding from adding up: picture 3 falls at 2000000,
        // where three steps of 666666 would give 1999998. The ull suffix makes the product 64 bits
        // wide.
        if (FAILED(writer->WriteSample(0, i * 10000000ull / fps, 0, sample)))
            std::exit(1);
        sample->Release();
    }
    // Has to be inside the timed part, since pictures may still be waiting in the queue when the
    // loop ends.
    if (FAILED(writer->EndWriting()))
        std::exit(1);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    writer->Release();
    profile->Release();
    return seconds;
}

} // namespace

int main(int argc, char** argv) {
    int count = argc > 1 ? std::atoi(argv[1]) : 300;
    // Width and height count only as a pair; with just one of them given, both defaults stay.
    int width = argc > 3 ? std::atoi(argv[2]) : 320;
    int height = argc > 3 ? std::atoi(argv[3]) : 240;
    const int fps = 15;
    std::string dir = std::filesystem::temp_directory_path().string() + "/vm_bench";
    std::filesystem::create_directories(dir);
    if (!std::getenv("VIDMORPH_PREFIX"))
        setenv("VIDMORPH_PREFIX", (dir + "/prefix").c_str(), 1);

    // All pictures are made and held in memory beforehand, so drawing them is not timed in the
    // copying runs. The default 300 frames of 320x240 take 69120000 bytes.
    std::vector<std::vector<BYTE>> frames(count, std::vector<BYTE>(static_cast<size_t>(width) * height * 3));
    for (int i = 0; i < count; ++i)
        FillPicture(frames[i].data(), width, height, i);
    std::string raw = dir + "/frames.bgr";
    if (FILE* f = std::fopen(raw.c_str(), "wb")) {
        for (auto& frame : frames)
            std::fwrite(frame.data(), 1, frame.size(), f);
        std::fclose(f);
    }

    // The runs come in pairs that differ only in queue depth, "0" against "8": first with ready
    // pictures, then with pictures made by the caller.
    double sync = WriteThroughWriter(frames, width, height, fps, dir + "/writer_sync.wmv", "0", false);
    double queued = WriteThroughWriter(frames, width, height, fps, dir + "/writer_queued.wmv", "8", false);
    double syncWork = WriteThroughWriter(frames, width, height, fps, dir + "/writer_sync2.wmv", "0", true);
    double queuedWork =
        WriteThroughWriter(frames, width, height, fps, dir + "/writer_queued2.wmv", "8", true);

    char cmd[1024];
    // The raw file holds bottom-up rows, which ffmpeg reads as top-down, hence vflip. One thread
    // keeps ffmpeg's encoder from spreading over several cores.
    std::snprintf(
        cmd, sizeof cmd,
        "ffmpeg -nostdin -hide_banner -loglevel error -y -f rawvideo -pix_fmt bgr24 -s %dx%d -r %d -i '%s' "
        "-vf vflip -c:v wmv2 -b:v 800k -threads 1 '%s/ffmpeg.wmv'",
        width, height, fps, raw.c_str(), dir.c_str());
    // This time also includes starting the process and reading the raw file, which the writer's
    // times do not.
    auto start = Clock::now();
    int rc = std::system(cmd);
    double ffmpeg = std::chrono::duration<double>(Clock::now() - start).count();
    if (rc != 0) {
        std::fprintf(stderr, "ffmpeg failed\n");
        return 1;
    }
    std::printf("%d frames %dx%d WMV2\n", count, width, height);
    std::printf("writer, caller's thread: %.3f s\n", sync);
    std::printf("writer, own thread:      %.3f s\n", queued);
    std::printf("ffmpeg command:          %.3f s\n", ffmpeg);
    // Below 1 means the writer was faster than ffmpeg. In the last line, a factor above 1 means
    // the writer's own thread saved time.
    std::printf("ratio writer/ffmpeg:     %.2f (caller's thread %.2f)\n", queued / ffmpeg, sync / ffmpeg);
    std::printf("with picture making in the caller: caller's thread %.3f s, own thread %.3f s (%.2fx)\n",
                syncWork, queuedWork, syncWork / queuedWork);
    return 0;
}
