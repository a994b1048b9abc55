// The texts of the input test switches: the TRV_TEST_TOUCH script (timed
// touch points and releases, with straight moves between them) and the
// comma-separated numbers of the right-stick switches.
#include <cstring>

#include "main/ini.h"
#include "services/input_internal.h"
#include "services/input_round.h"

namespace {

// The readers advance the text pointer only past a field that parsed, so a caller can stop at the
// first bad field and keep what came before. touch_script_parse uses them to build a list of
// steps, which touch_script_point turns into a position for a given time. input_scan_numbers reads
// comma lists that mix whole and floating numbers.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

} // namespace

// Accepts a field of up to 63 characters that ends at the given separator; for a comma the end of
// the text will do as well. On failure neither p nor out changes.
bool input_read_number_until(const char *&p, char end, double *out) {
    char field[64];
    int len = 0;
    while (p[len] && p[len] != ':' && p[len] != ',' && len < 63) {
        char c = p[len];
        if (!((c >= '0' && c <= '9') || c == '.' || c == '+' || c == '-' || c == ' ' || c == 'e' ||
              c == 'E'))
            return false;
        field[len++] = c;
    }
    if (p[len] != end && !(end == ',' && p[len] == 0))
        return false;
    field[len] = 0;
    double v;
    if (!ini_parse_number(field, &v) || !(v == v))
        return false;
    *out = v;
    // Steps over the separator but never over the terminating zero.
    p += p[len] ? len + 1 : len;
    return true;
}

bool input_read_time(const char *&p, double *out) { return input_read_number_until(p, ':', out); }

bool input_read_int(const char *&p, int32_t *out) {
    const char *q = p;
    while (is_space(*q))
        q++;
    bool negative = false;
    if (*q == '+' || *q == '-')
        negative = *q++ == '-';
    if (*q < '0' || *q > '9')
        return false;
    int64_t v = 0;
    // Digits are still consumed once v passes 2^31, but v stops growing, so it cannot overflow.
    // 99999999999 ends as INT32_MAX.
    for (; *q >= '0' && *q <= '9'; q++)
        if (v <= 0x80000000ll)
            v = v * 10 + (*q - '0');
    v = negative ? -v : v;
    *out = v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : static_cast<int32_t>(v);
    p = q;
    return true;
}

int input_scan_numbers(const char *text, double *out, int max, uint32_t int_mask) {
    const char *p = text;
    int n = 0;
    while (n < max) {
        if (n > 0) {
            if (*p != ',')
                break;
            p++;
        }
        // A whole-number field stops at its first non-digit: 12.5 gives 12, and the missing comma
        // then ends the scan.
        if (int_mask & (1u << n)) {
            int32_t v;
            if (!input_read_int(p, &v))
                break;
            out[n++] = v;
            continue;
        }
        // One field up to the next comma; a field with more than a number in
        // it gives its number and ends the scan, as a format's next literal
        // would fail there.
        char field[64];
        int len = 0;
        bool plain = true;
        while (p[len] && p[len] != ',' && len < 63) {
            char c = p[len];
            plain = plain && ((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' ||
                              c == 'e' || c == 'E' || is_space(c));
            field[len++] = c;
        }
        field[len] = 0;
        double v;
        if (!ini_parse_number(field, &v))
            break;
        out[n++] = v;
        if (!plain || (p[len] && p[len] != ','))
            break;
        p += len;
    }
    return n;
}

// A bad step ends the parse and keeps the earlier ones. The text 1.5:100:120,2:- gives a touch at
// 1.5 s and a release at 2 s.
void touch_script_parse(const char *text, TouchScript *out) {
    out->count = 0;
    const char *p = text;
    while (*p && out->count < kTouchSteps) {
        TouchStep step{};
        const char *q = p;
        if (!input_read_time(q, &step.time))
            return;
        // Only a lone minus is a release; -5 is still read as a coordinate.
        if (*q == '-' && (q[1] == ',' || q[1] == 0)) {
            step.release = 1;
            q++;
        } else {
            if (!input_read_int(q, &step.x))
                return;
            // The colon is optional because input_read_int skips spaces, so 100 120 works too.
            if (*q == ':')
                q++;
            if (!input_read_int(q, &step.y))
                return;
        }
        if (*q != ',' && *q != 0)
            return;
        out->steps[out->count++] = step;
        p = *q == ',' ? q + 1 : q;
    }
}

// Expects steps in time order, as the first later step ends the search. Before the first step or
// after a release it returns 0 and leaves x and y alone.
int touch_script_point(const TouchScript &script, double t, int32_t *x, int32_t *y) {
    bool have = false, known = false;
    double px = 0, py = 0, prev_time = 0;
    for (int i = 0; i < script.count; i++) {
        const TouchStep &step = script.steps[i];
        if (step.time <= t) {
            have = !step.release;
            px = step.x;
            py = step.y;
            prev_time = step.time;
            known = true;
            continue;
        }
        // Moves in a straight line toward the next touch: from 0,0 at 1 s to 100,50 at 2 s, the
        // time 1.25 gives 25,13. Ahead of a release the point stays where it is.
        if (have && !step.release && known && step.time > prev_time) {
            double f = (t - prev_time) / (step.time - prev_time);
            px += (step.x - px) * f;
            py += (step.y - py) * f;
        }
        break;
    }
    if (!have)
        return 0;
    *x = round_half_away(px);
    *y = round_half_away(py);
    return 1;
}
