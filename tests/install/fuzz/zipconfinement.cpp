#include "zipconfinement.h"

#include "install/zipextract.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <system_error>

namespace fs = std::filesystem;

namespace {

struct CallbackCheck
{
    std::string targetPrefix;
    std::string problem;
};

bool hasDotComponent(const std::string &path)
{
    for (const fs::path &component : fs::path(path))
        if (component == "." || component == "..")
            return true;
    return false;
}

int checkEntryPath(const char *outputPath, void *arg)
{
    auto *check = static_cast<CallbackCheck *>(arg);
    const std::string path(outputPath);
    if (check->problem.empty()
        && (path.compare(0, check->targetPrefix.size(), check->targetPrefix) != 0
            || hasDotComponent(path.substr(check->targetPrefix.size()))))
        check->problem = "callback got a path outside the target: " + path;
    return 0;
}

std::set<std::string> namesIn(const fs::path &folder)
{
    std::set<std::string> names;
    std::error_code error;
    for (const fs::directory_entry &entry : fs::directory_iterator(folder, error))
        names.insert(entry.path().filename().string());
    return names;
}

std::string checkTree(const fs::path &scratch, const fs::path &target)
{
    if (namesIn(scratch) != std::set<std::string>{"archive.zip", "outer"})
        return "something appeared beside the archive";
    if (namesIn(scratch / "outer") != std::set<std::string>{"inner"})
        return "something appeared two levels above the target";
    const std::set<std::string> inner = namesIn(scratch / "outer" / "inner");
    if (!inner.empty() && inner != std::set<std::string>{"target"})
        return "something appeared beside the target";
    std::error_code error;
    for (fs::recursive_directory_iterator it(target, error), end; !error && it != end;
         it.increment(error)) {
        if (it->is_symlink())
            return "a symbolic link was created: " + it->path().string();
    }
    return std::string();
}

// One scratch folder per process, removed when the process ends normally.
struct ScratchFolder
{
    // A folder of its own, made atomically under a fresh name (mkdtemp is POSIX only).
    ScratchFolder()
    {
        std::random_device device;
        std::error_code error;
        do
            path = fs::temp_directory_path() / ("zipconfinement." + std::to_string(device()));
        while (!fs::create_directory(path, error) && !error);
    }
    ~ScratchFolder()
    {
        std::error_code error;
        fs::remove_all(path, error);
    }
    fs::path path;
};

fs::path scratchFolder()
{
    static const ScratchFolder folder;
    return folder.path;
}

// The target folder, lengthened for some inputs to just below, at and past the size of the
// layer's path buffer, so that names meet its limit. The choice follows the input's size,
// which leaves the archive bytes alone.
std::string targetFolderFor(const fs::path &target, size_t inputSize)
{
    static const size_t lengths[] = {0, 490, 505, 509, 510, 511, 512};
    const size_t wanted = lengths[inputSize % (sizeof lengths / sizeof lengths[0])];
    std::string folder = target.u8string();
    if (wanted <= folder.size() + 1)
        return folder;
    folder += '/';
    while (folder.size() < wanted)
        folder += (folder.size() % 200 == 0 && folder.back() != '/' && folder.size() + 1 < wanted)
            ? '/' : 'p';
    return folder;
}

} // namespace

std::string extractAndCheckConfinement(const uint8_t *data, size_t size)
{
    const fs::path scratch = scratchFolder();
    const fs::path archive = scratch / "archive.zip";
    const fs::path target = scratch / "outer" / "inner" / "target";
    fs::create_directories(target.parent_path());
    {
        std::ofstream out(archive, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(data), std::streamsize(size));
    }

    // The layer takes UTF-8 paths and puts the platform's separator after the folder.
    const std::string folder = targetFolderFor(target, size);
    CallbackCheck check{folder + char(fs::path::preferred_separator), std::string()};
    extract_zip_to_folder(archive.u8string().c_str(), folder.c_str(), checkEntryPath, &check);

    std::string problem = check.problem.empty() ? checkTree(scratch, target) : check.problem;
    std::error_code error;
    for (const fs::directory_entry &entry : fs::directory_iterator(scratch, error))
        fs::remove_all(entry.path(), error);
    return problem;
}
