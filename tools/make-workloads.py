#!/usr/bin/env python3
"""Writes the two reference workloads as note lists: one JSON command per line,
{"at": seconds from the start, "cmd": name, "args": {...}}. A player sends each command with
delaySec set to what is left until "at": the typical workload 0.4 s ahead, as the page sends
it; the full load in the block where each note starts."""
import json
import math
import os

BPM = 100
BEAT = 60.0 / BPM
BAR = 4 * BEAT
LENGTH = 60.0


def hz(midi):
    return round(440.0 * 2 ** ((midi - 69) / 12.0), 3)


def settings(full):
    wet = 1.0 if full else 0.25
    return [
        (0.0, "native_bass_config", {"gain": 0.8, "oscType": "fatsawtooth", "ampAttack": 0.005,
                                     "ampDecay": 0.2, "ampSustain": 0.6, "ampRelease": 0.3,
                                     "filterBaseFreq": 200, "filterOctaves": 2.5, "filterAttack": 0.005,
                                     "filterDecay": 0.25, "filterSustain": 0.3, "filterRelease": 0.3}),
        (0.0, "native_pad_config_full", {"gain": 0.6, "oscType": "fatsawtooth", "attack": 0.4,
                                         "decay": 0.5, "sustain": 0.7, "release": 1.8,
                                         "detuneCents": 12}),
        (0.0, "native_lead_config", {"gain": 0.5, "oscType": "fatsquare", "attack": 0.01, "decay": 0.2,
                                     "sustain": 0.6, "release": 0.4, "detuneCents": 8,
                                     "filterBaseFreq": 900, "filterOctaves": 3}),
        (0.0, "native_drum_config", {"kickGain": 1.0, "snareGain": 0.8, "hatGain": 0.5}),
        (0.0, "native_drum_fx_config", {
            "kickHpFreq": 30, "kickLpFreq": 12000, "kickPeakFreq": 60, "kickPeakGainDb": 3,
            "kickDistAmount": 0.3 if full else 0.1, "kickDistWet": 0.5,
            "snareHpFreq": 120, "snareLpFreq": 14000, "snarePeakFreq": 2000, "snarePeakGainDb": 2,
            "snareDistAmount": 0.2, "snareDistWet": 0.3,
            "hatHpFreq": 5000, "hatLpFreq": 18000, "hatPeakFreq": 9000, "hatPeakGainDb": -2,
            "hatDistAmount": 0.1, "hatDistWet": 0.2 if full else 0.0}),
        (0.0, "native_effects_config", {"reverbWet": wet, "reverbDecay": 0.8, "delayWet": wet,
                                        "delayFeedback": 0.4, "chorusWet": wet, "chorusRate": 0.8,
                                        "chorusDepthMs": 3}),
        (0.0, "native_master_eq_config", {"lowFreq": 120, "lowGainDb": 2, "midFreq": 1200,
                                          "midGainDb": -1.5, "highFreq": 8000, "highGainDb": 1.5}),
        (0.0, "native_master_saturation_config", {"amount": 0.3, "wet": 0.5 if not full else 1.0}),
        (0.0, "native_master_input_gain", {"gain": 1.0}),
    ]


def note(cmd, at, freq, vel, dur=None):
    args = {"freq": freq, "velocity": vel}
    if dur is not None:
        args["durationSec"] = dur
    return (at, cmd, args)


def drum(at, sample, vel):
    return (at, "native_drum_hit", {"sample": sample, "pitch": 60, "velocity": vel})


def typical():
    events = settings(False)
    progression = [45, 41, 48, 43]  # A minor: Am F C G
    lead = [76, 74, 72, 71, 72, 74, 76, 79]
    bars = int(LENGTH / BAR)
    for b in range(bars):
        t0 = b * BAR
        root = progression[b % 4]
        for e in range(8):
            events.append(note("native_bass_note", t0 + e * BEAT / 2, hz(root - 12 + (12 if e % 4 == 3 else 0)), 0.8, BEAT / 2 * 0.9))
        for i in (0, 3 if root in (45,) else 4, 7, 12):
            events.append(note("native_pad_note", t0, hz(root + 12 + i), 0.5, BAR))
        for q in range(4):
            events.append(note("native_lead_note", t0 + q * BEAT, hz(lead[(b * 4 + q) % len(lead)]), 0.6, BEAT * 0.8))
        for q in range(4):
            events.append(drum(t0 + q * BEAT, "kick" if q % 2 == 0 else "snare", 0.9))
        for e in range(8):
            events.append(drum(t0 + e * BEAT / 2, "hat" if e != 7 else "hatOpen", 0.5))
    return events


