/*
 * Entry names and paths of the extraction layer: how a stored name is read, how it is
 * cleaned, and how long a path the system takes.
 */

/* PATH_MAX and NAME_MAX */
#if !defined(_WIN32) && !defined(_POSIX_C_SOURCE)
#define _POSIX_C_SOURCE 200809L
#endif

#include "zipextract_p.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

#ifdef _WIN32
#include <windows.h>
#endif

/* ---- Reading stored names ---- */

/* The upper half of code page 437, as Unicode code points; the lower half is ASCII. */
static const unsigned short cp437_upper_half[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

unsigned system_name_code_page(void)
{
#ifdef _WIN32
    return (unsigned)GetACP();
#else
    return ZIP_NAME_CP437;
#endif
}

int is_valid_utf8(const char *text, size_t length)
{
    const unsigned char *bytes = (const unsigned char *)text;
    size_t i = 0;

    while (i < length) {
        unsigned char lead = bytes[i];
        size_t following;
        unsigned long code_point;
        unsigned long smallest;

        if (lead < 0x80) {
            ++i;
            continue;
        }
        if ((lead & 0xE0) == 0xC0) {
            following = 1, code_point = lead & 0x1Fu, smallest = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            following = 2, code_point = lead & 0x0Fu, smallest = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            following = 3, code_point = lead & 0x07u, smallest = 0x10000;
        } else {
            return 0;
        }
        if (length - i - 1 < following)
            return 0;
        for (size_t k = 1; k <= following; ++k) {
            if ((bytes[i + k] & 0xC0) != 0x80)
                return 0;
            code_point = (code_point << 6) | (bytes[i + k] & 0x3Fu);
        }
        if (code_point < smallest || code_point > 0x10FFFF
            || (code_point >= 0xD800 && code_point <= 0xDFFF))
            return 0;
        i += following + 1;
    }
    return 1;
}

/* Writes the code point (below U+10000) as UTF-8; returns the bytes written. */
static size_t put_utf8(char *out, unsigned code_point)
{
    if (code_point < 0x80) {
        out[0] = (char)code_point;
        return 1;
    }
    if (code_point < 0x800) {
        out[0] = (char)(0xC0 | (code_point >> 6));
        out[1] = (char)(0x80 | (code_point & 0x3F));
        return 2;
    }
    out[0] = (char)(0xE0 | (code_point >> 12));
    out[1] = (char)(0x80 | ((code_point >> 6) & 0x3F));
    out[2] = (char)(0x80 | (code_point & 0x3F));
    return 3;
}

/* Every byte is a character of code page 437: this never fails, and two names stay two. */
static size_t decode_cp437(const char *stored, size_t length, char *name)
{
    size_t written = 0;
    for (size_t i = 0; i < length; ++i) {
        unsigned char byte = (unsigned char)stored[i];
        written += put_utf8(name + written, byte < 0x80 ? byte : cp437_upper_half[byte - 0x80]);
    }
    name[written] = '\0';
    return written;
}

#ifdef _WIN32
/*
 * Decodes with a code page of Windows, refusing (0) a name with bytes that are not a character
 * there: replaced by a default character, two such names could become one.
 */
static size_t decode_windows_code_page(const char *stored, size_t length, unsigned code_page,
                                       char *name, size_t capacity)
{
    int wide_length = MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, stored, (int)length,
                                          NULL, 0);
    if (wide_length <= 0)
        return 0;
    wchar_t *wide = malloc(sizeof(wchar_t) * (size_t)wide_length);
    int written = 0;
    if (wide != NULL
        && MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, stored, (int)length, wide,
                               wide_length) == wide_length)
        written = WideCharToMultiByte(CP_UTF8, 0, wide, wide_length, name, (int)capacity - 1,
                                      NULL, NULL);
    free(wide);
    if (written <= 0)
        return 0;
    name[written] = '\0';
    return (size_t)written;
}
#endif

size_t decode_entry_name(const char *stored, size_t length, unsigned code_page, char *name,
                         size_t capacity, unsigned *read_as)
{
    if (is_valid_utf8(stored, length)) {
        memcpy(name, stored, length);
        name[length] = '\0';
        *read_as = ZIP_NAME_UTF8;
        return length;
    }
    if (code_page == ZIP_NAME_SYSTEM_CODE_PAGE)
        code_page = system_name_code_page();
#ifdef _WIN32
    if (code_page != ZIP_NAME_CP437 && code_page != ZIP_NAME_UTF8) {
        size_t decoded = decode_windows_code_page(stored, length, code_page, name, capacity);
        if (decoded > 0) {
            *read_as = code_page;
            return decoded;
        }
    }
#endif
    (void)capacity;
    *read_as = ZIP_NAME_CP437;
    return decode_cp437(stored, length, name);
}

