#pragma once

// The installation the launcher looks after and the programs that run from
// it.

#include <string>

#include "base/error.h"

namespace launcher {

inline constexpr const char* kMainProgram = "Kivandor";
inline constexpr const char* kWebcamWorkerProgram = "KivandorWebcamWorker";

// "Kivandor" in the local application-data folder.
std::string installFolder();

// The archive the hand-off named, else "Kivandor.zip" in the temporary
// folder. The hand-off's variable is taken out of our environment, so that
// the programs we start do not inherit it.
std::string takeUpdateArchivePath();

// Ends our own processes running the main program, then the webcam worker,
// from the installation folder (each with its process group), waiting for
// each to be gone. A program of the same name elsewhere is left alone.
void endRunningPrograms(const std::string& folder);

// Starts the main program from the folder, with the folder as its working
// folder, without waiting for it. A main program unpacked without its
// executable bit gets it first.
base::Status startMainProgram(const std::string& folder);

}  // namespace launcher
