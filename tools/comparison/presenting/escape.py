"""What a program printed, and what a name or a saved folder holds, made safe for each place
it lands: a terminal (control characters shown, never sent), Markdown (nothing read as
markup), a spreadsheet (no cell taken for a formula) and a message (a long text cut, its
length said). results.json is the one place that keeps every byte as it was."""

import re
import unicodedata

# C0 controls but newline, DEL, C1 controls: a terminal acts on them (an escape sequence can
# move the cursor, retitle the window or hide text).
CONTROL = re.compile(r"[\x00-\x09\x0b-\x1f\x7f-\x9f]")
# The marks that start inline markup in Markdown, where they can (a line of the report always
# starts with the report's own, so no block markup can): a name or an output holding them
# must read as text. An underscore inside a word, and a bracket that opens no link, are
# markup nowhere, and stay as they are. HTML's specials become entities.
MARKUP = re.compile(r"[\\`*|~]|(?<![A-Za-z0-9])_|_(?![A-Za-z0-9])|\](?=[(\[:])")
# What a spreadsheet takes for the start of a formula (OWASP's list for CSV injection).
FORMULA = ("=", "+", "-", "@", "\t", "\r")


def visible(char: str) -> str:
    return f"\\x{ord(char):02x}" if ord(char) < 0x100 else f"\\u{ord(char):04x}"


def terminal(text: str) -> str:
    """The text with every control character, and every invisible format character (the
    bidirectional overrides among them), written out as an escape instead."""
    text = CONTROL.sub(lambda m: visible(m[0]), text)
    return "".join(visible(c) if unicodedata.category(c) == "Cf" else c for c in text)


def markdown(text: str) -> str:
    """The text as Markdown that shows it as it is: every mark that could start markup
    escaped, HTML's specials as entities, and no control character."""
    text = terminal(text)
    text = MARKUP.sub(lambda m: "\\" + m[0], text)
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def code(text: str) -> str:
    """The text as a Markdown code span, which nothing inside can close."""
    text = terminal(text)
    longest = max((len(run) for run in re.findall(r"`+", text)), default=0)
    fence = "`" * (longest + 1)
    return f"{fence} {text} {fence}" if longest else f"`{text}`"


def plot(text: str) -> str:
    """A label for matplotlib, which reads $...$ as mathematics and draws no control
    character (it warns of the glyph instead, printing it)."""
    return terminal(text).replace("$", r"\$")


def one_line(text: str) -> str:
    """The text with its new lines shown too: for a cell, which a new line would split."""
    return terminal(text).replace("\n", "\\x0a")


def cell(text: str) -> str:
    """A cell of a Markdown table: one line, and nothing read as markup."""
    return markdown(one_line(text))


def csv_text(value: str) -> str:
    """A text cell a spreadsheet will not take for a formula (one that would start one is
    written after a quote mark, as the spreadsheets' own guidance says), and with no
    control character for it to show or act on."""
    value = terminal(value)
    return "'" + value if value.startswith(FORMULA) else value


def cut(text: str, most: int = 200) -> str:
    """A text for a message: its start, and how long it was, where it is longer than most."""
    if len(text) <= most:
        return text
    return f"{text[:most]}... ({len(text)} characters in all)"
