// squelch and level control (filled in with the block path).
#include "dsp/squelch.h"

void run_channel_block(voice_channel*) {}

void shift_histories(voice_channel*, int) {}
