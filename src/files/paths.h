// Where the files of a data set live: "../dats/" + name + suffix, relative
// to the working directory. Scratch files use bare names in the working
// directory.
#pragma once

#include <string>

#include "base/run_state.h"

constexpr const char* DATA_DIR = "../dats/";

// The path of a data set's file: DATA_DIR + dataset + suffix. The name is
// checked by the driver, so every path of a valid run fits in PATH_LEN - 1
// characters; a longer one is refused.
std::string make_path(const char* dataset, const char* suffix);

// Whether `name` may name a data set: 1 to MAX_NAME_LEN characters, no
// directory separator, so the paths built from it stay inside DATA_DIR, and
// no control character.
bool valid_dataset_name(const char* name);

// Stops with the one message for a name that valid_dataset_name refuses.
void check_dataset_name(const char* name);
