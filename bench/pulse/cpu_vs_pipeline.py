#!/usr/bin/env python3
"""CPU of one tap on a 48 kHz stereo sink: `quorvane-capture record --frames` against
`parec | sox` doing the same job (monitor as float, down-mix to mono, 16 kHz 16-bit) at the same
requested latency, measured one after the other in interleaved rounds of one run while the same
tone plays.

Each side's cost is the CPU time of its own processes, twice: over the whole run from start to
exit (wait4: start-up included), and over the steady part of the run, from two seconds after the
start to half a second before the end (per-thread run time from /proc/<pid>/task/*/schedstat, in
nanoseconds), which is what a tap costs in a program that is already running. Beside it, the
sound server's extra CPU over the same span, less its rate with the player alone, and each side's
wake-ups a second (voluntary context switches). Prints each round and the median ratio with its
spread.

Run inside scripts/test-env (several --cli sides, e.g. two builds, are measured in the same
rounds, each against the same pipeline):
  scripts/test-env python3 bench/pulse/cpu_vs_pipeline.py --cli build/linux/capture/cli/quorvane-capture
"""
import argparse
import os
import resource
import signal
import subprocess
import sys
import time


def server_pid():
    """The process holding the listening socket named by PULSE_SERVER."""
    server = os.environ.get("PULSE_SERVER", "")
    if not server.startswith("unix:"):
        return None
    path = server[5:]
    inode = None
    with open("/proc/net/unix") as f:
        next(f)
        for line in f:
            parts = line.split()
            if len(parts) >= 8 and parts[7] == path:
                inode = parts[6]
    if inode is None:
        return None
    want = f"socket:[{inode}]"
    for pid in os.listdir("/proc"):
        if not pid.isdigit() or int(pid) == os.getpid():
            continue
        try:
            for fd in os.listdir(f"/proc/{pid}/fd"):
                if os.readlink(f"/proc/{pid}/fd/{fd}") == want:
                    return int(pid)
        except OSError:
            continue
    return None


def over_threads(pids, name, value):
    """The sum over every thread of `pids` of `value(text)`, where text is the thread's
    /proc/<pid>/task/<tid>/<name> file; threads that end meanwhile count nothing."""
    total = 0
    for pid in pids:
        try:
            tasks = os.listdir(f"/proc/{pid}/task")
        except OSError:
            continue
        for tid in tasks:
            try:
                with open(f"/proc/{pid}/task/{tid}/{name}") as f:
                    total += value(f.read())
            except OSError:
                continue
    return total


def run_seconds(pids):
    """CPU time of every thread of `pids` so far, in seconds (scheduler run time, ns precision)."""
    return over_threads(pids, "schedstat", lambda text: int(text.split()[0])) / 1e9


def switches(pids):
    """Voluntary context switches of every thread of `pids` so far: how often they went to sleep
    and were woken again, which is most of what a tap costs at this rate."""
    def voluntary(text):
        for line in text.splitlines():
            if line.startswith("voluntary_ctxt_switches:"):
                return int(line.split()[1])
        return 0
    return over_threads(pids, "status", voluntary)


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def reap(proc):
    """Waits for `proc` and returns its user + system CPU seconds."""
    _, _, usage = os.wait4(proc.pid, 0)
    proc.returncode = 0
    return usage.ru_utime + usage.ru_stime


def start_player(sink):
    tone = subprocess.Popen(
        ["sox", "-q", "-n", "-t", "raw", "-r", "48000", "-e", "floating-point", "-b", "32",
         "-c", "2", "-", "synth", "3600", "sine", "440", "vol", "0.5"],
        stdout=subprocess.PIPE)
    play = subprocess.Popen(
        ["pacat", "-d", sink, "--format=float32le", "--rate=48000", "--channels=2",
         "--latency-msec=200", "--raw"], stdin=tone.stdout)
    tone.stdout.close()
    return [tone, play]


