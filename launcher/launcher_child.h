// Child processes of the launcher: the one starter for the game and every
// outside tool (curl, xdg-open, tar, the build script), and how a child's end
// is told. Called by the launcher's actions, its workers and the openers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A started child: its process id and the read end of its output pipe, -1
// for none.
struct ChildProcess {
    int32_t pid = -1;
    int32_t out_fd = -1;
};

// Child states as launcher_child_state and launcher_wait_child answer.
inline constexpr int kChildNone = -2;    // no child, or it cannot be waited for
inline constexpr int kChildRunning = -1; // still running
// 0..255: the exit status; 128 + n: ended by signal n. 127 also means the
// program or the working folder could not be had.
inline constexpr int kChildCannotStart = 127;

// Starts args[0] (looked up on PATH when it has no slash) with the rest as
// its arguments. In working_folder unless empty. Piped: input from the null
// device, output and errors into one pipe whose read end lands in out.out_fd.
// Else input from the null device and output appended to log_file (0644 when
// made), or to the null device when none is given or it cannot be opened.
// drop_library_path takes LD_LIBRARY_PATH and LD_PRELOAD out of the child's
// environment (every tool; the game keeps them). False only when no child
// could be made (nothing is then left open); a program or folder that cannot
// be had shows as a child that ends with 127. Any thread may call it.
bool launcher_spawn(const std::vector<std::string> &args, const std::string &working_folder, bool piped,
                    const std::string &log_file, bool drop_library_path, ChildProcess *out);

// The child's state without waiting; the child stays waitable.
int launcher_child_state(int32_t pid);
// The child's state once it has ended; the child stays waitable.
int launcher_wait_child(int32_t pid);
// Collects the ended child (waiting for it when it still runs) and closes its
// pipe; both fields become -1.
void launcher_reap_child(ChildProcess *child);

// Set by the direct start before anything else: the game child is then told
// it was started directly.
void launcher_set_direct_start(bool direct);
bool launcher_direct_start();
