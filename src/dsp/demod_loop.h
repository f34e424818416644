// demodulation loop: the main thread's life after start-up.
#pragma once

// Serves every device round-robin for ever; never returns.
[[noreturn]] void demod_loop();
