#include "zipconfinement.h"

#include "install/zipextract.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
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
    ScratchFolder()
    {
        std::string pattern = (fs::temp_directory_path() / "zipconfinement.XXXXXX").string();
        path = mkdtemp(pattern.data());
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

    CallbackCheck check{target.string() + "/", std::string()};
    extract_zip_to_folder(archive.c_str(), target.c_str(), checkEntryPath, &check);

    std::string problem = check.problem.empty() ? checkTree(scratch, target) : check.problem;
    std::error_code error;
    for (const fs::directory_entry &entry : fs::directory_iterator(scratch, error))
        fs::remove_all(entry.path(), error);
    return problem;
}
