// Control-flow analysis and the two program forms: structured functions
// where the nesting allows, else a program-counter switch.
#include <cstdio>
#include <cstring>

#include "gpu/pica/pica_state.h"
#include "gpu/pica_vsgen/vsgen.h"
#include "gpu/pica_vsgen/vsgen_internal.h"
#include "main/env_switch.h"

namespace {

// The generated text writes the end of the program as a literal 4096 (pc = 4096u and the name
// f<entry>_4096), so this constant must stay equal to it.
constexpr uint32_t kWords = kPicaProgramWords;
constexpr int kWorkStack = 8192;

enum : uint32_t {
    kBreak = 0x20, kNop = 0x21, kEnd = 0x22, kBreakc = 0x23, kCall = 0x24, kCallc = 0x25, kCallu = 0x26,
    kIfu = 0x27, kIfc = 0x28, kLoop = 0x29, kEmit = 0x2A, kSetemit = 0x2B, kJmpc = 0x2C, kJmpu = 0x2D,
};

EnvSwitch s_flat{"TRV_VSGEN_FLAT"};
EnvSwitch s_trace{"TRV_VSGEN_TRACE"};

// Rebuilt by every translation; only the drawing thread translates.
struct VsgenFlow {
    // Each pair of start and end appears once, because both numbers make up the name of the
    // generated function and a second entry would define that function twice.
    VsgenRange ranges[kVsgenMaxRanges];
    int count;
    // Null until the first analysis; vsgen_fail_reason turns that into an empty string.
    const char *reason;
    uint8_t visited[kWords];
    // Words that must begin their own switch case: pc can be set to them, or a stack entry ends
    // there. A case is emitted for a word that is both labelled and visited.
    uint8_t label[kWords];
    uint16_t work[kWorkStack];
    int work_size;
    // Set when a reached instruction needs the generated stack. Without it the st_ arrays and sp
    // are not declared, so an op whose text names them has to set this during the walk.
    bool stack_use;
};
VsgenFlow g_flow;

// The caller keeps pc below kWords: the operand descriptors lie behind the program in the same
// memory and would be read as instructions.
uint32_t word_at(uint32_t pc) { return g_pica.shader_memory[pc]; }
uint32_t op_of(uint32_t w) { return w >> 26; }
// Twelve bits, so a target is 4095 at most and lies inside the program. Adding count_of (up to
// 255) can pass the end, which is why the walks test against kWords as well as the range's end.
uint32_t target_of(uint32_t w) { return (w >> 10) & 0xFFF; }
uint32_t count_of(uint32_t w) { return w & 0xFF; }
uint32_t entry_point() { return g_pica.regs[0x2BA] & 0xFFFF; }

// NOP, EMIT and SETEMIT sit in the flow opcode range but simply run on to the next word, so they
// count as straight-line code.
bool is_flow(uint32_t op) { return op >= 0x20 && op <= 0x2D && op != kNop && op != kEmit && op != kSetemit; }

// One word of a walk: 0 go on at *next, 1 the walk ends, -1 failure.
int scan_word(uint32_t pc, uint32_t depth, uint32_t *next) {
    // This walk and emit_body must step over the same words. A range that emit_body calls but that
    // was not recorded here would have no function in the generated text.
    const uint32_t w = word_at(pc);
    const uint32_t op = op_of(w), t = target_of(w), n = count_of(w);
    *next = pc + 1;
    switch (op) {
    case kJmpc:
    case kJmpu:
        // A jump may land in the middle of another body, which nested functions cannot express, so
        // the caller falls back to the dispatcher.
        g_flow.reason = "jumps (JMPC/JMPU)";
        return -1;
    case kBreak:
    case kEnd:
        return 1;
    case kCall:
    case kCallc:
    case kCallu:
        // A CALL with a count of 0 gives an empty range, which succeeds without an entry;
        // emit_body writes nothing for it.
        return vsgen_scan_range(t, t + n, depth + 1) < 0 ? -1 : 0;
    case kIfu:
    case kIfc:
        // The walk resumes at t + n, so an end at or before the IF would repeat it forever: at
        // word 10 with t = 6 and n = 4 it would come back to 10.
        if (pc >= t + n) {
            g_flow.reason = "an IF ending before itself";
            return -1;
        }
        // The part for a true condition is [pc + 1, t) and the other one is [t, t + n). An IF at
        // 100 with t = 110 and n = 5 covers 101-109 and 110-114, then goes on at 115.
        if (vsgen_scan_range(pc + 1, t, depth + 1) < 0 || vsgen_scan_range(t, t + n, depth + 1) < 0)
            return -1;
        *next = t + n;
        return 0;
    case kLoop:
        // A LOOP's target is the last word of its body, not the one after it, hence t + 1 as the
        // end here and in both program forms.
        if (pc >= t + 1) {
            g_flow.reason = "a LOOP ending before itself";
            return -1;
        }
        if (vsgen_scan_range(pc + 1, t + 1, depth + 1) < 0)
            return -1;
        *next = t + 1;
        return 0;
    default:
        return 0;
    }
}

// The top level: the program from its entry point at depth 0.
int analyse() {
    const uint32_t e = entry_point();
    // The register gives 16 bits, so the entry may exceed the program even though branch targets
    // cannot.
    if (e >= kWords) {
        g_flow.reason = "entry point out of range";
        return -1;
    }
    g_flow.reason = "";
    // The program itself is entered by hand as entry 0 at depth 0, and this also empties the table
    // of the previous shader. vsgen_scan_range appends behind it.
    g_flow.count = 1;
    g_flow.ranges[0] = VsgenRange{static_cast<uint16_t>(e), static_cast<uint16_t>(kWords), 0};
    uint32_t pc = e;
    while (pc < kWords) {
        uint32_t next;
        int r = scan_word(pc, 0, &next);
        if (r < 0)
            return -1;
        if (r > 0)
            break;
        pc = next;
    }
    return 0;
}

// CALL is unconditional, CALLU and IFU test a bool uniform, CALLC and IFC
// the condition flags. out holds 64 bytes.
void flow_condition(char *out, uint32_t w) {
    const uint32_t op = op_of(w);
    if (op == kCall)
        snprintf(out, 64, "true");
    else if (op == kCallu || op == kIfu)
        snprintf(out, 64, "bu(%uu)", (w >> 22) & 0xF);
    else
        vsgen_condition(out, w);
}

// Empty ranges have no function, so a literal 0 stands in for the call and reads as "ran to its
// end". The caller's present test must agree with the early return of vsgen_scan_range.
const char *fn_or_zero(char *out, size_t size, uint32_t start, uint32_t end, bool present) {
    if (present)
        snprintf(out, size, "f%u_%u()", start, end);
    else
        snprintf(out, size, "0");
    return out;
}

// Generated functions return 0 when they run to their end, 1 after END and 2 after BREAK or a
// taken BREAKC. The caller's text decides how far 1 and 2 travel.
void emit_body(const VsgenRange &r) {
    uint32_t pc = r.start;
    while (pc < r.end && pc < kWords) {
        const uint32_t w = word_at(pc);
        const uint32_t op = op_of(w), t = target_of(w), n = count_of(w);
        char cond[64], a[32], b[32];
        switch (op) {
        case kNop:
        case kEmit:
        case kSetemit:
            pc++;
            continue;
        case kBreak:
            vsgen_emit("    return 2;\n");
            return;
        case kEnd:
            vsgen_emit("    return 1;\n");
            return;
        case kBreakc:
            vsgen_condition(cond, w);
            vsgen_emit("    if (%s) return 2;\n", cond);
            pc++;
            continue;
        case kCall:
        case kCallc:
        case kCallu:
            flow_condition(cond, w);
            // The emitted test passes on a 1 alone, so END inside the called body stops the whole
            // program, while 0 and 2 both continue after the CALL.
            if (n > 0)
                vsgen_emit("    if (%s) { if (f%u_%u() == 1) return 1; }\n", cond, t, t + n);
            pc++;
            continue;
        case kIfu:
        case kIfc:
            flow_condition(cond, w);
            fn_or_zero(a, sizeof a, pc + 1, t, pc + 1 < t && pc + 1 < kWords);
            fn_or_zero(b, sizeof b, t, t + n, n > 0);
            // Both nonzero results are returned from here, so a BREAK inside an IF reaches the
            // loop around it and an END reaches main.
            vsgen_emit("    { int r_ = 0; if (%s) r_ = %s; else r_ = %s; if (r_ != 0) return r_; }\n", cond, a, b);
            pc = t + n;
            continue;
        case kLoop:
            fn_or_zero(a, sizeof a, pc + 1, t + 1, pc + 1 < t + 1 && pc + 1 < kWords);
            // The low byte is the number of repeats after the first pass, the next byte the start
            // of aL and the third a signed step. For 0x00FF0203 the body runs 4 times with aL = 2,
            // 1, 0, -1, and aL is -2 afterwards. A BREAK skips the step of its pass.
            vsgen_emit("    { uint iu_ = d.iu[%u]; aL = int((iu_ >> 8) & 0xffu); int n_ = int(iu_ & 0xffu), s_ = "
                       "int(iu_ << 8) >> 24;\n      for (int k_ = 0; k_ <= n_; k_++) { int r_ = %s; if (r_ == 1) "
                       "return 1; if (r_ == 2) break; aL += s_; } }\n",
                       (w >> 22) & 3, a);
            pc = t + 1;
            continue;
        default:
            vsgen_emit_instruction(w);
            pc++;
            continue;
        }
    }
    vsgen_emit("    return 0;\n");
}

// With push false the word becomes a case boundary without being a place to walk from. Words past
// the program are dropped, as pc values from 4096 up end the generated loop.
void label_push(uint32_t pc, bool push) {
    if (pc >= kWords)
        return;
    g_flow.label[pc] = 1;
    if (push && g_flow.work_size < kWorkStack)
        g_flow.work[g_flow.work_size++] = static_cast<uint16_t>(pc);
}

// Marks what the program can reach, following both outcomes of a condition because uniforms and
// flags are unknown here. Each word is visited once, so backward jumps and recursive calls end the
// walk too.
void dispatcher_walk(uint32_t e) {
    memset(g_flow.visited, 0, sizeof g_flow.visited);
    memset(g_flow.label, 0, sizeof g_flow.label);
    g_flow.work_size = 0;
    g_flow.stack_use = false;
    label_push(e, true);
    while (g_flow.work_size > 0) {
        uint32_t pc = g_flow.work[--g_flow.work_size];
        while (pc < kWords && !g_flow.visited[pc]) {
            g_flow.visited[pc] = 1;
            const uint32_t w = word_at(pc);
            const uint32_t op = op_of(w), t = target_of(w), n = count_of(w);
            if (!is_flow(op)) {
                pc++;
                continue;
            }
            switch (op) {
            case kBreak:
                // kBreakText names sp and st_loop, so even a BREAK outside any loop needs the
                // stack declared.
                g_flow.stack_use = true;
                break;
            case kBreakc:
                g_flow.stack_use = true;
                label_push(pc + 1, true);
                break;
            case kCall:
            case kCallc:
            case kCallu:
                g_flow.stack_use = true;
                label_push(t, true);
                // The callee's end needs a boundary so that the generated end check runs there,
                // but it is not walked from here: it counts as reached if the callee's own code
                // runs into it.
                label_push(t + n, false);
                label_push(pc + 1, true);
                break;
            case kIfu:
            case kIfc:
                g_flow.stack_use = true;
                // Both parts and the word after them are walked. With n = 0 the last two are the
                // same word, and the visited test makes the second walk stop at once.
                label_push(pc + 1, true);
                label_push(t, true);
                label_push(t + n, true);
                break;
            case kLoop:
                g_flow.stack_use = true;
                label_push(pc + 1, true);
                if (t != kWords - 1)
                    label_push(t + 1, true);
                break;
            case kJmpc:
            case kJmpu:
                label_push(t, true);
                label_push(pc + 1, true);
                break;
            default: // END
                break;
            }
            // Leaves the straight run: whatever can follow a flow instruction has been put on the
            // work stack above.
            break;
        }
    }
}

// An entry says where a body starts, at which pc it is finished and where to go then; rep, inc and
// loop matter to a LOOP. The sp < 16 test in the text keeps the index inside the generated arrays.
void emit_push(uint32_t start, uint32_t final_pc, uint32_t ret, const char *rep, const char *inc, const char *loop) {
    vsgen_emit("      if (sp < 16) { st_start[sp] = %uu; st_final[sp] = %uu; st_ret[sp] = %uu; st_rep[sp] = %s; "
               "st_inc[sp] = %s; st_loop[sp] = %s; sp++; }\n",
               start, final_pc, ret, rep, inc, loop);
}

// Drops the IF and CALL entries above the innermost loop, then leaves that loop through its return
// address without stepping aL. With no loop on the stack the program ends.
const char kBreakText[] = "      while (sp > 0 && !st_loop[sp - 1]) sp--;\n"
                          "      if (sp == 0) { pc = 4096u; break; }\n"
                          "      pc = st_ret[sp - 1]; sp--; break;\n";

// One case is a straight run from label j up to the first flow instruction or the next label. The
// emitted break leaves the switch, so the step loop checks pc and the stack before the next case.
void emit_case(uint32_t j) {
    vsgen_emit("    case %uu: {\n", j);
    uint32_t k = j;
    for (;;) {
        const uint32_t w = word_at(k);
        const uint32_t op = op_of(w), t = target_of(w), n = count_of(w), next = k + 1;
        if (!is_flow(op)) {
            if (op < 0x20 || op > 0x2D)
                vsgen_emit_instruction(w);
            // Running off the last word ends the program just as END does.
            if (next >= kWords) {
                vsgen_emit("      pc = 4096u; break;\n");
                break;
            }
            // The run stops even though the next word simply follows, because a body may end there
            // and st_final is compared between cases only.
            if (g_flow.label[next]) {
                vsgen_emit("      pc = %uu; break;\n", next);
                break;
            }
            k = next;
            continue;
        }
        char cond[64];
        switch (op) {
        case kEnd:
            // The break leaves just the switch; the test for 4096 behind it then leaves the step
            // loop.
            vsgen_emit("      pc = 4096u; break;\n");
            break;
        case kBreak:
            vsgen_emit("%s", kBreakText);
            break;
        case kBreakc:
            vsgen_condition(cond, w);
            vsgen_emit("      if (!%s) { pc = %uu; break; }\n", cond, next);
            vsgen_emit("%s", kBreakText);
            break;
        case kCall:
        case kCallc:
        case kCallu:
            flow_condition(cond, w);
            vsgen_emit("      if (%s) {\n", cond);
            // With n = 0 the end equals the start, so the entry is popped before anything of the
            // body runs and pc becomes next.
            emit_push(t, t + n, next, "0", "0", "false");
            vsgen_emit("      pc = %uu; } else pc = %uu;\n      break;\n", t, next);
            break;
        case kIfu:
        case kIfc:
            flow_condition(cond, w);
            vsgen_emit("      if (%s) {\n", cond);
            // The true part ends at t but returns to t + n, which skips the other part. An empty
            // part ends where it starts and is popped at once.
            emit_push(next, t, t + n, "0", "0", "false");
            vsgen_emit("      pc = %uu; } else {\n", next);
            emit_push(t, t + n, t + n, "0", "0", "false");
            vsgen_emit("      pc = %uu; }\n      break;\n", t);
            break;
        case kLoop: {
            const uint32_t i = (w >> 22) & 3;
            char rep[32], inc[40];
            snprintf(rep, sizeof rep, "int(d.iu[%u] & 0xffu)", i);
            snprintf(inc, sizeof inc, "(int(d.iu[%u] << 8) >> 24)", i);
            vsgen_emit("      aL = int((d.iu[%u] >> 8) & 0xffu);\n", i);
            // rep counts the passes still to come after the first, so a low byte of 3 gives 4
            // passes, the same as in the structured form.
            emit_push(next, t + 1, t + 1, rep, inc, "true");
            vsgen_emit("      pc = %uu; break;\n", next);
            break;
        }
        case kJmpc:
            vsgen_condition(cond, w);
            vsgen_emit("      pc = %s ? %uu : %uu; break;\n", cond, t, next);
            break;
        default: // JMPU
            // The lowest count bit inverts the test: when it is 0 the jump is taken for a true
            // uniform, when it is 1 for a false one.
            vsgen_emit("      pc = (bu(%uu) != %s) ? %uu : %uu; break;\n", (w >> 22) & 0xF, (n & 1) ? "true" : "false",
                       t, next);
            break;
        }
        break;
    }
    vsgen_emit("    }\n");
}

} // namespace

