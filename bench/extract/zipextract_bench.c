/* Extracts one archive with the extraction layer: zipextract_bench ARCHIVE FOLDER */
#include "install/zipextract.h"

#include <stdio.h>

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: %s ARCHIVE FOLDER\n", argv[0]);
        return 2;
    }
    int result = extract_zip_to_folder(argv[1], argv[2], NULL, NULL);
    if (result != 0)
        fprintf(stderr, "extraction failed: %d\n", result);
    return result == 0 ? 0 : 1;
}
