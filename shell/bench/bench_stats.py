"""The statistics every benchmark here reports the same way: contenders take turns in an order
that rotates each round, and a ratio is the median of the per-round paired ratios, printed with
its range, so that one slow round moves neither the figure nor hides in it."""

import statistics


def rotated(contenders, round_index):
    """`contenders` (a list) starting at a different one each round."""
    shift = round_index % len(contenders)
    return contenders[shift:] + contenders[:shift]


def spread(values):
    """(median, smallest, largest) of a non-empty sequence."""
    return statistics.median(values), min(values), max(values)


def paired_ratios(numerators, denominators):
    """Each round's figure of one contender over the same round's figure of the other."""
    if len(numerators) != len(denominators):
        raise ValueError("paired ratios need one figure of each side per round")
    return [a / b for a, b in zip(numerators, denominators)]


def format_spread(values, digits=2, unit=""):
    """"median`unit` [min–max]" with `digits` decimals."""
    m, lo, hi = spread(values)
    return f"{m:.{digits}f}{unit} [{lo:.{digits}f}–{hi:.{digits}f}]"