static int is_separator(char c)
{
    return c == '/' || c == '\\';
}

static int is_dropped_component(const char *component, size_t length)
{
    return length == 0 || (length == 1 && component[0] == '.')
        || (length == 2 && component[0] == '.' && component[1] == '.');
}

size_t normalize_entry_name(char *name)
{
    const char *read = name;
    char *write = name;

    while (is_separator(*read))
        ++read;
    while (*read != '\0') {
        const char *component = read;
        while (*read != '\0' && !is_separator(*read))
            ++read;
        size_t length = (size_t)(read - component);
        if (!is_dropped_component(component, length)) {
            memmove(write, component, length);
            write += length;
            if (*read != '\0')
                *write++ = *read;
        }
        if (*read != '\0')
            ++read;
    }
    *write = '\0';
    return (size_t)(write - name);
}

/* ---- Names the system takes ---- */

static void set_problem(zip_name_problem *problem, zip_name_fault fault, size_t at, size_t length)
{
    if (problem != NULL) {
        problem->fault = fault;
        problem->at = at;
        problem->length = length;
    }
}

/* The length of the C0 or C1 control character or DEL at name[i], or 0 for any other. */
static size_t control_character_at(const char *name, size_t length, size_t i)
{
    unsigned char byte = (unsigned char)name[i];
    if (byte < 0x20 || byte == 0x7f)
        return 1;
    /* U+0080 to U+009F: 0xC2 and a continuation byte of 0x80 to 0x9F. */
    if (byte == 0xc2 && i + 1 < length && (unsigned char)name[i + 1] >= 0x80
        && (unsigned char)name[i + 1] <= 0x9f)
        return 2;
    return 0;
}

static int is_forbidden_on_windows(char c)
{
    return c != '\0' && strchr("<>:\"|?*", c) != NULL;
}

static char ascii_upper(char c)
{
    return c >= 'a' && c <= 'z' ? (char)(c - 'a' + 'A') : c;
}

/* Whether the bytes are the word, letters compared without case. */
static int is_word(const char *text, size_t length, const char *word)
{
    if (strlen(word) != length)
        return 0;
    for (size_t i = 0; i < length; ++i) {
        if (ascii_upper(text[i]) != word[i])
            return 0;
    }
    return 1;
}

/* The digits after COM and LPT that name a port: 0 to 9, and the superscripts 1, 2 and 3. */
static int is_port_number(const char *text, size_t length)
{
    if (length == 1)
        return text[0] >= '0' && text[0] <= '9';
    /* U+00B9, U+00B2 and U+00B3 in UTF-8 */
    return length == 2 && (unsigned char)text[0] == 0xc2
        && ((unsigned char)text[1] == 0xb9 || (unsigned char)text[1] == 0xb2
            || (unsigned char)text[1] == 0xb3);
}

/*
 * Whether Windows opens the name (one component) as a device: what follows its first dot (an
 * extension, or the dots and spaces Windows drops at the end of a name) and the spaces before
 * that do not count.
 */
static int is_windows_device(const char *component, size_t length)
{
    static const char *const devices[] = { "CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$" };
    const char *dot = memchr(component, '.', length);
    if (dot != NULL)
        length = (size_t)(dot - component);
    while (length > 0 && component[length - 1] == ' ')
        --length;
    for (size_t i = 0; i < sizeof devices / sizeof devices[0]; ++i) {
        if (is_word(component, length, devices[i]))
            return 1;
    }
    return length >= 4 && (is_word(component, 3, "COM") || is_word(component, 3, "LPT"))
        && is_port_number(component + 3, length - 3);
}

static int is_dots_and_spaces(const char *component, size_t length)
{
    for (size_t i = 0; i < length; ++i) {
        if (component[i] != '.' && component[i] != ' ')
            return 0;
    }
    return length > 0;
}

static zip_name_fault check_windows_component(const char *name, size_t start, size_t end,
                                              zip_name_problem *problem)
{
    for (size_t i = start; i < end; ++i) {
        if (is_forbidden_on_windows(name[i])) {
            set_problem(problem, ZIP_NAME_FORBIDDEN_CHARACTER, i, 1);
            return ZIP_NAME_FORBIDDEN_CHARACTER;
        }
    }
    zip_name_fault fault = ZIP_NAME_ACCEPTED;
    if (is_dots_and_spaces(name + start, end - start))
        fault = ZIP_NAME_DOTS_AND_SPACES;
    else if (is_windows_device(name + start, end - start))
        fault = ZIP_NAME_DEVICE;
    if (fault != ZIP_NAME_ACCEPTED)
        set_problem(problem, fault, start, end - start);
    return fault;
}

