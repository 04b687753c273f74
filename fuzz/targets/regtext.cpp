// The .reg text parser: parse, apply the edits to a tree, write the tree back and parse that again.
// What the writer produces from a parsed tree must parse.
#include "win32/registry_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (64u << 10))
        return 0;
    std::vector<win32::reg::Edit> edits;
    if (!win32::reg::Parse(std::string(reinterpret_cast<const char*>(data), size), edits))
        return 0;
    win32::reg::Tree tree;
    win32::reg::Apply(tree, edits);
    const std::string text = win32::reg::Serialize(tree);
    std::vector<win32::reg::Edit> again;
    if (!win32::reg::Parse(text, again))
        __builtin_trap();
    return 0;
}
