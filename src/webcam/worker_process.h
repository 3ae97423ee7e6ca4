#pragma once

#include <string>
#include <vector>

namespace webcam {

// Where the worker program is looked for and what it is told. The defaults
// are the product's; tests point them at their own server and build.
struct WorkerProcessSettings {
  // The service's address as the worker page is loaded from it.
  std::string serviceOrigin = "http://127.0.0.1:1984";
  // Program files to try, first found wins; empty: "KivandorWebcamWorker"
  // beside our executable, in the working folder, in its "dist" folder.
  std::vector<std::string> programCandidates;
};
WorkerProcessSettings GetWorkerProcessSettings();
void SetWorkerProcessSettings(WorkerProcessSettings settings);

// Starts the worker program unless it runs or the module is stopping. Its
// page address carries no token: the token is written to the program's
// standard input, which stays open for the program's life (the program ends
// when it closes, so it never outlives the service).
void ensureWebcamWorkerProcess();
// For good: marks the module as stopping and asks the running worker to end
// (it is killed after killAfterStop), without waiting for it.
void stopWebcamWorkerProcess();
// The worker program's process id, or -1.
int webcamWorkerPid();
// Allows starting again after a stop (a new module start).
void resetWebcamWorkerProcess();

}  // namespace webcam
