#pragma once

#include <string>

namespace orvex::setup {

// Starts the program for the user of this session, never with more rights
// than the user's own. From a setup that is not elevated it is started
// directly. From an elevated one (started with "Run as administrator") it
// becomes a child of the desktop's shell and so gets the shell's token; where
// there is no shell window, it runs under the user's limited token linked to
// this one (Windows hands that out to administrators at identification level
// only, so there it fails; Wine, whose programs all run elevated, hands out a
// usable one). Failing both it is not started. Not waited for; false when it
// was not started.
bool startForUser(const std::wstring &program);

} // namespace orvex::setup