const VsgenRange *vsgen_ranges() { return g_flow.ranges; }
int vsgen_range_count() { return g_flow.count; }
const char *vsgen_fail_reason() { return g_flow.reason ? g_flow.reason : ""; }

int vsgen_scan_range(uint32_t start, uint32_t end, uint32_t depth) {
    // An empty range succeeds without an entry, so no function is declared for it.
    if (start >= end || start >= kWords)
        return 0;
    if (depth > kVsgenMaxDepth) {
        g_flow.reason = "nesting deeper than 8";
        return -1;
    }
    int found = -1;
    for (int i = 0; i < g_flow.count; i++)
        if (g_flow.ranges[i].start == start && g_flow.ranges[i].end == end) {
            found = i;
            break;
        }
    if (found >= 0) {
        // A range already walked at this depth or deeper has passed. One met deeper is walked
        // again: with five levels below it, it passes at depth 3 (3 + 5 = 8) but fails at depth 5.
        // Recursion comes back deeper every time and so ends at the limit, which matters because
        // GLSL forbids it.
        if (g_flow.ranges[found].depth >= depth)
            return 0;
        g_flow.ranges[found].depth = static_cast<uint8_t>(depth);
    } else {
        if (g_flow.count >= kVsgenMaxRanges) {
            g_flow.reason = "too many ranges";
            return -1;
        }
        // The entry is added before its body is walked, so outer ranges come before those first
        // met inside them.
        g_flow.ranges[g_flow.count++] =
            VsgenRange{static_cast<uint16_t>(start), static_cast<uint16_t>(end), static_cast<uint8_t>(depth)};
    }
    uint32_t pc = start;
    while (pc < end && pc < kWords) {
        uint32_t next;
        int r = scan_word(pc, depth, &next);
        if (r < 0)
            return -1;
        if (r > 0)
            return 0;
        pc = next;
    }
    return 0;
}