def median_spread(values):
    v = sorted(values)
    return v[len(v) // 2], v[0], v[-1]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cli", required=True, action="append",
                    help="path of quorvane-capture (repeat to compare builds in the same rounds)")
    ap.add_argument("--sink", default="qv_speakers")
    ap.add_argument("--seconds", type=float, default=10.0, help="length of one side of a round")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--latency-ms", type=int, default=25,
                    help="the record fragment the capture library asks for")
    args = ap.parse_args()

    server = server_pid()
    if server is None:
        sys.exit("sound server process not found (run inside scripts/test-env)")
    load_before = load()
    player = start_player(args.sink)
    try:
        time.sleep(3)
        c0, t0 = run_seconds([server]), time.monotonic()
        time.sleep(args.seconds / 2)
        base_rate = (run_seconds([server]) - c0) / (time.monotonic() - t0)

        def steady(pids, begin):
            """Own and server CPU over the steady part of a side that began at `begin`."""
            time.sleep(max(0.0, begin + 2.0 - time.monotonic()))
            o0, s0, t0 = run_seconds(pids), run_seconds([server]), time.monotonic()
            w0 = switches(pids)
            time.sleep(max(0.0, begin + args.seconds - 0.5 - time.monotonic()))
            wall = time.monotonic() - t0
            own = run_seconds(pids) - o0
            wakes = (switches(pids) - w0) / wall
            return own / wall, (run_seconds([server]) - s0) / wall - base_rate, wakes

        def measure_ours(cli):
            # The tool records for the given time and exits.
            c0, t0 = run_seconds([server]), time.monotonic()
            ours = subprocess.Popen([cli, "record", "--target", args.sink, "--frames",
                                     "--seconds", str(args.seconds), "/dev/null"])
            rates = steady([ours.pid], t0)
            cpu = reap(ours)
            wall = time.monotonic() - t0
            return (cpu / args.seconds, (run_seconds([server]) - c0) / wall - base_rate) + rates

        def measure_pipe():
            c0, t0 = run_seconds([server]), time.monotonic()
            parec = subprocess.Popen(
                ["parec", "-d", args.sink + ".monitor", "--format=float32le", "--rate=48000",
                 "--channels=2", f"--latency-msec={args.latency_ms}", "--raw"],
                stdout=subprocess.PIPE)
            sox = subprocess.Popen(
                ["sox", "-q", "-t", "raw", "-r", "48000", "-e", "floating-point", "-b", "32",
                 "-c", "2", "-", "-t", "raw", "-r", "16000", "-e", "signed-integer", "-b", "16",
                 "-c", "1", "-", "remix", "1,2", "rate", "-q"],
                stdin=parec.stdout, stdout=subprocess.DEVNULL)
            parec.stdout.close()
            rates = steady([parec.pid, sox.pid], t0)
            time.sleep(max(0.0, t0 + args.seconds - time.monotonic()))
            parec.send_signal(signal.SIGINT)
            cpu = reap(parec) + reap(sox)
            wall = time.monotonic() - t0
            return (cpu / args.seconds, (run_seconds([server]) - c0) / wall - base_rate) + rates

        # Interleaved rounds: the machine's load drifts, a ratio within one round does not.
        rounds = []
        for _ in range(args.rounds):
            rounds.append(([measure_ours(cli) for cli in args.cli], measure_pipe()))
    finally:
        for p in player:
            p.kill()
            p.wait()

    print(f"sink {args.sink}, {args.rounds} rounds of {args.seconds:.0f} s each side, fragment "
          f"{args.latency_ms} ms; server with the player alone {100 * base_rate:.2f} % of a core; "
          f"load average before {load_before}, after {load()}")
    print("% of a core: own = the side's own processes, srv = the sound server's extra; "
          "whole run (start-up included) | steady part")
    for k, cli in enumerate(args.cli):
        print(f"-- {cli}")
        print(f"{'round':6}{'ours own':>9}{'srv':>6}{'pipe own':>9}{'srv':>6}{'ratio':>7}"
              f"{'w/ srv':>7}  |{'ours own':>9}{'srv':>6}{'pipe own':>9}{'srv':>6}{'ratio':>7}"
              f"{'w/ srv':>7}")
        whole, whole_total, steady_own, steady_total, wakes = [], [], [], [], []
        for i, (ours_all, pipe) in enumerate(rounds, 1):
            o, p = ours_all[k], pipe
            whole.append(o[0] / p[0])
            whole_total.append((o[0] + o[1]) / (p[0] + p[1]))
            steady_own.append(o[2] / p[2])
            steady_total.append((o[2] + o[3]) / (p[2] + p[3]))
            wakes.append((o[4], p[4], o[4] / p[4] if p[4] else float("nan")))
            print(f"{i:<6}{100 * o[0]:9.2f}{100 * o[1]:6.2f}{100 * p[0]:9.2f}{100 * p[1]:6.2f}"
                  f"{whole[-1]:7.2f}{whole_total[-1]:7.2f}  |{100 * o[2]:9.2f}{100 * o[3]:6.2f}"
                  f"{100 * p[2]:9.2f}{100 * p[3]:6.2f}{steady_own[-1]:7.2f}{steady_total[-1]:7.2f}")
        for name, values in (("whole run, own processes", whole),
                             ("whole run, with the server's extra", whole_total),
                             ("steady, own processes", steady_own),
                             ("steady, with the server's extra", steady_total)):
            m, lo, hi = median_spread(values)
            print(f"ratio (ours / pipeline), {name}: median {m:.2f} [{lo:.2f}, {hi:.2f}]")
        # Most of either side's cost is going to sleep and being woken (one wake-up per record
        # fragment for each process of the pipeline; the capture thread plus the pump here).
        ours_w, pipe_w, ratio_w = zip(*wakes)
        print("wake-ups a second, steady part (voluntary context switches): ours "
              f"{median_spread(ours_w)[0]:.0f}, pipeline {median_spread(pipe_w)[0]:.0f}, ratio "
              "median {:.2f} [{:.2f}, {:.2f}]".format(*median_spread(ratio_w)))


if __name__ == "__main__":
    main()
