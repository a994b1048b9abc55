/*
 * Walks environ once and collects pointers, not copies; the closing null gives the list the shape
 * exec-style calls expect.
 */
#include "main/child_env.h"

#include <cstring>

extern char **environ;

std::vector<char *> child_env_without_loader() {
    std::vector<char *> env;
    for (char **e = environ; e && *e; e++)
        if (std::strncmp(*e, "LD_LIBRARY_PATH=", 16) != 0 && std::strncmp(*e, "LD_PRELOAD=", 11) != 0)
            env.push_back(*e);
    env.push_back(nullptr);
    return env;
}
