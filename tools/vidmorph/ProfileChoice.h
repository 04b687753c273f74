// Which output settings a conversion uses: a profile's level, then the explicit settings on top.
#pragma once

#include "Options.h"
#include "Profiles.h"

#include "VidmorphTypes.h"

#include <string>
#include <vector>

namespace cli {

// False with a message and the exit status to end with.
bool ChooseSettings(Options* o, _VIDMORPH_AUDIO_PARAMS* audio, _VIDMORPH_VIDEO_PARAMS* video,
                    std::string* message, int* exitCode);

} // namespace cli
