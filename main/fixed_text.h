// Numbers as printf's "%.Nf" would print them in the "C" locale, whatever
// locale the process runs in.
#pragma once

struct FixedText {
    char s[64];
};

// v with `decimals` digits after the point ("%.*f"); empty when the text
// would not fit the buffer.
FixedText fixed_text(double v, int decimals);
