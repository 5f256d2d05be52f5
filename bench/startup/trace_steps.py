"""The traced steps of several runs of one program: each step's median time and how many runs
reached it, printed in the order of those medians. Used by run.sh and lock.sh."""
import statistics


def print_steps(title, runs):
    """Prints `title` and one line a step (its first stamp per run, in ms), if any run has a trace."""
    order, stamps = [], {}
    for r in runs:
        seen = set()
        for stamp, step in r.get("trace", []):
            if step in seen:
                continue
            seen.add(step)
            if step not in stamps:
                order.append(step)
                stamps[step] = []
            stamps[step].append(stamp)
    if not order:
        return
    print(title)
    for step in sorted(order, key=lambda s: statistics.median(stamps[s])):
        print(f"      {statistics.median(stamps[step]) * 1000:7.0f}  {step} ({len(stamps[step])})")