zip_name_fault check_entry_name(const char *name, size_t length, zip_name_rules rules,
                                zip_name_problem *problem)
{
    set_problem(problem, ZIP_NAME_ACCEPTED, 0, 0);
    for (size_t i = 0; i < length; ++i) {
        size_t control = control_character_at(name, length, i);
        if (control > 0) {
            set_problem(problem, ZIP_NAME_CONTROL_CHARACTER, i, control);
            return ZIP_NAME_CONTROL_CHARACTER;
        }
    }
#ifdef _WIN32
    if (rules == ZIP_NAME_RULES_SYSTEM)
        rules = ZIP_NAME_RULES_WINDOWS;
#endif
    if (rules != ZIP_NAME_RULES_WINDOWS)
        return ZIP_NAME_ACCEPTED;
    for (size_t start = 0; start < length;) {
        size_t end = start;
        while (end < length && !is_separator(name[end]))
            ++end;
        zip_name_fault fault = check_windows_component(name, start, end, problem);
        if (fault != ZIP_NAME_ACCEPTED)
            return fault;
        start = end + 1;
    }
    return ZIP_NAME_ACCEPTED;
}

/* ---- Paths the system takes ---- */

#ifdef _WIN32
/*
 * 32,767 UTF-16 units with the \\?\UNC\ prefix and the NUL; Windows may put a device name of
 * some twenty more in the place of a drive letter.
 */
#define SYSTEM_PATH_LIMIT (32767 - 8 - 1 - 32)
/* What NTFS, FAT32, exFAT and ReFS take for one name. */
#define SYSTEM_NAME_LIMIT 255
#else
#define SYSTEM_PATH_LIMIT (PATH_MAX - 1)
#define SYSTEM_NAME_LIMIT NAME_MAX
#endif

size_t system_path_limit(void)
{
    return SYSTEM_PATH_LIMIT;
}

size_t system_name_limit(void)
{
    return SYSTEM_NAME_LIMIT;
}

size_t system_path_units(const char *path, size_t length)
{
#ifdef _WIN32
    /* A character of the path is a lead byte of UTF-8; one past U+FFFF takes two units. */
    size_t units = 0;
    for (size_t i = 0; i < length; ++i) {
        unsigned char byte = (unsigned char)path[i];
        if ((byte & 0xC0) != 0x80)
            units += byte >= 0xF0 ? 2 : 1;
    }
    return units;
#else
    (void)path;
    return length;
#endif
}

zip_path_fit measure_system_path(const char *path, size_t *units)
{
    size_t length = strlen(path);
    size_t whole = system_path_units(path, length);
    if (whole > SYSTEM_PATH_LIMIT) {
        *units = whole;
        return ZIP_PATH_TOO_LONG;
    }
    for (size_t start = 0; start < length;) {
        size_t end = start;
        while (end < length && !is_separator(path[end]))
            ++end;
        size_t name = system_path_units(path + start, end - start);
        if (name > SYSTEM_NAME_LIMIT) {
            *units = name;
            return ZIP_PATH_NAME_TOO_LONG;
        }
        start = end + 1;
    }
    *units = whole;
    return ZIP_PATH_FITS;
}

#ifdef _WIN32
wchar_t *system_path_utf16(const char *path)
{
    int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, NULL, 0);
    wchar_t *wide = length > 0 ? malloc(sizeof(wchar_t) * (size_t)length) : NULL;
    if (wide == NULL || MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, wide, length) != length) {
        free(wide);
        return NULL;
    }
    if (wcsncmp(wide, L"\\\\?\\", 4) == 0 || wcsncmp(wide, L"\\\\.\\", 4) == 0)
        return wide;

    /* Room before the full path for the longer prefix, \\?\UNC\ in the place of \\. */
    const size_t room = 8;
    DWORD needed = GetFullPathNameW(wide, 0, NULL, NULL);
    wchar_t *full = needed > 0 ? malloc(sizeof(wchar_t) * (room + needed)) : NULL;
    DWORD written = full != NULL ? GetFullPathNameW(wide, needed, full + room, NULL) : 0;
    free(wide);
    if (written == 0 || written >= needed) {
        free(full);
        return NULL;
    }
    wchar_t *start;
    if (full[room] == L'\\' && full[room + 1] == L'\\') {
        start = full + 2;
        memcpy(start, L"\\\\?\\UNC", 7 * sizeof(wchar_t));
    } else {
        start = full + room - 4;
        memcpy(start, L"\\\\?\\", 4 * sizeof(wchar_t));
    }
    memmove(full, start, sizeof(wchar_t) * (wcslen(start) + 1));
    return full;
}
#endif
