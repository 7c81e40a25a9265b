#!/usr/bin/env python3
"""CPU of one tap on a 48 kHz stereo sink: `quorvane-capture record --frames` against
`parec | sox` doing the same job (monitor as float, down-mix to mono, 16 kHz 16-bit) at the same
requested latency, measured one after the other in one run while the same tone plays.

Each side's cost is the CPU time of its own processes (from wait4) plus the sound server's extra
CPU time over the run (from /proc/<pid>/stat, less its rate with the player alone). Prints both
and their ratio.

Run inside scripts/test-env:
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


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cli", required=True, help="path of quorvane-capture")
    ap.add_argument("--sink", default="qv_speakers")
    ap.add_argument("--seconds", type=float, default=10.0, help="length of one side of a round")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--latency-ms", type=int, default=25,
                    help="the record fragment the capture library asks for")
    args = ap.parse_args()

    server = server_pid()
    if server is None:
        sys.exit("sound server process not found (run inside scripts/test-env)")
    player = start_player(args.sink)
    try:
        time.sleep(3)
        c0, t0 = cpu_seconds(server), time.monotonic()
        time.sleep(args.seconds / 2)
        base_rate = (cpu_seconds(server) - c0) / (time.monotonic() - t0)

        def measure_ours():
            # The tool records for the given time and exits.
            c0, t0 = cpu_seconds(server), time.monotonic()
            ours = subprocess.Popen([args.cli, "record", "--target", args.sink, "--frames",
                                     "--seconds", str(args.seconds), "/dev/null"])
            cpu = reap(ours)
            wall = time.monotonic() - t0
            return cpu, cpu_seconds(server) - c0 - base_rate * wall

        def measure_pipe():
            c0, t0 = cpu_seconds(server), time.monotonic()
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
            time.sleep(args.seconds)
            parec.send_signal(signal.SIGINT)
            cpu = reap(parec) + reap(sox)
            wall = time.monotonic() - t0
            return cpu, cpu_seconds(server) - c0 - base_rate * wall

        # Interleaved rounds: the machine's load drifts, a ratio within one round does not.
        rounds = []
        for _ in range(args.rounds):
            rounds.append((measure_ours(), measure_pipe()))
    finally:
        for p in player:
            p.kill()
            p.wait()

    def pct(x):
        return 100.0 * x / args.seconds

    print(f"sink {args.sink}, {args.rounds} rounds of {args.seconds:.0f} s each side, fragment "
          f"{args.latency_ms} ms; server with the player alone {100 * base_rate:.2f} % of a core")
    print(f"{'round':6}{'ours own':>10}{'ours srv':>10}{'pipe own':>10}{'pipe srv':>10}"
          f"{'own ratio':>11}{'total ratio':>13}")
    own_ratios, total_ratios = [], []
    for i, ((o_cpu, o_srv), (p_cpu, p_srv)) in enumerate(rounds, 1):
        own = o_cpu / p_cpu if p_cpu > 0 else float("nan")
        total = (o_cpu + o_srv) / (p_cpu + p_srv) if p_cpu + p_srv > 0 else float("nan")
        own_ratios.append(own)
        total_ratios.append(total)
        print(f"{i:<6}{pct(o_cpu):9.2f}%{pct(o_srv):9.2f}%{pct(p_cpu):9.2f}%{pct(p_srv):9.2f}%"
              f"{own:11.2f}{total:13.2f}")
    own_ratios.sort()
    total_ratios.sort()
    mid = len(own_ratios) // 2
    print(f"ratio (ours / pipeline), median [min, max]: own processes {own_ratios[mid]:.2f} "
          f"[{own_ratios[0]:.2f}, {own_ratios[-1]:.2f}], with the server's extra "
          f"{total_ratios[mid]:.2f} [{total_ratios[0]:.2f}, {total_ratios[-1]:.2f}]")


if __name__ == "__main__":
    main()
