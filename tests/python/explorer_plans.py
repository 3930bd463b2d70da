"""What one case of the shared-call explorer (shared_call_explorer.py) tries, drawn from its seed
alone: the CPUs, the busy threads, the main thread's call and the alarms whose handler runs a
sequence of actions; and the models every case loads. A case's timing varies from run to run;
what it tries does not."""

import random
from pathlib import Path

FEATURES = 8


# What the main thread's call is, and how often each comes. Only "optimized", a pool's call of
# many chunks, takes a turn; under the others the first call that takes one is a handler's.
OUTER_KINDS = {
    "optimized": 40,  # an OptimizedModel's call of many chunks
    "plain": 20,      # Model.predict, on the calling thread
    "one core": 20,   # an OptimizedModel of physical_cores=1, on the calling thread
    "one chunk": 20,  # OptimizedModel calls of one chunk each, one after another
}
# Rows of a call of one chunk (of 4,096 rows: BATCH_CHUNK_ROWS).
ONE_CHUNK_ROWS = (300, 2_000, 4_096)


def make_plan(seed):
    """The plan of one case: CPUs, busy threads, the main thread's call and its alarms."""
    # The kind comes from a stream of its own, so that a seed whose call is an OptimizedModel's
    # of many chunks tries what it tried before the other kinds were drawn.
    kinds = random.Random(f"the main thread's call of seed {seed}")
    kind = kinds.choices(list(OUTER_KINDS), list(OUTER_KINDS.values()))[0]
    r = random.Random(seed)
    # One CPU half the time (one turn: a call that keeps it stalls every other), no busy thread a
    # third of the time (a waiting call takes a lent turn, which hides a caller that wrongly
    # keeps its own).
    plan = {"seed": seed, "cpus": 1 if r.random() < 0.5 else r.randint(2, 3), "forks": 0, "outer_kind": kind}
    plan["busy"] = [
        {"model": r.choice(["fast", "other"]), "rows": r.choice([2_000, 20_000, 60_000, 150_000])}
        for _ in range(0 if r.random() < 0.33 else r.randint(1, 6))
    ]
    if kind != "optimized":
        return make_plan_without_turn(r, plan, kind)
    # A quarter to half a second alone on any of the masks, more beside busy threads: the alarms
    # come inside it, most while it holds a turn.
    plan["outer"] = {"model": "fast", "rows": plan["cpus"] * r.choice([300_000, 500_000])}
    alarms = []
    for _ in range(r.randint(1, 3)):
        # arm_first: the next alarm is armed before this one's actions, so it may come inside them
        # (a handler run from inside a call the handler made).
        alarm = {"after": round(r.uniform(0.01, 0.12), 3), "arm_first": r.random() < 0.3, "actions": []}
        add_actions(r, plan, alarm, 2, 4)
        alarms.append(alarm)
    plan["alarms"] = alarms
    return plan


