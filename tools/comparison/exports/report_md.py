"""report.md: the verdicts, the table, the failures and how they were measured, for a
reader."""

from .. import report

PLACE = 4
NAMES = ("report.md",)


def text(comparison) -> str:
    analysis, settings, machine = comparison.analysis, comparison.settings, comparison.machine
    header = list(report.COLUMNS)
    out = []
    if comparison.incomplete:
        out += [f"**Incomplete: {comparison.incomplete}.**", ""]
    out += ["# Benchmark comparison", "",
            f"Milliseconds each program reports for the whole workload; {report.sampling_text(settings)}. "
            f"Each ratio is the program's time over the reference's, paired round by round: the median "
            f"of the rounds' log ratios, with the sign test's 95 % interval. A verdict of faster or "
            f"slower means the interval leaves out 1; same, that it holds 1 and lies within "
            f"±{settings.precision * 100:g} %. wall s is the whole process, launch ms what it adds to "
            f"the reported time.", "",
            "| " + " | ".join(header) + " |",
            "|" + "|".join("---:" if c in report.NUMERIC else "---" for c in header) + "|"]
    for row in report.table_rows(analysis):
        out.append("| " + " | ".join(c.replace("|", "\\|") for c in row) + " |")
    out += [""] + report.footer_lines(analysis)
    failures = report.failure_lines(analysis)
    if failures:
        out += ["", "## Failed runs", ""] + [f"- {line}" for line in failures]
    out += ["", "## Machine", "",
            f"- CPU: {machine['cpu_model']} ({machine['cpu_count']} logical cores)",
            f"- OS: {machine['os']}",
            f"- Wine: {machine['wine'] or 'not used'}", "",
            "## Programs", ""]
    for p in comparison.programs:
        build = p.build or {}
        built = (f"; {build['compiler_id']} {build['compiler_version']} for {build['target']}, "
                 f"`{build['cxx_flags']}`" if build else "")
        out.append(f"- {p.name}: `{p.path}`, SHA-256 `{p.sha256}`{built}")
    return "\n".join(out) + "\n"


def files(comparison):
    return [("report.md", text(comparison).encode(), None)]
