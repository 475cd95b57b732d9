#pragma once
// Starting a desktop program by name, the way the desktop shell resolves a
// registered program name, with one document argument. No shell interprets
// anything: the document reaches the program as exactly one argument.
#include <string>

namespace platform {

// The executable that Name stands for, "" when there is none. Registered names
// map to the programs that play their part here ("chrome": google-chrome,
// chromium, chromium-browser; "firefox": firefox, firefox-esr); "safari" and
// "explorer" have none on this platform. Any other name is looked up as it is.
// A name holding '/' is a path. Otherwise the folders of PATH are searched at
// the time of the call, in order, for an executable regular file.
std::string ResolveProgram(const std::string& Name);

// Starts the program that Name resolves to with Document as its one argument and
// returns at once; false when Name resolves to nothing or the start failed. The
// program runs in its own session with default signal handling and none of this
// process's descriptors beyond 0 to 2; it is reaped when it ends, never waited for.
bool ShellExecute(const std::string& Name, const std::string& Document);

// The folder of this process's executable, with its trailing '/'; "" when it
// cannot be read.
std::string ExecutableFolder();

}  // namespace platform
