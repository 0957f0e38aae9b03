/*
 * Builds a temporary tree, runs a program in its work folder and collects its status and output.
 * run stores the input bytes in a file, hands descriptors to start_program, drains both output
 * pipes and only then calls wait_program. The tree lives as long as the run_tree object, so its
 * files must be read before that goes. The remaining functions fill the tree, list what a run left
 * in it, or pick lines out of text.
 */
#include "support/run_tree.h"

#include <fcntl.h>
#include <unistd.h>

#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/child_process.h"

namespace fs = std::filesystem;

const char* fuzzclust_binary() { return FUZZCLUST_BIN; }

run_tree::run_tree()
{
    std::random_device rd;
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path p = fs::temp_directory_path() /
                     ("fuzzclust-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
        // False means the name is already taken, so the next attempt draws another number.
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
    // With an error code remove_all reports failure without throwing, which a destructor must not
    // do.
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

std::map<std::string, std::string> files_below(const fs::path& dir)
{
    std::map<std::string, std::string> files;
    if (!fs::exists(dir))
        return files;
    // Links to folders are not followed: such a link shows as "name/" without its contents. A file
    // b.txt in folder a gives the two entries "a/" and "a/b.txt".
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        const std::string name = fs::relative(e.path(), dir).string();
        if (e.is_regular_file())
            files[name] = read_file(e.path());
        else if (e.is_directory())
            files[name + "/"] = "";
        else
            files[name] = "<other>";
    }
    return files;
}

std::map<std::string, std::string> run_tree::dats_files() const { return files_below(dats); }

std::map<std::string, std::string> run_tree::work_files() const { return files_below(work); }

run_result run_report(const run_tree& t, const std::vector<std::string>& args, run_options opt)
{
    opt.program = FUZZCLUST_REPORT_BIN;
    return t.run(args, opt);
}

std::string last_line(const std::string& out)
{
    // For "a\nbad\n\n" end is 4, the line feed before it is at 1, so from is 2 and three
    // characters, "bad", are returned.
    const std::size_t end = out.find_last_not_of('\n');
    if (end == std::string::npos)
        return "";
    const std::size_t begin = out.rfind('\n', end);
    const std::size_t from = begin == std::string::npos ? 0 : begin + 1;
    return out.substr(from, end - from + 1);
}

std::vector<std::string> sample_lines(const std::string& file)
{
    std::istringstream in(read_file(fs::path(FUZZCLUST_EXAMPLES) / file));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Reads until the end or an error, then closes fd, so the caller must not close it again.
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
    // Lies beside dats and work, so neither dats_files nor work_files lists it.
    const fs::path input = root / ".stdin";
    write_file(input, opt.input);
    int out_pipe[2], err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    const int in = opt.close_stdin ? -1 : ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
    launch_options lo;
    lo.dir = work;
    lo.args = args;
    lo.in = in;
    // An input file that cannot be opened counts as no standard input; otherwise the child would
    // inherit the test's own.
    lo.close_stdin = opt.close_stdin || in < 0;
    const int to = opt.stdout_to.empty() || opt.stdout_to == "-"
                       ? -1
                       : ::open(opt.stdout_to.c_str(), O_WRONLY | O_CLOEXEC);
    // With a file as standard output nobody writes to out_pipe, so its drain ends at once and
    // r.out stays empty.
    lo.out = to >= 0 ? to : out_pipe[1];
    // start_program looks at this before lo.out, so the pipe set above is not used for "-".
    lo.close_stdout = opt.stdout_to == "-";
    lo.err = err_pipe[1];
    lo.env = opt.env;
    lo.file_size_limit = opt.file_size_limit;
    lo.address_space_limit = opt.address_space_limit;
    lo.program = opt.program;
    lo.user = opt.user;
    const pid_t pid = start_program(lo);
    // The parent gives up its copies of the child's descriptors; a write end left open here would
    // keep drain waiting forever.
    if (in >= 0)
        ::close(in);
    if (to >= 0)
        ::close(to);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (pid < 0)
        throw std::runtime_error("fork");
    std::string out, err;
    // Both pipes are read at the same time: a child blocked on a full error pipe would never
    // finish the output that a single reader is waiting for.
    std::thread err_reader([&] { drain(err_pipe[0], err); });
    drain(out_pipe[0], out);
    err_reader.join();
    // Waiting comes after the drains, since a child with more output than a pipe holds cannot end
    // until it is read.
    run_result r = wait_program(pid);
    r.out = std::move(out);
    r.err = std::move(err);
    return r;
}
