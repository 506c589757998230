"""The report's cells and tables: numbers as the report prints them."""

from figures import median, quartiles


def fmt(value, digits=3):
    if value is None:
        return "n/a"
    if abs(value) >= 1000 or value == int(value):
        return f"{value:.0f}"
    return f"{value:.{digits}g}"


def spread(values):
    values = [v for v in values if v is not None]
    return f"{fmt(min(values))}–{fmt(max(values))}" if values else "n/a"


def ratio(top, bottom):
    return f"{top / bottom:.2f}×" if top is not None and bottom else ""


def table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "|".join("---" for _ in header) + "|"]
    lines += ["| " + " | ".join(str(cell) for cell in row) + " |" for row in rows]
    return "\n".join(lines)


def cpu_text(cpus):
    return f"CPUs {cpus[0]}–{cpus[-1]}" if cpus == list(range(cpus[0], cpus[-1] + 1)) \
        else "CPUs " + ",".join(map(str, cpus))


def distribution(values):
    """median; lowest–highest; interquartile range."""
    middle, fourths = median(values), quartiles(values)
    if middle is None:
        return "n/a"
    return f"{fmt(middle)}; {spread(values)}; IQR {fmt(fourths[0])}–{fmt(fourths[1])}"


def verdict(met):
    return "not measured" if met is None else "met" if met else "**not met**"
