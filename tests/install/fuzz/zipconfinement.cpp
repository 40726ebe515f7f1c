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

// C0 and DEL, and C1 (U+0080 to U+009F, 0xC2 0x80 to 0xC2 0x9F in UTF-8).
bool hasControlCharacter(const std::string &path)
{
    for (size_t i = 0; i < path.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(path[i]);
        if (c < 0x20 || c == 0x7f)
            return true;
        if (c == 0xc2 && i + 1 < path.size() && static_cast<unsigned char>(path[i + 1]) >= 0x80
            && static_cast<unsigned char>(path[i + 1]) <= 0x9f)
            return true;
    }
    return false;
}

// What Windows forbids in a file name: a path with one of them below the target would write
// something else than a file of that name (':' a stream of another file).
bool hasCharacterWindowsForbids(const std::string &relative)
{
    return relative.find_first_of("<>:\"|?*") != std::string::npos;
}

// The rules of a system are one set: Windows' refuses everything the others refuse, and a
// refusal points at what it is about, inside the name.
std::string checkNameRules(const std::string &name)
{
    zip_name_problem posix;
    zip_name_problem windows;
    const zip_name_fault elsewhere = check_entry_name(name.data(), name.size(), ZIP_NAME_RULES_POSIX, &posix);
    const zip_name_fault onWindows = check_entry_name(name.data(), name.size(), ZIP_NAME_RULES_WINDOWS, &windows);
    if (elsewhere != ZIP_NAME_ACCEPTED && elsewhere != ZIP_NAME_CONTROL_CHARACTER)
        return "a rule of Windows refused a name elsewhere";
    if ((elsewhere == ZIP_NAME_ACCEPTED) != !hasControlCharacter(name))
        return "the control characters of a name were misjudged";
    if (elsewhere != ZIP_NAME_ACCEPTED && onWindows != elsewhere)
        return "the rules of Windows took a name that the others refuse";
    if (onWindows == ZIP_NAME_ACCEPTED && hasCharacterWindowsForbids(name))
        return "the rules of Windows took a character it forbids";
    for (const zip_name_problem &problem : {posix, windows}) {
        if (problem.fault != ZIP_NAME_ACCEPTED
            && (problem.length == 0 || problem.at > name.size() || problem.length > name.size() - problem.at))
            return "a refusal points outside its name";
        if (problem.fault == ZIP_NAME_FORBIDDEN_CHARACTER
            && (problem.length != 1 || !hasCharacterWindowsForbids(name.substr(problem.at, 1))))
            return "a refusal for a character points at another";
    }
    return std::string();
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
#ifdef _WIN32
    else if (hasCharacterWindowsForbids(path.substr(check->targetPrefix.size())))
        check->problem = "callback got a path with a character Windows forbids: " + path;
#endif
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
    name.resize(decoded);
    return checkNameRules(name);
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
