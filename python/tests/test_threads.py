"""Python threads: the evaluation runs without the GIL, and calculators in
threads give the serial results bit for bit, whether each thread has its own
or they share one (which then takes them in turn)."""

import threading

import pytest

import tbrelax
from helpers import MOLECULES, assert_same_bits

NAMES = ["glycine", "benzene", "n2o", "water", "tridecane"]
INPUTS = [tbrelax.read_xyz(str(MOLECULES / f"{n}.xyz")) for n in NAMES]


def serial():
    calc = tbrelax.Calculator(**tbrelax.PROGRAMS_METHOD)
    return [calc.evaluate(m.symbols, m.positions) for m in INPUTS]


def in_threads(calculators, rounds=4):
    """Thread t evaluates the molecules `rounds` times, starting at molecule
    t; returns {(t, index): result}."""
    got, errors = {}, []
    start = threading.Barrier(len(calculators))

    def work(t, calc):
        try:
            start.wait()
            for r in range(rounds):
                for k in range(len(INPUTS)):
                    i = (k + t) % len(INPUTS)
                    res = calc.evaluate(INPUTS[i].symbols, INPUTS[i].positions)
                    got[(t, r, i)] = res
        except Exception as e:  # reported by the test, not lost in the thread
            errors.append(e)

    threads = [threading.Thread(target=work, args=(t, c)) for t, c in enumerate(calculators)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert not errors, errors
    return got


@pytest.mark.parametrize("shared", [False, True], ids=["own", "shared"])
def test_threads_give_the_serial_results(shared):
    want = serial()
    calcs = [tbrelax.Calculator(**tbrelax.PROGRAMS_METHOD) for _ in range(2)]
    if shared:
        calcs[1] = calcs[0]
    got = in_threads(calcs)
    assert len(got) == 2 * 4 * len(INPUTS)
    for (t, r, i), res in got.items():
        assert_same_bits(res.energy, want[i].energy, f"thread {t} round {r} {NAMES[i]} energy")
        assert_same_bits(res.forces, want[i].forces, f"thread {t} round {r} {NAMES[i]} forces")


def test_evaluation_releases_the_gil():
    """With a switch interval longer than the test, a thread holds the GIL
    until it blocks or lets it go. The main thread, woken by the worker just
    before its call, can run only when evaluate lets the GIL go, and then
    finds the call still under way; were the GIL held, it would always find
    it done. (A loaded machine may not schedule the main thread before the
    call ends and the worker takes the GIL back: hence some tries.)"""
    import sys

    mol = INPUTS[NAMES.index("tridecane")]
    calc = tbrelax.Calculator(**tbrelax.PROGRAMS_METHOD)

    def attempt():
        started, done = threading.Event(), []

        def work():
            started.set()
            calc.evaluate(mol.symbols, mol.positions)
            done.append(True)

        worker = threading.Thread(target=work)
        worker.start()
        started.wait()
        during = not done
        worker.join()
        assert done == [True]
        return during

    old = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    try:
        seen = [attempt() for _ in range(20)]
    finally:
        sys.setswitchinterval(old)
    assert any(seen)
