// Stand-in until the dump's headers are read: nothing is loaded.
#include "main/dump_headers.h"

int game_load_dump(GameFile *, const char *, CodeImages *images) {
    *images = CodeImages{};
    return 0;
}
