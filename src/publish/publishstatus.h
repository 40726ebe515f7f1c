#pragma once

// The exit status of tolva-publish, whatever it was asked to do: what scripts can tell apart.
enum class PublishStatus {
    Published = 0,
    Failed = 1,        // anything not listed below
    UsageError = 2,
    SourceError = 3,   // the installation folder or a file in it cannot be read
    OutputError = 4,   // the output folder cannot be written
    KeyError = 5,      // a secret key cannot be read, or its password is wrong
    PreviousError = 6, // the previous release cannot be read
    // What the output folder holds forbids the command: a release to refresh that is missing,
    // unsigned or not proven by its signature; a key list whose version is not lower.
    ReleaseError = 7,
    VersionNotAbove = 8,    // the version is not above that of the release in the output folder or a previous one
    ReleaseInTheWay = 9,    // the output folder holds a release, and neither a higher version nor --replace was given
    OutputInsideSource = 10, // the output folder is the installation folder, lies inside it or is reached from it
    ProgramMissing = 11,    // a program the updater starts is missing from the installation folder
    NameRefused = 12,       // names a package cannot carry: not UTF-8, control characters, one file on Windows
    LinkOutside = 13,       // links that lead out of the installation folder, without --follow-links
    KeyExposed = 14,        // a secret key file that other users may read or write
};