def make_plan_without_turn(r, plan, kind):
    """A main thread's call that holds no turn, its handlers mostly beginning with an
    OptimizedModel's call long enough to take a turn, inside which the next alarm, armed first,
    runs the actions that hung under a call holding a turn."""
    if kind == "one chunk":
        # A call of a chunk is done before its own check is first due: the alarms come between
        # the calls, and a handler's calls are the first inside the module.
        plan["outer"] = {"model": "fast", "rows": r.choice(ONE_CHUNK_ROWS), "repeat": 0}
        rows = plan["outer"]["rows"]
        plan["outer"]["repeat"] = max(20, r.choice([60_000, 120_000]) // rows)
    else:
        # About as long alone as an OptimizedModel's call of many chunks on one CPU.
        plan["outer"] = {"model": "plain" if kind == "plain" else "fast1", "rows": r.choice([150_000, 300_000])}
    alarms = []
    for k in range(r.randint(1, 3)):
        alarm = {"after": round(r.uniform(0.01, 0.12), 3), "arm_first": r.random() < 0.6, "actions": []}
        if r.random() < 0.7:
            # Takes a turn after 20 ms and runs its check after 50 ms, beside any busy thread.
            alarm["actions"].append(
                {"kind": "nested", "model": r.choice(["fast", "other"]), "rows": plan["cpus"] * r.choice([60_000, 120_000])})
        add_actions(r, plan, alarm, 1, 3)
        alarms.append(alarm)
    plan["alarms"] = alarms
    return plan


def add_actions(r, plan, alarm, fewest, most):
    """Appends fewest to most drawn actions to the alarm's, ending at a raised stop."""
    for _ in range(r.randint(fewest, most)):
        action = make_action(r, plan)
        alarm["actions"].append(action)
        if action["kind"] == "raise":
            break


def make_action(r, plan):
    # Calls whose own check runs and joined threads come most often: together in one handler they
    # are what hung before.
    kinds = ["nested", "plain", "thread", "sleep", "fork", "raise"]
    weights = [3, 4, 4, 2, 2 if plan["forks"] < 2 else 0, 0.6]
    kind = r.choices(kinds, weights)[0]
    if kind == "nested":
        return {"kind": kind, "model": r.choice(["fast", "other"]), "rows": r.choice([300, 5_000, 30_000])}
    if kind == "plain":
        # Past the 50 ms after which its own check is first due, on one CPU or three.
        return {"kind": kind, "model": "plain", "rows": r.choice([80_000, 120_000])}
    if kind == "thread":
        # Some within a turn's quantum of 20 ms, most past it.
        return {"kind": kind, "model": r.choice(["fast", "other"]), "rows": r.choice([5_000, 30_000, 60_000, 120_000])}
    if kind == "sleep":
        return {"kind": kind, "seconds": round(r.uniform(0.003, 0.015), 4)}
    if kind == "fork":
        plan["forks"] += 1
    return {"kind": kind}


def describe_action(a):
    kind = a["kind"]
    if kind == "nested":
        return f"nested predict on {a['model']} ({a['rows']} rows)"
    if kind == "plain":
        return f"Model.predict ({a['rows']} rows), its own check running"
    if kind == "thread":
        return f"join a thread predicting on {a['model']} ({a['rows']} rows)"
    if kind == "sleep":
        return f"sleep {a['seconds'] * 1000:.1f} ms"
    return {"fork": "fork", "raise": "raise KeyboardInterrupt"}[kind]


def describe(plan):
    outer = plan["outer"]
    repeat = f" {outer['repeat']} times, one chunk a call" if "repeat" in outer else ""
    lines = [
        f"seed {plan['seed']}: {plan['cpus']} CPU(s), {len(plan['busy'])} busy thread(s), the main thread "
        f"predicting {outer['rows']} rows on {outer['model']}{repeat}"
    ]
    for k, busy in enumerate(plan["busy"]):
        lines.append(f"  busy {k}: {busy['rows']} rows on {busy['model']}")
    for k, alarm in enumerate(plan["alarms"]):
        armed = ", the next armed first" if alarm["arm_first"] else ""
        lines.append(f"  alarm {k}, {alarm['after'] * 1000:.0f} ms after {'the call began' if k == 0 else 'the last'}{armed}:")
        lines.extend(f"    {describe_action(a)}" for a in alarm["actions"])
    return "\n".join(lines)


def calls_of(plan):
    """Every call the case may make, (model, rows), in a fixed order: the inputs come from the
    seed in this order."""
    calls = [(plan["outer"]["model"], plan["outer"]["rows"])]
    calls += [(b["model"], b["rows"]) for b in plan["busy"]]
    for alarm in plan["alarms"]:
        calls += [(a["model"], a["rows"]) for a in alarm["actions"] if "rows" in a]
    return calls


# ------------------------------------------------------------------------------------------------
# Models: trained once by the runner, loaded by every case.


def write_models(folder):
    """The models the cases load: a boosted model's text (a Model, whose predict runs on the
    calling thread) and its compiled form (loaded twice: "fast" with its pool, "fast1" with
    physical_cores=1 and none), and another boosted model's compiled form (another pool), each
    about as costly per row."""
    import numpy as np
    import wendlemoor as wm

    rng = np.random.default_rng(0)
    x = rng.normal(size=(20_000, FEATURES))
    y = (x[:, 0] + x[:, 1] * x[:, 2] > 0).astype(np.int64)
    boosted = wm.train(x, y, algorithm="gbm", n_trees=60, canaries=0)
    other = wm.train(x, (x[:, 0] * x[:, 3] > 0).astype(np.int64), algorithm="gbm", n_trees=60, canaries=0)
    folder = Path(folder)
    (folder / "plain.json").write_text(boosted.serialize())
    (folder / "fast.wmca").write_bytes(boosted.optimize_inference().serialize_compiled())
    (folder / "other.wmca").write_bytes(other.optimize_inference().serialize_compiled())
