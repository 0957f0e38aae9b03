/*
 * Builds the paths of data set files and checks the names that go into them. Callers check a name
 * first, since make_path looks at the length alone.
 */
#include "files/paths.h"

#include <cstring>

#include "files/text_reader.h"
#include "base/console.h"

std::string make_path(const char* dataset, const char* suffix)
{
    char path[PATH_LEN];
    int n = std::snprintf(path, sizeof path, "%s%s%s", DATA_DIR, dataset, suffix);
    // snprintf returns the length it needed, so n equal to the buffer size already means the last
    // character was cut off.
    if (n < 0 || n >= static_cast<int>(sizeof path))
        fail("Pfad %s%s%s ist laenger als %d Zeichen", DATA_DIR, dataset, suffix,
             static_cast<int>(sizeof path) - 1);
    return path;
}

bool valid_dataset_name(const char* name)
{
    std::size_t len = std::strlen(name);
    if (len < 1 || len > static_cast<std::size_t>(MAX_NAME_LEN) ||
        std::strpbrk(name, "/\\") != nullptr)
        return false;
    // Every message prints the name as it is; a control byte there would
    // reach the terminal raw.
    for (const char* p = name; *p != '\0'; ++p)
        if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7f)
            return false;
    // Bytes from 0x80 up pass, so UTF-8 names are accepted, but the length counts bytes.
    return true;
}

void check_dataset_name(const char* name)
{
    if (!valid_dataset_name(name))
        fail("Datensatzname '%s' ungueltig: 1 bis %d Zeichen, ohne / und \\ und ohne "
             "Steuerzeichen",
             printable(name).c_str(), MAX_NAME_LEN);
}
