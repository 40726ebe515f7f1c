#include "zipconfinement.h"

#include "install/zipextract.h"
#include "install/zipextract_p.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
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

bool hasControlCharacter(const std::string &path)
{
    for (unsigned char c : path)
        if (c < 0x20 || c == 0x7f)
            return true;
    return false;
}

int checkEntryPath(const char *outputPath, void *arg)
{
    auto *check = static_cast<CallbackCheck *>(arg);
    const std::string path(outputPath);
    if (!check->problem.empty())
        return 0;
    if (path.compare(0, check->targetPrefix.size(), check->targetPrefix) != 0
        || hasDotComponent(path.substr(check->targetPrefix.size())))
        check->problem = "callback got a path outside the target: " + path;
    // Every name is decoded to UTF-8 before it reaches the file system, whatever it was stored as.
    else if (!is_valid_utf8(path.data(), path.size()))
        check->problem = "callback got a path that is not UTF-8: " + path;
    else if (hasControlCharacter(path))
        check->problem = "callback got a path with a control character: " + path;
    return 0;
}

// The bytes up to the first NUL (as the reader hands a stored name on) as a name in code page
// 437: UTF-8, as long as the bound, and no longer.
std::string checkNameDecoding(const uint8_t *data, size_t size)
{
    const void *end = std::memchr(data, 0, size);
    const size_t length = std::min<size_t>(end ? size_t(static_cast<const uint8_t *>(end) - data) : size, 65535);
    std::string name(3 * length + 1, '*');
    unsigned readAs = 0;
    const size_t decoded = decode_entry_name(reinterpret_cast<const char *>(data), length, ZIP_NAME_CP437,
                                             &name[0], name.size(), &readAs);
    if (decoded >= name.size() || name[decoded] != '\0' || std::strlen(name.c_str()) != decoded)
        return "a decoded name does not end where its length says";
    if (!is_valid_utf8(name.data(), decoded))
        return "a decoded name is not UTF-8";
    if (readAs == ZIP_NAME_UTF8 && (decoded != length || std::memcmp(name.data(), data, length) != 0))
        return "a name of UTF-8 changed in decoding";
    return std::string();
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

// The target folder, lengthened for some inputs to just below, at and past the longest path
// the system takes, so that names meet its limit. The choice follows the input's size, which
// leaves the archive bytes alone.
std::string targetFolderFor(const fs::path &target, size_t inputSize)
{
    const size_t limit = system_path_limit();
    const size_t lengths[] = {0, limit - 21, limit - 6, limit - 2, limit - 1, limit, limit + 1};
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
    const std::string decoding = checkNameDecoding(data, size);
    if (!decoding.empty())
        return decoding;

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
