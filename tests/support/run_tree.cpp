#include "support/run_tree.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

const char* fuzzclust_binary() { return FUZZCLUST_BIN; }

std::string read_file(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const fs::path& p, const std::string& bytes)
{
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + p.string());
}

run_tree::run_tree()
{
    std::random_device rd;
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path p = fs::temp_directory_path() /
                     ("fuzzclust-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
        if (fs::create_directory(p)) {
            root = p;
            break;
        }
    }
    if (root.empty())
        throw std::runtime_error("no temporary tree");
    dats = root / "dats";
    work = root / "work";
    fs::create_directory(dats);
    fs::create_directory(work);
}

run_tree::~run_tree()
{
    std::error_code ec;
    fs::remove_all(root, ec);
}

void run_tree::put(const std::string& rel, const std::string& bytes) const
{
    write_file(root / rel, bytes);
}

std::string run_tree::get(const std::string& rel) const { return read_file(root / rel); }

bool run_tree::exists(const std::string& rel) const { return fs::exists(root / rel); }

void run_tree::add_sample(const std::string& name) const
{
    for (const char* ext : {".inz", ".ind"})
        fs::copy_file(fs::path(FUZZCLUST_EXAMPLES) / (name + ext), dats / (name + ext),
                      fs::copy_options::overwrite_existing);
}

void run_tree::put_dataset(const std::string& name, const std::string& inz,
                           const std::string& ind) const
{
    write_file(dats / (name + ".inz"), inz);
    write_file(dats / (name + ".ind"), ind);
}

static std::map<std::string, std::string> files_below(const fs::path& dir)
{
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file())
            files[fs::relative(e.path(), dir).string()] = read_file(e.path());
    return files;
}

std::map<std::string, std::string> run_tree::dats_files() const { return files_below(dats); }

std::map<std::string, std::string> run_tree::work_files() const { return files_below(work); }

std::vector<std::string> sample_lines(const std::string& file)
{
    std::istringstream in(read_file(fs::path(FUZZCLUST_EXAMPLES) / file));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::string double_bytes(const std::vector<double>& values)
{
    std::string bytes;
    for (double v : values) {
        std::uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        for (int b = 0; b < 8; ++b)
            bytes.push_back(static_cast<char>((bits >> (8 * b)) & 0xff));
    }
    return bytes;
}

static void drain(int fd, std::string& into)
{
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        into.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
}

run_result run_tree::run(const std::vector<std::string>& args, const run_options& opt) const
{
    const fs::path input = root / ".stdin";
    write_file(input, opt.input);
    int out_pipe[2], err_pipe[2];
    if (::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0)
        throw std::runtime_error("pipe");
    std::vector<std::string> words{fuzzclust_binary()};
    words.insert(words.end(), args.begin(), args.end());
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::chdir(work.c_str()) != 0)
            ::_exit(126);
        int in = opt.close_stdin ? -1 : ::open(input.c_str(), O_RDONLY);
        if (in >= 0) {
            ::dup2(in, 0);
            ::close(in);
        } else {
            ::close(0);
        }
        ::dup2(out_pipe[1], 1);
        ::dup2(err_pipe[1], 2);
        ::close(out_pipe[0]);
        ::close(out_pipe[1]);
        ::close(err_pipe[0]);
        ::close(err_pipe[1]);
        for (const auto& e : opt.env)
            ::putenv(const_cast<char*>(e.c_str()));
        if (opt.file_size_limit >= 0) {
            ::signal(SIGXFSZ, SIG_IGN);
            rlimit lim{static_cast<rlim_t>(opt.file_size_limit),
                       static_cast<rlim_t>(opt.file_size_limit)};
            ::setrlimit(RLIMIT_FSIZE, &lim);
        }
        std::vector<char*> argv;
        for (auto& w : words)
            argv.push_back(const_cast<char*>(w.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    run_result r;
    std::thread err_reader([&] { drain(err_pipe[0], r.err); });
    drain(out_pipe[0], r.out);
    err_reader.join();
    int st = 0;
    ::waitpid(pid, &st, 0);
    if (WIFEXITED(st))
        r.status = WEXITSTATUS(st);
    else if (WIFSIGNALED(st))
        r.signal = WTERMSIG(st);
    return r;
}