int vsgen_emit_structured() {
    // The analysis comes first: its table drives everything below, and a failure returns before
    // the text buffer is touched.
    if (analyse() < 0)
        return -1;
    vsgen_text_reset();
    vsgen_emit_prelude();
    // The registers are globals here because all the generated functions share them; the
    // dispatcher can keep them local to main.
    for (int k = 0; k < 16; k++)
        vsgen_emit("vec4 v%d = vec4(0, 0, 0, 1), r%d = vec4(0), o%d = vec4(0);\n", k, k, k);
    vsgen_emit("int a0x = 0, a0y = 0, aL = 0; bool cx = false, cy = false;\n");
    // All prototypes come first, since a body may call a function that is defined further down.
    for (int i = 0; i < g_flow.count; i++)
        vsgen_emit("int f%u_%u();\n", g_flow.ranges[i].start, g_flow.ranges[i].end);
    for (int i = 0; i < g_flow.count; i++) {
        vsgen_emit("int f%u_%u() {\n", g_flow.ranges[i].start, g_flow.ranges[i].end);
        emit_body(g_flow.ranges[i]);
        vsgen_emit("}\n");
    }
    vsgen_emit("void main() {\n");
    vsgen_emit_fetches();
    vsgen_emit("  f%u_4096();\n", entry_point());
    vsgen_emit_outputs();
    return vsgen_text_failed() ? -1 : 0;
}

