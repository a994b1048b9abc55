// Stand-in until the game-file reader lands: the file is only opened.
#include "services/gamefile.h"

#include <fcntl.h>
#include <unistd.h>

struct GameFile {
    int fd;
};

GameFile *gamefile_open(const char *path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    return new GameFile{fd};
}

void gamefile_close(GameFile *file) {
    if (!file)
        return;
    close(file->fd);
    delete file;
}
