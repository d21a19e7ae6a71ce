// The guard that refuses a second running copy of keydesk.
#pragma once

#include <string>

// "/tmp/" + the library's file name.
extern const char* const P11LIB;
std::string SingleInstanceLockPath();

// 0: this process now holds the instance lock (the file holds its PID);
// 1: another process holds it. Any other failure prints the step and the
// system error to standard error and exits with status 1.
int check_single_on();
// The same on another lock file (tests).
int check_single_on(const std::string& lockPath);

// true when check_single_on() returns 0. The window layer's isSingleApp shows
// the message box when this is false.
bool isSingleAppCore();
