#pragma once
// The names the catalogue's models are shown by, as the Train page lists them.
#include <string>
#include <string_view>

namespace tagloom::training {

// The display name of a catalogue model ("yolox_s" → "YOLOX-S"); an id the catalogue does not
// know comes back as it is.
std::string model_display_name(std::string_view model);

}  // namespace tagloom::training
