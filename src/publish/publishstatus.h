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
};
