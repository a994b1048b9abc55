// Stand-in until the Circle Pad Pro service lands: nothing is connected.
#include "services/ir_user.h"

void ir_report_frame(double) {}
