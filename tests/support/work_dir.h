// A fresh temporary working directory for in-process tests of steps that
// use the scratch files; the previous working directory is restored after.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>

class work_dir {
public:
    work_dir()
    {
        old_ = std::filesystem::current_path();
        std::random_device rd;
        path_ = std::filesystem::temp_directory_path() /
                ("fuzzclust-unit-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
        std::filesystem::create_directories(path_ / "work");
        std::filesystem::create_directories(path_ / "dats");
        std::filesystem::current_path(path_ / "work");
    }
    ~work_dir()
    {
        std::filesystem::current_path(old_);
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    work_dir(const work_dir&) = delete;
    work_dir& operator=(const work_dir&) = delete;

    std::filesystem::path root() const { return path_; }

private:
    std::filesystem::path old_;
    std::filesystem::path path_;
};