# The full load is played at 48 kHz, each note posted in the block where it starts (no
# look-ahead), and laid out so that every voice of every bank sounds all the time without a
# note taking a slot from a sounding one: a bank's notes start together, and the next ones
# start GAP after the last of them has ended (the end is known: gate plus release, or the
# length of a sample at its rate).
RATE = 48000
GAP = 0.05
# Source frames of the committed samples (soxi -s dist/samples/*.ogg); a voice sounds
# (frames - 1) / rate output frames.
KICK, SNARE, HAT, HAT_OPEN = 66151, 22051, 11025, 22051
BELL_C4 = 170440
CHOIR = 277954
PLUCK_SEC = 3.0   # a pluck rings for 3 s
CRASH_SEC = 4.17  # a crash falls to 1e-5 (where it stops) in 11.51 / 6.908 * 2.5 s


def note_for_length(frames, seconds, base_note=60.0):
    """The note (a pitch from base_note) that plays a sample of `frames` in at most `seconds`."""
    rate = (frames - 1) / (seconds * RATE)
    return math.ceil((base_note + 12.0 * math.log2(rate)) * 100.0) / 100.0


def every(period, offset=0.0):
    k = 0
    while offset + k * period < LENGTH - 1e-9:
        yield round(offset + k * period, 6)
        k += 1


def full_load():
    events = settings(True)
    roots = [33, 29, 36, 31]  # A, F, C, G
    # Synth banks: gate = period - release - GAP, so each note ends GAP before the next starts.
    for k, t in enumerate(every(BAR)):  # bass: 8 notes a bar, release 0.3 s
        for i in range(8):
            events.append(note("native_bass_note", t, hz(roots[k % 4] + [0, 7, 12, 19, 24, 3, 10, 15][i]), 0.7, BAR - 0.3 - GAP))
    for k, t in enumerate(every(2 * BAR, BEAT)):  # pad: 32 notes every two bars, release 1.8 s
        for i in range(32):
            events.append(note("native_pad_note", t, hz(roots[k % 4] + 12 + i), 0.4, 2 * BAR - 1.8 - GAP))
    for k, t in enumerate(every(BAR / 2, BEAT / 2)):  # lead: 16 notes every half bar, release 0.4 s
        for i in range(16):
            events.append(note("native_lead_note", t, hz(roots[k % 4] + 36 + i), 0.4, BAR / 2 - 0.4 - GAP))
    # Drums: all eight voices every beat, each pitched to last one beat less GAP.
    life = BEAT - GAP
    for t in every(BEAT):
        for name, frames in (("kick", KICK), ("snare", SNARE), ("hat", HAT), ("hatOpen", HAT_OPEN)):
            for _ in range(2):
                events.append((t, "native_drum_hit", {"sample": name, "pitch": note_for_length(frames, life), "velocity": 0.7}))
    # Layers, likewise full all the time.
    for k, t in enumerate(every(BAR)):  # sub-bass, release 0.15 s
        for i in range(4):
            events.append(note("native_sub_bass_note", t, hz(roots[k % 4] - 5 + 12 * (i % 2) + i // 2), 0.6, BAR - 0.15 - GAP))
    for k, t in enumerate(every(BAR / 2, BEAT)):  # saw lead, release 0.25 s
        for i in range(4):
            events.append(note("native_saw_lead_note", t, hz(roots[k % 4] + 31 + 4 * i), 0.4, BAR / 2 - 0.25 - GAP))
    bell = note_for_length(BELL_C4, 2 * BAR - GAP)  # the C4 bell, the nearest to this note
    for t in every(2 * BAR):
        for i in range(8):
            events.append(note("native_bell_note", t, hz(bell), 0.4))
    choir = note_for_length(CHOIR, 2 * BAR - GAP)
    for t in every(2 * BAR, BAR):
        for i in range(4):
            events.append(note("native_choir_note", t, hz(choir), 0.4))
    for k, t in enumerate(every(PLUCK_SEC + GAP)):
        for i in range(8):
            events.append(note("native_pluck_note", t, hz(roots[k % 4] + 22 + i), 0.5))
    for t in every(CRASH_SEC + 2 * GAP):
        for i in range(4):
            events.append((t, "native_crash", {"velocity": 0.3}))
    return events


def write(name, events):
    here = os.path.dirname(os.path.abspath(__file__))
    path = os.path.join(here, "..", "bench", "workloads", name + ".jsonl")
    events.sort(key=lambda e: e[0])
    with open(path, "w") as f:
        for at, cmd, args in events:
            f.write(json.dumps({"at": round(at, 6), "cmd": cmd, "args": args}, separators=(",", ":")) + "\n")


write("typical", typical())
write("full_load", full_load())
