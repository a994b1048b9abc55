// Numbers as printf's "%.Nf" would print them in the "C" locale, whatever
// locale the process runs in.
#pragma once

struct FixedText {
    char s[64];
};

// v with `decimals` digits after the point ("%.*f"); a value too large for
// the buffer is cut.
FixedText fixed_text(double v, int decimals);
