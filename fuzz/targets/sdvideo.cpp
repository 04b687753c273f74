// The SD-Video editor on an ASF file: open for update, the video object layer rewrite, and the SD
// metadata object written to a second file (registry defaults).
#include "wmout/CSdVideoEditor.h"
#include "fuzz_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20))
        return 0;
    static fuzz::ScratchCleaner cleaner;
    const std::string path = fuzz::WriteFile("input.asf", data, size);
    const std::string out = fuzz::ScratchDir() + "/output.asf";
    CSdVideoEditor editor;
    if (editor.Open(path.c_str(), SDVIDEO_MODE_UPDATE) == 0) {
        editor.RewriteVideoObjectLayer();
        editor.AddSdMetadata(out.c_str(), "Software\\FuzzNoSuchKey");
    }
    editor.Close();
    unlink(out.c_str());
    return 0;
}
