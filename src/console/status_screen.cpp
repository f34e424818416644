// status screen (filled in with the status screen issue).
#include "console/status_screen.h"

void draw_status_frame() {}

void position_status_row(int, int) {}

void print_status_cell(const voice_channel*) {}
