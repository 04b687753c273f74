// The disc writer's script reader: any bytes give either a script whose entries are numbered 1..n in
// order, each holding a path and a title, or a refusal with a message.
#include "Script.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (64u << 10))
        return 0;
    scribant::Script script;
    std::string error;
    if (!scribant::ParseScript(std::string(reinterpret_cast<const char*>(data), size), &script, &error)) {
        if (error.empty())
            __builtin_trap(); // a refusal always says why
        return 0;
    }
    for (size_t i = 0; i < script.entries.size(); ++i)
        if (script.entries[i].number != static_cast<int>(i + 1))
            __builtin_trap();
    return 0;
}
