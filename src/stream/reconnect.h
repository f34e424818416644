// reconnection thread: every 10 s re-opens the channels that have no stream.
#pragma once

// Thread routine; the argument is ignored. Never returns.
void reconnect_thread(void* unused);
