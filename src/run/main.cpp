#include <memory>

#include "run/driver.h"

int main(int argc, char** argv)
{
    auto rs = std::make_unique<run_state>();
    return run_program(*rs, argc, argv);
}
