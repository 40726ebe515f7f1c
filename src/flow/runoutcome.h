#pragma once

// How a run of the updater ends. The program's exit code is its number, so that a launcher or a
// script can tell an update from a failed one (see Exit codes in the README).
enum class RunOutcome {
    Updated = 0,                // the new installation is in place and linked
    Closed = 1,                 // closed by the player before the update was done, with no failure
    DownloadFailed = 2,         // the package could not be downloaded
    PackageRefused = 3,         // downloaded, but refused: its signature, or no package this program installs
    InstallFailed = 4,          // the installation failed; the previous one is in place
    InstallationIncomplete = 5, // an installation that could be neither finished nor undone
    AnotherRun = 6,             // another run is updating this installation; this one did nothing
};
