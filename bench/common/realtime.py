"""An emulator's speed set against the machine it emulates, for the emulator
runners: each row gives the frames per second of a run (the median over
rounds of the frames alone, start-up and set-up left out), the real machine's
frames per second, and their ratio, the multiple of real time."""
from sidebyside import Table, loadavg


class RealTime(Table):
    """Rows of case, frames/s, the real machine's frames/s, times real time
    against a goal, load, agreement; a disagreement fails the run."""

    def __init__(self, real, goal):
        self.real, self.goal, self.failed = real, goal, False
        print("%-28s %10s %10s %8s %-11s  %-16s %s" % ("case", "frames/s", "real f/s", "x real", "goal",
                                                       "load (1 5 15)", "outputs"))

    def row(self, case, frames, seconds, agree, note="", goal=True, load=None):
        """frames run in seconds (a median); agree: True, or a text saying how
        the outputs differ; goal: whether the row is held to the goal; load:
        the load when measured, if not now."""
        times = frames / seconds / self.real
        ok = agree is True
        self.failed |= not ok
        verdict = "%g %s" % (self.goal, "met" if times >= self.goal else "MISSED") if goal else "-"
        print("%-28s %10.0f %10g %8.1f %-11s  %-16s %s" % (case, frames / seconds, self.real, times, verdict,
                                                           load or loadavg(), ("agree" + (" (%s)" % note if note else ""))
                                                           if ok else "DIFFER: %s" % agree), flush=True)
