// The guard that refuses a second running copy of keydesk.
#pragma once

#include <sys/types.h>

#include <string>

// "/tmp/" + the library's file name.
extern const char* const P11LIB;
// The lock file check_single_on() uses: "/tmp/" + P11LIB, unless a test has
// pointed the process at a lock file of its own.
std::string SingleInstanceLockPath();
// For tests, before start-up: use `path` instead of the user's lock file, so
// a test never takes (or reads) the lock of a keydesk the user is running.
// An empty path goes back to the real one.
void SetSingleInstanceLockPath(const std::string& path);

// 0: this process now holds the instance lock (the file holds its PID);
// 1: another process holds it. Any other failure prints the step and the
// system error to standard error and exits with status 1.
int check_single_on();
// The same on another lock file (tests).
int check_single_on(const std::string& lockPath);
// The same with the open(2) to use (tests stand in for the kernel's answers).
using LockOpenFunction = int (*)(const char* path, int flags, mode_t mode);
int check_single_on(const std::string& lockPath, LockOpenFunction openFile);

// true when check_single_on() returns 0. The window layer's isSingleApp shows
// the message box when this is false.
bool isSingleAppCore();