int vsgen_emit_dispatcher() {
    const uint32_t e = entry_point();
    if (e >= kWords)
        return -1;
    // The walk must finish before any case is written: a later branch can still add a label inside
    // an earlier run.
    dispatcher_walk(e);
    vsgen_text_reset();
    vsgen_emit_prelude();
    vsgen_emit("void main() {\n");
    for (int k = 0; k < 16; k++)
        vsgen_emit("  vec4 v%d = vec4(0, 0, 0, 1), r%d = vec4(0), o%d = vec4(0);\n", k, k, k);
    vsgen_emit_fetches();
    vsgen_emit("  int a0x = 0, a0y = 0, aL = 0; bool cx = false, cy = false;\n");
    if (g_flow.stack_use) {
        vsgen_emit("  uint st_final[16], st_ret[16], st_start[16]; int st_rep[16], st_inc[16]; bool st_loop[16]; "
                   "int sp = 0;\n");
        // The step limit bounds the generated loop, so a program that never reaches its end still
        // finishes.
        vsgen_emit("  uint pc = %uu;\n  for (int steps = 0; steps < 65536; steps++) {\n", e);
        // Reaching the top entry's end repeats its loop or returns, then
        // looks at the entry below.
        vsgen_emit("    while (sp > 0 && pc == st_final[sp - 1]) {\n"
                   "      if (st_loop[sp - 1]) {\n"
                   "        aL += st_inc[sp - 1];\n"
                   "        if (st_rep[sp - 1] > 0) { st_rep[sp - 1]--; pc = st_start[sp - 1]; break; }\n"
                   "      }\n"
                   "      pc = st_ret[sp - 1]; sp--;\n"
                   "    }\n");
    } else {
        vsgen_emit("  uint pc = %uu;\n  for (int steps = 0; steps < 65536; steps++) {\n", e);
    }
    vsgen_emit("    if (pc >= 4096u) break;\n    switch (pc) {\n");
    for (uint32_t j = 0; j < kWords; j++)
        if (g_flow.visited[j] && g_flow.label[j])
            emit_case(j);
    vsgen_emit("    default: pc = 4096u; break;\n    }\n    if (pc >= 4096u) break;\n  }\n");
    vsgen_emit_outputs();
    return vsgen_text_failed() ? -1 : 0;
}

