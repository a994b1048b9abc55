#include "launcher/launcher_child.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "main/child_env.h"

extern char **environ;

namespace {

std::atomic<bool> g_direct_start{false};

// The program's file as execvp would find it, looked up before the fork so
// that the child allocates nothing. Empty when PATH has no such program.
std::string find_program(const std::string &name) {
    if (name.empty())
        return {};
    if (name.find('/') != std::string::npos)
        return name;
    const char *path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/local/bin:/bin:/usr/bin";
    size_t start = 0;
    for (;;) {
        size_t end = dirs.find(':', start);
        std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
        struct stat st {};
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (end == std::string::npos)
            return {};
        start = end + 1;
    }
}

// In the child: fd becomes `target`, open across the exec. dup2 onto itself
// would keep the close-on-exec mark, so that case clears it by hand.
void move_fd(int fd, int target) {
    if (fd < 0)
        return;
    if (fd == target) {
        (void)fcntl(fd, F_SETFD, 0);
        return;
    }
    while (dup2(fd, target) < 0 && errno == EINTR) {
    }
}

int state_of(const siginfo_t &info) {
    if (info.si_code == CLD_EXITED)
        return info.si_status & 0xff;
    if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED)
        return 128 + info.si_status;
    return kChildNone;
}

int wait_state(int32_t pid, int flags) {
    if (pid <= 0)
        return kChildNone;
    siginfo_t info{};
    int r;
    while ((r = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | flags)) < 0 && errno == EINTR) {
    }
    if (r < 0)
        return kChildNone;
    // WNOHANG with the child still running leaves si_pid 0.
    if (info.si_pid == 0)
        return kChildRunning;
    return state_of(info);
}

} // namespace

bool launcher_spawn(const std::vector<std::string> &args, const std::string &working_folder, bool piped,
                    const std::string &log_file, bool drop_library_path, ChildProcess *out) {
    *out = ChildProcess{};
    if (args.empty())
        return false;
    // Everything the child needs is built here: after a fork of a threaded
    // process only async-signal-safe calls are sound (another thread may
    // have held the allocator's lock).
    const std::string program = find_program(args[0]);
    std::vector<char *> argv;
    argv.reserve(args.size() + 1);
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char *> envp;
    if (drop_library_path) {
        envp = child_env_without_loader();
    } else {
        for (char **e = environ; e && *e; e++)
            envp.push_back(*e);
        envp.push_back(nullptr);
    }
    const char *folder = working_folder.empty() ? nullptr : working_folder.c_str();
    const char *log = log_file.empty() ? nullptr : log_file.c_str();

    // Close-on-exec everywhere: a child of another worker must not inherit
    // this pipe, or its reader would never see the end of the output.
    int pipe_fds[2] = {-1, -1};
    if (piped && pipe2(pipe_fds, O_CLOEXEC) != 0)
        return false;
    pid_t pid = fork();
    if (pid < 0) {
        if (piped) {
            close(pipe_fds[0]);
            close(pipe_fds[1]);
        }
        return false;
    }
    if (pid == 0) {
        // A blocked signal mask would survive the exec and keep SIGTERM from
        // ending a cancelled tool.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        move_fd(open("/dev/null", O_RDONLY | O_CLOEXEC), 0);
        int target = -1;
        if (piped) {
            close(pipe_fds[0]);
            target = pipe_fds[1];
        } else {
            if (log)
                target = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
            if (target < 0)
                target = open("/dev/null", O_WRONLY | O_CLOEXEC);
        }
        if (target == 2) {
            move_fd(target, 1);
            move_fd(target, 2);
        } else {
            move_fd(target, 2);
            move_fd(target, 1);
        }
        if (folder && chdir(folder) != 0)
            _exit(kChildCannotStart);
        if (!program.empty())
            execve(program.c_str(), argv.data(), envp.data());
        _exit(kChildCannotStart);
    }
    if (piped)
        close(pipe_fds[1]);
    out->pid = pid;
    out->out_fd = piped ? pipe_fds[0] : -1;
    return true;
}

int launcher_child_state(int32_t pid) { return wait_state(pid, WNOHANG); }

int launcher_wait_child(int32_t pid) { return wait_state(pid, 0); }

void launcher_reap_child(ChildProcess *child) {
    if (child->pid > 0) {
        while (waitpid(child->pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    if (child->out_fd >= 0)
        close(child->out_fd);
    *child = ChildProcess{};
}

void launcher_set_direct_start(bool direct) { g_direct_start.store(direct, std::memory_order_relaxed); }

bool launcher_direct_start() { return g_direct_start.load(std::memory_order_relaxed); }
