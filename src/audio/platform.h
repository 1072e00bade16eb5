// Audio thread priority and timer resolution.
#pragma once

// Per thread: whether this thread already tried to raise its priority. Callers set it before
// calling `raise_audio_thread_priority`, so a failed raise is not tried again.
extern thread_local bool thread_priority_raised;

// Raises the calling thread (real-time class, else the lowest nice value) and reports the
// outcome on standard error. Output threads only.
void raise_audio_thread_priority() noexcept;

// The once-per-process 1 ms timer resolution request; the first worker calls it.
void timer_resolution_once() noexcept;