const char *vsgen_generate(int *result) {
    const char *reason;
    int r;
    if (env_switch_set(s_flat)) {
        reason = "dispatcher (TRV_VSGEN_FLAT)";
        r = vsgen_emit_dispatcher();
    } else if (vsgen_emit_structured() == 0) {
        reason = "structured";
        r = 0;
    } else {
        // The reason is empty when the structured form failed for another cause than the analysis,
        // such as lost text memory.
        reason = vsgen_fail_reason()[0] ? vsgen_fail_reason() : "dispatcher";
        r = vsgen_emit_dispatcher();
    }
    *result = r;
    return r < 0 ? "not generated" : reason;
}

bool vsgen_trace_on() { return env_switch_set(s_trace); }
bool vsgen_flat_on() { return env_switch_set(s_flat); }

int vsgen_gl_source(const char *clip_z, const char **text, size_t *size) {
    // A non-null definition also selects the OpenGL prelude, so a null argument must be replaced
    // by a default.
    vsgen_set_clip_z(clip_z ? clip_z : "(z)");
    int r;
    const char *reason = vsgen_generate(&r);
    if (vsgen_trace_on())
        fprintf(stderr, "vsgen: %016llx %s (OpenGL)\n", static_cast<unsigned long long>(vsgen_shader_key()), reason);
    // Cleared before the result is looked at, so a failed generation does not leave the OpenGL
    // target set for the next Vulkan one.
    vsgen_set_clip_z(nullptr);
    if (r < 0)
        return -1;
    *text = vsgen_text();
    *size = vsgen_text_size();
    return 0;
}
