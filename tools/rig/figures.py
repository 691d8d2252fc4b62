"""How every bench prints its figures: one table of what was measured, what it was measured against, and
the ratio of the two where both are the same kind of number, so that figures from different benches read
alike and paste into the docs as they stand."""
import os

HEADER = ("figure", "measured", "against", "ratio")


def ratio(measured, against):
    """measured / against as the table shows it, or "" when there is nothing to divide by."""
    return f"{measured / against:.2f}" if against else ""


def print_table(title, rows, notes=()):
    """`rows`: (figure, measured, against, ratio) text tuples; "against" and "ratio" may be "" (a figure with
    nothing to compare it to). `notes` are printed under the table: the conditions of the run."""
    rows = [tuple(row) + ("",) * (len(HEADER) - len(row)) for row in rows]
    widths = [max(len(row[i]) for row in rows + [HEADER]) for i in range(len(HEADER))]

    def line(row):
        cells = [row[0].ljust(widths[0]), row[1].rjust(widths[1]), row[2].ljust(widths[2]), row[3].rjust(widths[3])]
        return "  ".join(cells).rstrip()

    print()
    print(title)
    print(line(HEADER))
    print(line(tuple("-" * width for width in widths)))
    for row in rows:
        print(line(row))
    for note in notes:
        print(note)


def cores():
    """The cores this process may run on (as `taskset` sets them), for a table's conditions: what the machine
    has is not what a bench held to two cores used."""
    return len(os.sched_getaffinity(0))
