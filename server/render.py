"""Turns the overlay page template into the page served for one edition.

The template marks edition-only blocks with comment fences and leaves "%%NAME%%" placeholders
for the values that only the serving backend knows (names, nonce, token, view markup).
"""

import html
import json
import re
import secrets
from dataclasses import dataclass

from server import product

EDITIONS = ("full", "qel")
PRODUCT_NAMES = product.PRODUCT_NAMES
DEFAULT_THEME = "dark"

# The shell's own policy; a served page gets its script nonce added and keeps its connections
# to the backend's port allowed even when that port is not one of the two listed here.
SHELL_CSP = product.CSP

VIEW_PLAY = (
    '<section class="play" aria-label="Play">'
    '<div class="play-result" id="playResult" aria-live="polite">\u2014</div>'
    '<p class="play-hint" id="playHint">Waiting for a roll\u2026</p>'
    '<ol class="play-history" id="playHistory"></ol>'
    "</section>"
)
VIEW_CALIBRATE = (
    '<section class="tools" aria-label="Calibrate">'
    '<h2 class="tools-title">Calibrate</h2>'
    '<p class="tools-hint" id="calibrateHint">Place the tray in view of the camera.</p>'
    '<div class="tools-status" id="calibrateStatus" aria-live="polite"></div>'
    "</section>"
)
VIEW_TRAIN = (
    '<section class="tools" aria-label="Train">'
    '<h2 class="tools-title">Train</h2>'
    '<p class="tools-hint" id="trainHint">Roll and label a few results to teach recognition.</p>'
    '<div class="tools-status" id="trainStatus" aria-live="polite"></div>'
    "</section>"
)

_PLACEHOLDER = re.compile(r"%%([A-Z][A-Z0-9_]*)%%")
_ANY_FENCE = re.compile(r"<!--(/?)edition:([^>]*?)-->")


class TemplateError(Exception):
    """The template cannot be resolved for an edition without leaking or losing markup."""


@dataclass(frozen=True)
class PageValues:
    """What one served page is filled with besides its edition."""

    nonce: str
    ws_token: str
    build_label: str
    theme: str = DEFAULT_THEME
    identity: str = ""


@dataclass(frozen=True)
class RenderedPage:
    html: str
    unknown_placeholders: tuple[str, ...]


def new_nonce() -> str:
    # URL-safe base64 characters are all valid in a CSP nonce source.
    return secrets.token_urlsafe(18)


def _standalone(core: str) -> re.Pattern[str]:
    # A block or marker standing alone on its lines takes those lines with it, so the served
    # page keeps no blank holes; one inside a line takes only itself.
    return re.compile(r"(?P<lead>^[ \t]*)?(?:" + core + r")(?P<trail>[ \t]*\n)?",
                      re.MULTILINE | re.DOTALL)


def _cut(match: re.Match[str]) -> str:
    lead, trail = match.group("lead"), match.group("trail")
    if lead is not None and trail is not None:
        return ""
    return (lead or "") + (trail or "")


def _check_fences(template: str) -> None:
    """Fences must pair up, one edition at a time and unnested; otherwise deleting a block
    would take the wrong span with it."""
    open_edition, open_line = None, 0
    for match in _ANY_FENCE.finditer(template):
        line = template.count("\n", 0, match.start()) + 1
        closing, edition = match.group(1) == "/", match.group(2)
        if edition not in EDITIONS:
            raise TemplateError(f"unknown edition fence {match.group(0)} on line {line}")
        if not closing and open_edition is None:
            open_edition, open_line = edition, line
        elif closing and open_edition == edition:
            open_edition = None
        else:
            raise TemplateError(f"unpaired edition fence {match.group(0)} on line {line}")
    if open_edition is not None:
        raise TemplateError(f"edition fence for {open_edition} on line {open_line} is never closed")


def resolve_fences(template: str, edition: str) -> str:
    """Deletes the other editions' blocks and drops this edition's own markers."""
    if edition not in EDITIONS:
        raise ValueError(f"unknown edition {edition!r}")
    _check_fences(template)
    text = template
    for other in EDITIONS:
        if other != edition:
            opening, closing = f"<!--edition:{other}-->", f"<!--/edition:{other}-->"
            block = re.escape(opening) + ".*?" + re.escape(closing)
            text = _standalone(block).sub(_cut, text)
    own = re.escape(f"<!--edition:{edition}-->") + "|" + re.escape(f"<!--/edition:{edition}-->")
    return _standalone(own).sub(_cut, text)


def _script_string(value: str) -> str:
    """Escapes text to stand inside a quoted string of an inline script, either quote style."""
    escaped = json.dumps(value, ensure_ascii=True)[1:-1]
    for char in "<>&'":
        escaped = escaped.replace(char, f"\\u{ord(char):04x}")
    return escaped


def _attribute(value: str) -> str:
    return html.escape(value, quote=True)


def placeholder_values(edition: str, values: PageValues) -> dict[str, str]:
    """Every placeholder's text, already escaped for where the template puts it."""
    return {
        "THEME": _attribute(values.theme),
        "PRODUCT_NAME": _attribute(PRODUCT_NAMES[edition]),
        "BUILD_LABEL": _attribute(values.build_label),
        "VIEW_PLAY": VIEW_PLAY,
        "VIEW_CALIBRATE": VIEW_CALIBRATE,
        "VIEW_TRAIN": VIEW_TRAIN,
        "CSP_NONCE": _attribute(values.nonce),
        "WS_TOKEN": _script_string(values.ws_token),
        "DEFAULT_IDENTITY": _script_string(values.identity),
        "EDITION": _script_string(edition),
    }


def render_overlay(template: str, edition: str, values: PageValues) -> RenderedPage:
    """The page for `edition`: fences resolved first, so the other edition's placeholders go
    with its blocks, then every placeholder filled in one pass, so no inserted value is read
    as a placeholder itself. A placeholder this backend does not know is emptied and named."""
    text = resolve_fences(template, edition)
    filled = placeholder_values(edition, values)
    unknown: list[str] = []

    def fill(match: re.Match[str]) -> str:
        name = match.group(1)
        if name in filled:
            return filled[name]
        unknown.append(name)
        return ""

    return RenderedPage(_PLACEHOLDER.sub(fill, text), tuple(dict.fromkeys(unknown)))


def content_security_policy(nonce: str, port: int) -> str:
    """The shell's policy with this response's script nonce and the backend's own port."""
    directives = [part.split() for part in SHELL_CSP.split("; ")]
    for directive in directives:
        if directive[0] == "script-src":
            directive.append(f"'nonce-{nonce}'")
        elif directive[0] == "connect-src":
            for source in (f"ws://127.0.0.1:{port}", f"http://127.0.0.1:{port}"):
                if source not in directive:
                    directive.append(source)
    return "; ".join(" ".join(directive) for directive in directives)
